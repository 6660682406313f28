// Build constants of the product.
#pragma once

#include <string>
#include <string_view>

namespace helper {

inline constexpr std::string_view ProductName = "VUSK";
inline constexpr std::string_view DisplayVersion = "5.2.5";
inline constexpr std::string_view BuildNumber = "158";

// "5.2.5.158": the crash-report release.
inline std::string Release() {
  return std::string(DisplayVersion) + "." + std::string(BuildNumber);
}

}  // namespace helper
