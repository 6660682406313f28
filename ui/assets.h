// The built web page, compiled into the client: "dist/index.html",
// "dist/assets/index.js" and its map, "dist/assets/index.css",
// "dist/assets/appicon.png" and one "dist/assets/<code>.svg" per flag.
// Start-up registers it in the service registry as "orvik.app.assets"
// (target app_assets).
#pragma once

#include "ui/embed/embedfs.h"

namespace ui {

inline constexpr const char* kAssetsName = "orvik.app.assets";

const embedfs::FS& AppAssets();

}  // namespace ui
