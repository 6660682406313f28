// The embedded asset server: serves the built page from a compiled-in file
// set to the window's web view (and to serve mode). It finds the folder that
// holds "index.html", answers each path with that file and a content type
// (fixed table first, then content sniffing), and answers any path that names
// no file with "index.html" so that the page's router handles deep links.
// Ranges and conditional requests are answered; no caching headers are set.
#pragma once

#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>  // before Beast (GCC 12 + Boost 1.74)

#include "pkgs/errors/errors.h"
#include "ui/embed/embedfs.h"

namespace shell {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

class AssetFileServer {
 public:
  // Serves one request. Safe to call from many threads at once.
  HttpResponse ServeHTTP(const HttpRequest& request) const;

 private:
  friend std::shared_ptr<AssetFileServer> newAssetFileServerFS(const embedfs::FS& files);
  embedfs::FS fs_;     // narrowed to the folder holding "index.html"
  errors::Error err_;  // set at construction: every request fails with it
};

// Builds the server over `files`. Never fails: a set without "index.html"
// yields a server that answers every request with 500 and the reason.
std::shared_ptr<AssetFileServer> newAssetFileServerFS(const embedfs::FS& files);

// The content type of `path`: the table entry for its extension, else the
// type sniffed earlier for this path, else the type a magic-number detector
// finds in `head` (the file's first bytes, at most 512; cached per path), else
// "application/octet-stream".
std::string GetMimetype(std::string_view path, std::string_view head);

// The folder holding `name`: "." when it is at the top; otherwise the
// shortest path (first in lexical order on a tie) whose last element is
// `name`, up to and including its last "/". An error "<name>: file does not
// exist" when there is none.
errors::Result<std::string> findPathToFile(const embedfs::FS& files, std::string_view name);

// Walks down from the top while each folder holds exactly one entry that is
// itself a folder; the last folder reached ("." when the top does not).
std::string findEmbedRootPath(const embedfs::FS& files);

}  // namespace shell
