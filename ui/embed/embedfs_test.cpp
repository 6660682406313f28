/*
 * Tests CleanPath through table cases and FS through a sample of four files in nested folders.
 * Together they check exact-name lookup, implied folders, one-level sorted listing, narrowing with
 * Sub, and Walk order.
 */
#include "ui/embed/embedfs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace embedfs {
namespace {

// b.js is listed before a.css, so the listing test shows that the order comes from sorting, not
// from insertion.
FS Sample() {
  return FS({{"dist/index.html", "<html>"},
             {"dist/assets/b.js", "bb"},
             {"dist/assets/a.css", "a"},
             {"dist/assets/sub/x.svg", "<svg/>"}});
}

TEST(CleanPathTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},        {"/", "."},      {"a/b/", "a/b"}, {"/a//b", "a/b"},
      {"a/./b", "a/b"}, {"a/../b", "b"}, {"../x", "x"},   {"a/b/..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(FSTest, StatsFilesAndImpliedFolders) {
  FS fs = Sample();
  auto file = fs.Stat("dist/assets/b.js");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->size, 2u);
  EXPECT_EQ(file->name, "b.js");
  ASSERT_TRUE(fs.Stat("dist/assets"));
  EXPECT_TRUE(fs.Stat("dist/assets")->is_dir);
  EXPECT_TRUE(fs.Stat(".")->is_dir);
  EXPECT_FALSE(fs.Stat("dist/nope"));
  // Stat only matches whole names, so "b" does not match "b.js".
  EXPECT_FALSE(fs.Stat("dist/assets/b"));  // a prefix of a name is no entry
  EXPECT_EQ(*fs.ReadFile("dist/index.html"), "<html>");
  // A folder has no file contents, so ReadFile returns nothing for it.
  EXPECT_FALSE(fs.ReadFile("dist"));
}

TEST(FSTest, ReadDirListsOneLevelInOrder) {
  auto entries = Sample().ReadDir("dist/assets");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"a.css", "b.js", "sub/"}));
  EXPECT_FALSE(Sample().ReadDir("dist/index.html"));
}

TEST(FSTest, SubNarrowsToAFolder) {
  // Sub cleans its argument, so a trailing slash is accepted, and paths inside the result lose the
  // "dist/" prefix.
  auto sub = Sample().Sub("dist/");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub->ReadFile("assets/sub/x.svg"), "<svg/>");
  EXPECT_TRUE(sub->Stat("assets")->is_dir);
  EXPECT_FALSE(sub->Stat("dist"));
  EXPECT_FALSE(Sample().Sub("dist/index.html"));
}

TEST(FSTest, WalkVisitsTopThenDepthFirstInLexicalOrder) {
  std::vector<std::string> seen;
  Sample().Walk([&](const std::string& path, bool) { seen.push_back(path); });
  // "dist/assets" and all its contents come before "dist/index.html", because "assets" sorts
  // before "index.html" and a folder is walked fully before its next sibling.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "dist", "dist/assets", "dist/assets/a.css",
                                            "dist/assets/b.js", "dist/assets/sub",
                                            "dist/assets/sub/x.svg", "dist/index.html"}));
}

}  // namespace
}  // namespace embedfs
