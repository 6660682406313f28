// Content types: a fixed table by extension, then libmagic's sniffing.
#include <magic.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkgs/shell/assetserver.h"

namespace shell {
namespace {

const std::map<std::string_view, std::string_view>& TypesByExtension() {
  // Built once on first use; keys are case-sensitive, so ".PNG" misses here and goes to sniffing.
  static const std::map<std::string_view, std::string_view> table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

// The text from the last "." when that "." follows the last "/".
std::string_view Extension(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // E.g. "dir/app.js" gives ".js", "a.b/file" gives empty because the dot precedes the slash, and
  // "README" gives empty.
  if (dot == std::string_view::npos) return {};
  if (slash != std::string_view::npos && dot < slash) return {};
  return path.substr(dot);
}

constexpr std::string_view kFallback = "application/octet-stream";

// Guards the cache and the detector (libmagic handles are not thread-safe).
std::mutex mimetype_mu;
// std::less<> lets find take the string_view path without building a std::string.
std::map<std::string, std::string, std::less<>> sniffed_types;  // guarded by mimetype_mu
magic_t detector = nullptr;                                     // guarded by mimetype_mu

std::string Sniff(std::string_view head) {
  // The detector is opened on the first sniff; if the default database fails to load it is closed
  // and left null, so the next call tries again.
  if (detector == nullptr) {
    detector = magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING);
    if (detector != nullptr && magic_load(detector, nullptr) != 0) {
      magic_close(detector);
      detector = nullptr;
    }
  }
  // Empty content cannot be sniffed and gets the fallback.
  if (detector == nullptr || head.empty()) return std::string(kFallback);
  const char* found = magic_buffer(detector, head.data(), head.size());
  if (found == nullptr || *found == '\0') return std::string(kFallback);
  std::string type = found;
  // A character set only means something for text ("charset=binary" never).
  if (auto charset = type.find("; charset=");
      charset != std::string::npos && (!type.starts_with("text/") || type.ends_with("=binary"))) {
    // E.g. "text/plain; charset=us-ascii" stays whole, while "image/png; charset=binary" becomes
    // "image/png".
    type.erase(charset);
  }
  return type;
}

}  // namespace

std::string GetMimetype(std::string_view path, std::string_view head) {
  auto ext = Extension(path);
  if (auto it = TypesByExtension().find(ext); it != TypesByExtension().end()) {
    return std::string(it->second);
  }
  std::lock_guard lock(mimetype_mu);
  // Results are cached per path for the life of the process, the fallback included, so later
  // content under the same path is never sniffed again.
  if (auto it = sniffed_types.find(path); it != sniffed_types.end()) return it->second;
  // Only the first 512 bytes reach libmagic.
  std::string type = Sniff(head.substr(0, 512));
  sniffed_types.emplace(path, type);
  return type;
}

}  // namespace shell
