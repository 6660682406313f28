// Native texts in the user's language. The catalogues are the embedded
// "langs/en.json", "langs/ja.json" and "langs/ko.json" (the page uses the same
// files): flat objects from a dotted key to a text.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ui/embed/embedfs.h"

namespace locale {

using Texts = std::map<std::string, std::string, std::less<>>;

// The user's first preferred language as a lower-case base subtag ("ja" for
// "ja_JP.UTF-8"), from the first non-empty of LANGUAGE (a ':' list), LC_ALL,
// LC_MESSAGES and LANG; "en" when none names a language ("C", "POSIX").
std::string GetLocale();

// The text of `key` in the language GetLocale() gives now, else in English,
// else the key itself. Catalogues are loaded once, on the first lookup: English
// and the language detected at that moment.
std::string GetLocaleData(std::string_view key);

// The decoded catalogue "langs/<code>.json" of `files`; absent when missing or
// not a JSON object of texts.
std::optional<Texts> loadLocale(const embedfs::FS& files, std::string_view code);

// The embedded catalogue files ("langs/<code>.json").
const embedfs::FS& Catalogues();

// What GetLocaleData does, over any file set and language source.
class Catalogue {
 public:
  Catalogue(const embedfs::FS& files, std::function<std::string()> detect);
  std::string Lookup(std::string_view key);

 private:
  void LoadOnce();
  const embedfs::FS& files_;
  std::function<std::string()> detect_;
  std::once_flag loaded_;
  std::map<std::string, Texts, std::less<>> by_language_;  // written once under loaded_
};

}  // namespace locale
