// The built page is compiled in with the files the client serves by name.
#include <gtest/gtest.h>

#include "ui/assets.h"

namespace {

TEST(AppAssetsTest, HoldsTheBuiltPage) {
  const embedfs::FS& fs = ui::AppAssets();
  for (const char* name : {"dist/index.html", "dist/assets/index.js", "dist/assets/index.js.map",
                           "dist/assets/index.css", "dist/assets/appicon.png", "dist/assets/us.svg",
                           "dist/assets/gb-wls.svg", "dist/assets/jp.svg"}) {
    EXPECT_TRUE(fs.Stat(name)) << name;
  }
  auto html = fs.ReadFile("dist/index.html");
  ASSERT_TRUE(html);
  // The page must refer to its script and stylesheet by their served paths, which start with
  // "/assets" and have no "dist" prefix.
  EXPECT_NE(html->find("/assets/index.js"), std::string_view::npos);
  EXPECT_NE(html->find("/assets/index.css"), std::string_view::npos);
  // A PNG file starts with one byte followed by "PNG", so characters 1 to 3 read "PNG".
  EXPECT_EQ(fs.ReadFile("dist/assets/appicon.png")->substr(1, 3), "PNG");
}

TEST(AppAssetsTest, HasOneFlagPerRegionCode) {
  int flags = 0;
  ui::AppAssets().Walk([&](const std::string& path, bool is_dir) {
    if (!is_dir && path.ends_with(".svg")) ++flags;
  });
  // Every .svg file in the whole set is counted, in any folder.
  EXPECT_EQ(flags, 261);
}

}  // namespace
