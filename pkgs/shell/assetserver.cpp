/*
 * Serves a compiled-in file set over HTTP for the web view. newAssetFileServerFS finds the
 * shallowest folder holding index.html and narrows the set to it, or records an error that every
 * request then returns. ServeHTTP percent-decodes the URL path, cleans it and hands it to
 * ServeName; a name that is not there is retried as index.html, and only when that is missing too
 * does it answer 404. ServeName checks trailing-slash rules and passes the file to ServeContent,
 * which applies the conditional headers and single byte ranges.
 */
#include "pkgs/shell/assetserver.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace shell {
namespace {

constexpr std::string_view kIndex = "index.html";

// How serving one name ended.
enum class Outcome { kServed, kNotExist, kFailed };

// outcome tells ServeHTTP whether to try the index fallback; response is set only for kServed and
// kFailed.
struct Served {
  Outcome outcome;
  HttpResponse response;
};

// Beast of Boost 1.74 has its own string_view.
std::string_view Sv(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Decodes %XX escapes of either hex case and leaves a malformed escape as plain text, so "%6A"
// gives "j" while "%zz" stays "%zz".
std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Drops the query and fragment before decoding, so "/a%20b.js?x=1" gives "/a b.js".
std::string UrlPath(const HttpRequest& request) {
  std::string_view target = Sv(request.target());
  return PercentDecode(target.substr(0, target.find_first_of("?#")));
}

// Plain-text replies carry nosniff, so the browser keeps the text type.
HttpResponse TextReply(const HttpRequest& request, http::status status, std::string text) {
  HttpResponse response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(text);
  response.prepare_payload();
  return response;
}

struct ByteRange {
  std::size_t first;
  std::size_t last;  // inclusive
};

// One "bytes=" range against a size; nullopt for a header that is not a single
// well-formed byte range (then the whole file is sent), an empty vector for an
// unsatisfiable one.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view header, std::size_t size) {
  // Only the "bytes" unit is understood; any other unit returns nullopt and the whole file is
  // sent.
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::string_view spec = header.substr(kPrefix.size());
  // A list of ranges is not split; the whole file is sent instead.
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    // Eighteen digits keep n below 10^18, so n * 10 + digit cannot overflow std::size_t.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if (from.empty()) {  // suffix: the last n bytes
    auto n = number(to);
    if (!n) return std::nullopt;
    // A zero-length suffix or an empty file has nothing to send and is reported unsatisfiable.
    if (*n == 0 || size == 0) return std::vector<ByteRange>{};
    // The suffix is clamped to the size: for a 100-byte file "bytes=-5" gives 95-99 and
    // "bytes=-500" gives 0-99.
    return std::vector<ByteRange>{{size - std::min(*n, size), size - 1}};
  }
  auto first = number(from);
  if (!first) return std::nullopt;
  // An open end runs to the last byte: "bytes=10-" on 100 bytes gives 10-99.
  std::size_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto end = number(to);
    // An end before the start is malformed (whole file), while an end past the size is clamped:
    // "bytes=0-200" on 100 bytes gives 0-99.
    if (!end || *end < *first) return std::nullopt;
    last = std::min(*end, last);
  }
  // A start at or past the size cannot overlap the file; the caller answers 416.
  if (*first >= size) return std::vector<ByteRange>{};
  return std::vector<ByteRange>{{*first, last}};
}

// The standard content server: HEAD, single byte ranges and the conditional
// headers that apply to content without validators (no ETag, no time).
HttpResponse ServeContent(const HttpRequest& request, std::string_view content,
                          std::string content_type) {
  // No ETag exists, so any If-Match other than "*" can never match and fails with 412.
  auto if_match = request[http::field::if_match];
  if (!if_match.empty() && if_match != "*") {
    return TextReply(request, http::status::precondition_failed, "412 precondition failed");
  }
  bool read_only = request.method() == http::verb::get || request.method() == http::verb::head;
  // If-None-Match "*" matches any existing content: GET and HEAD get 304 with no body, other
  // methods 412.
  if (request[http::field::if_none_match] == "*") {
    if (!read_only) {
      return TextReply(request, http::status::precondition_failed, "412 precondition failed");
    }
    HttpResponse not_modified(http::status::not_modified, request.version());
    return not_modified;
  }

  HttpResponse response(http::status::ok, request.version());
  response.set(http::field::content_type, content_type);
  response.set(http::field::accept_ranges, "bytes");
  std::string_view body = content;
  // An If-Range can never match content without validators: send it whole.
  std::string_view range_header = Sv(request[http::field::range]);
  // A range is honoured only without If-Range; with one, the file is sent whole as 200.
  if (!range_header.empty() && request[http::field::if_range].empty()) {
    auto ranges = ParseRange(range_header, content.size());
    if (ranges && ranges->empty()) {
      auto refused = TextReply(request, http::status::range_not_satisfiable,
                               "invalid range: failed to overlap");
      refused.set(http::field::content_range, fmt::format("bytes */{}", content.size()));
      return refused;
    }
    if (ranges) {
      const ByteRange& r = ranges->front();
      response.result(http::status::partial_content);
      response.set(http::field::content_range,
                   fmt::format("bytes {}-{}/{}", r.first, r.last, content.size()));
      // The inclusive range becomes a length: 10-99 gives 90 bytes.
      body = content.substr(r.first, r.last - r.first + 1);
    }
  }
  // Content-Length is set from the chosen body even for HEAD, where the body itself stays empty.
  response.content_length(body.size());
  if (request.method() != http::verb::head) response.body() = std::string(body);
  return response;
}

// Joining onto the top folder "." gives the bare name, so "." and "index.html" yield "index.html".
std::string JoinName(std::string_view dir, std::string_view name) {
  return dir == "." ? std::string(name) : fmt::format("{}/{}", dir, name);
}

// Serves one cleaned name; url_path is still needed because the cleaned name has lost its trailing
// slash.
Served ServeName(const embedfs::FS& fs, const HttpRequest& request, const std::string& url_path,
                 std::string name) {
  auto info = fs.Stat(name);
  if (!info) return {Outcome::kNotExist, {}};
  // An empty path counts as ending in a slash.
  bool slash = url_path.empty() || url_path.ends_with('/');
  if (info->is_dir) {
    if (!slash) {
      return {Outcome::kFailed,
              TextReply(request, http::status::internal_server_error,
                        "a directory has been requested without a trailing slash, please add a "
                        "trailing slash to your request")};
    }
    // A folder with a slash is served as its index.html; a folder without one returns kNotExist
    // and so falls back to the top index.
    name = JoinName(name, kIndex);
    if (!fs.Stat(name)) return {Outcome::kNotExist, {}};
  } else if (slash && name != kIndex) {
    // A file named with a trailing slash is an error, except index.html itself, so "/index.html/"
    // is still served.
    return {Outcome::kFailed,
            TextReply(request, http::status::internal_server_error,
                      "a file has been requested with a trailing slash, please remove the "
                      "trailing slash from your request")};
  }
  // The file exists here: Stat succeeded on this same name.
  std::string_view content = *fs.ReadFile(name);
  return {Outcome::kServed,
          ServeContent(request, content, GetMimetype(name, content.substr(0, 512)))};
}

}  // namespace

// Finds the folder holding name; ties between equally short paths keep the one Walk reports first.
errors::Result<std::string> findPathToFile(const embedfs::FS& files, std::string_view name) {
  // A file at the top returns "." at once, without walking.
  if (auto top = files.Stat(name); top && !top->is_dir) return std::string(".");
  std::string best;
  bool found = false;
  files.Walk([&](const std::string& path, bool is_dir) {
    if (is_dir) return;
    // Matching the whole "/" plus name keeps "notindex.html" from matching "index.html".
    bool match = path == name || path.ends_with(fmt::format("/{}", name));
    if (match && (!found || path.size() < best.size())) {
      best = path;
      found = true;
    }
  });
  if (!found) return errors::Errorf("{}: file does not exist", name);
  // Keeps the trailing slash: "a/x/index.html" gives "a/x/".
  return best.substr(0, best.rfind('/') + 1);
}

std::string findEmbedRootPath(const embedfs::FS& files) {
  std::string dir = ".";
  for (;;) {
    auto entries = files.ReadDir(dir);
    // Stops at the first folder that is unreadable, has zero or several entries, or holds a file:
    // "a/b/c/x" gives "a/b/c".
    if (!entries || entries->size() != 1 || !entries->front().is_dir) return dir;
    dir = JoinName(dir, entries->front().name);
  }
}

std::shared_ptr<AssetFileServer> newAssetFileServerFS(const embedfs::FS& files) {
  auto server = std::shared_ptr<AssetFileServer>(new AssetFileServer());
  // The server is rooted at the folder of the shallowest index.html.
  auto folder = findPathToFile(files, kIndex);
  if (!folder.ok()) {
    server->err_ = errors::Errorf(
        "no index.html could be found in the asset file set, please make sure the embedded "
        "folder '{}' is correct and holds the assets",
        findEmbedRootPath(files));
    return server;
  }
  // The folder is cleaned before narrowing, so "a/x/" and "." both name a folder.
  server->fs_ = *files.Sub(embedfs::CleanPath(*folder));
  return server;
}

// Reads only fields set at construction, so concurrent calls share no changing state.
HttpResponse AssetFileServer::ServeHTTP(const HttpRequest& request) const {
  // A server built without an index answers every request with 500 and the construction error.
  if (err_) return TextReply(request, http::status::internal_server_error, err_.message());
  std::string url_path = UrlPath(request);
  std::string name = embedfs::CleanPath(url_path);
  Served served = ServeName(fs_, request, url_path, name);
  if (served.outcome == Outcome::kNotExist) {
    // The fallback passes "/index.html" as the path, so the slash checks treat it as a file
    // request.
    served = ServeName(fs_, request, "/index.html", std::string(kIndex));
  }
  // Reached only when the narrowed set has no index.html; a kFailed first try is returned as it
  // is, without the fallback.
  if (served.outcome == Outcome::kNotExist) {
    std::fprintf(stderr, "asset server: %s: file does not exist\n", kIndex.data());
    return TextReply(request, http::status::not_found, "index.html: file does not exist");
  }
  return std::move(served.response);
}

}  // namespace shell
