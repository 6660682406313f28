/*
 * Picks the user's language from the environment and looks up texts in JSON catalogues. Catalogue
 * loads English and the detected language once, on the first lookup, storing an empty table for a
 * missing or broken file. After that, each lookup tries the currently detected language, then
 * English, then the key itself.
 */
#include "pkgs/locale/locale.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace locale {
namespace {

// "ja_JP.UTF-8" -> "ja"; "C" and "POSIX" name no language.
std::string BaseLanguage(std::string_view tag) {
  std::string base;
  // The tag is cut at the first '_', '-', '.' or '@' and lower-cased, e.g. "C.UTF-8" becomes "c",
  // which is then cleared.
  for (char c : tag.substr(0, tag.find_first_of("_-.@"))) {
    base.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (base == "c" || base == "posix") base.clear();
  return base;
}

}  // namespace

std::string GetLocale() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string_view first(value);
    first = first.substr(0, first.find(':'));  // LANGUAGE is a preference list
    std::string base = BaseLanguage(first);
    // The first non-empty variable decides even when it names no language: LC_ALL=C gives "en"
    // without reading LANG.
    return base.empty() ? "en" : base;
  }
  return "en";
}

std::optional<Texts> loadLocale(const embedfs::FS& files, std::string_view code) {
  auto data = files.ReadFile(fmt::format("langs/{}.json", code));
  if (!data) return std::nullopt;
  auto doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Texts texts;
  for (const auto& [key, value] : doc.items()) {
    // One non-string value rejects the whole catalogue.
    if (!value.is_string()) return std::nullopt;
    texts.emplace(key, value.get<std::string>());
  }
  return texts;
}

Catalogue::Catalogue(const embedfs::FS& files, std::function<std::string()> detect)
    : files_(files), detect_(std::move(detect)) {}

void Catalogue::LoadOnce() {
  std::call_once(loaded_, [this] {
    std::string detected = detect_();
    by_language_["en"] = loadLocale(files_, "en").value_or(Texts{});
    if (detected != "en") by_language_[detected] = loadLocale(files_, detected).value_or(Texts{});
  });
}

std::string Catalogue::Lookup(std::string_view key) {
  LoadOnce();
  // detect_ runs again on each lookup; a language first detected after loading has no table and
  // falls through to English.
  for (const std::string& language : {detect_(), std::string("en")}) {
    auto texts = by_language_.find(language);
    if (texts == by_language_.end()) continue;
    if (auto text = texts->second.find(key); text != texts->second.end()) return text->second;
  }
  return std::string(key);
}

std::string GetLocaleData(std::string_view key) {
  static Catalogue catalogue(Catalogues(), GetLocale);
  return catalogue.Lookup(key);
}

}  // namespace locale
