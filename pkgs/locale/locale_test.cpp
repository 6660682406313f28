/*
 * Tests language detection against the four locale variables, lookups in the embedded catalogues,
 * and the fallbacks to English and to the key. It also checks that the Japanese and Korean
 * catalogues carry every English key except a fixed English-only set. LocaleEnv gives each case a
 * clean environment and restores it on destruction.
 */
#include "pkgs/locale/locale.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace locale {
namespace {

// Sets the four locale variables for one test and puts them back after.
class LocaleEnv {
 public:
  // All four variables are saved and unset first, so any variable not in values is absent during
  // the test.
  explicit LocaleEnv(std::vector<std::pair<const char*, const char*>> values) {
    for (const char* name : kNames) {
      const char* old = getenv(name);
      // A null saved value means the variable was unset, and the destructor unsets it again.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name, value, 1);
  }
  LocaleEnv(const char* name, const char* value)
      : LocaleEnv(std::vector<std::pair<const char*, const char*>>{{name, value}}) {}
  ~LocaleEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(GetLocaleTest, FirstSetVariableDecides) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string want;
  };
  // Priority is LANGUAGE, LC_ALL, LC_MESSAGES, then LANG. For example, LC_MESSAGES=ko_KR with
  // LC_ALL=fr_FR gives "fr", an empty LANGUAGE is skipped, and "KO" is lower-cased.
  const std::vector<Case> cases = {
      {{}, "en"},
      {{{"LANG", "ja_JP.UTF-8"}}, "ja"},
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "ja_JP.UTF-8"}, {"LC_MESSAGES", "ko_KR.UTF-8"}}, "ko"},
      {{{"LC_MESSAGES", "ko_KR"}, {"LC_ALL", "fr_FR"}}, "fr"},
      {{{"LC_ALL", "fr_FR"}, {"LANGUAGE", "ja:en_US"}}, "ja"},
      {{{"LANGUAGE", ""}, {"LANG", "KO"}}, "ko"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LC_ALL", "POSIX"}}, "en"},
  };
  for (const auto& c : cases) {
    LocaleEnv env(c.env);
    // The message shows the last variable's value to tell failing cases apart.
    EXPECT_EQ(GetLocale(), c.want) << (c.env.empty() ? "(none)" : c.env.back().second);
  }
}

TEST(CatalogueTest, JapaneseEnvironmentGivesJapaneseMenuTexts) {
  LocaleEnv env("LANG", "ja_JP.UTF-8");
  Catalogue catalogue(Catalogues(), GetLocale);
  EXPECT_EQ(catalogue.Lookup("menu.main.quit"), "VUSK を終了");
  EXPECT_EQ(catalogue.Lookup("systray.action.quit.text"), "終了");
  EXPECT_EQ(catalogue.Lookup("proxymode.smart_routing"), "スマートルーティング");
}

TEST(CatalogueTest, UnknownLanguageGivesEnglish) {
  LocaleEnv env("LANG", "de_DE.UTF-8");
  Catalogue catalogue(Catalogues(), GetLocale);
  EXPECT_EQ(catalogue.Lookup("menu.main.quit"), "Quit VUSK");
  EXPECT_EQ(catalogue.Lookup("systray.action.display.display"), "Display");
}

TEST(CatalogueTest, FallsBackToEnglishThenToTheKey) {
  LocaleEnv env("LANG", "ko_KR.UTF-8");
  Catalogue catalogue(Catalogues(), GetLocale);
  EXPECT_EQ(catalogue.Lookup("main.switch.disconnecting"), "Disconnecting...");
  EXPECT_EQ(catalogue.Lookup("no.such.key"), "no.such.key");
}

TEST(CatalogueTest, LanguageNotLoadedAtFirstLookupFallsBackToEnglish) {
  std::string language = "en";
  // The lambda reads language by reference, so changing it after the first lookup changes
  // detection without a reload.
  Catalogue catalogue(Catalogues(), [&] { return language; });
  EXPECT_EQ(catalogue.Lookup("menu.edit.name"), "Edit");
  language = "ja";
  EXPECT_EQ(catalogue.Lookup("menu.edit.name"), "Edit");
}

TEST(CatalogueTest, BrokenCatalogueIsHeldEmpty) {
  // ja.json is cut off mid-object, so it fails to parse and is held as an empty table; "a" then
  // comes from English.
  embedfs::FS files(
      {{"langs/en.json", R"({"a": "A", "b": "B"})"}, {"langs/ja.json", R"({"a": "あ",)"}});
  Catalogue catalogue(files, [] { return std::string("ja"); });
  EXPECT_EQ(catalogue.Lookup("a"), "A");
  EXPECT_FALSE(loadLocale(files, "ja"));
  EXPECT_FALSE(loadLocale(files, "ko"));
  // A number where a text is expected rejects the catalogue.
  EXPECT_FALSE(
      loadLocale(embedfs::FS(std::vector<embedfs::File>{{"langs/en.json", R"({"a": 1})"}}), "en"));
}

TEST(CataloguesTest, HoldTheKeysOfEachLanguage) {
  auto en = loadLocale(Catalogues(), "en");
  ASSERT_TRUE(en);
  // English has 104 keys; Japanese and Korean have 90 each.
  EXPECT_EQ(en->size(), 104u);
  for (const char* code : {"ja", "ko"}) {
    auto texts = loadLocale(Catalogues(), code);
    ASSERT_TRUE(texts) << code;
    EXPECT_EQ(texts->size(), 90u) << code;
    for (const auto& [key, text] : *en) {
      bool english_only = key.starts_with("update.ui.info.") ||
                          key.starts_with("update.ui.install.") ||
                          key == "main.switch.disconnecting";
      // Each English key must be present in ja and ko exactly when it is not English-only.
      EXPECT_EQ(texts->contains(key), !english_only) << code << " " << key;
    }
  }
}

}  // namespace
}  // namespace locale
