/*
 * Checks the asset server against the real compiled UI asset set, whose index lives in "dist/",
 * and against small hand-built sets. The cases cover content types, the fallback to the index
 * page, the trailing-slash errors, byte ranges, conditional and HEAD requests, the folder search
 * and the error server for a set without an index. The last test checks GetMimetype's order of
 * table, per-path cache, sniffing and fallback.
 */
#include "pkgs/shell/assetserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/assets.h"

namespace shell {
namespace {

// Builds a bare HTTP/1.1 request with no headers, which each test then adds to as needed.
HttpRequest Get(std::string target, http::verb method = http::verb::get) {
  HttpRequest request(method, target, 11);
  return request;
}

class AppAssetServerTest : public ::testing::Test {
 protected:
  // Built once per test over the compiled UI assets, so every path is served relative to "dist/".
  std::shared_ptr<AssetFileServer> server_ = newAssetFileServerFS(ui::AppAssets());
};

TEST_F(AppAssetServerTest, ServesFilesWithTheirContentTypes) {
  struct Case {
    std::string target;
    std::string file;  // in the file set
    std::string type;
  };
  // The query is dropped before lookup, and "%6A" decodes to "j", so "/assets/%6Ap.svg" must serve
  // "jp.svg".
  const std::vector<Case> cases = {
      {"/", "dist/index.html", "text/html; charset=utf-8"},
      {"/index.html", "dist/index.html", "text/html; charset=utf-8"},
      {"/assets/index.js", "dist/assets/index.js", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "dist/assets/index.css", "text/css; charset=utf-8"},
      {"/assets/appicon.png", "dist/assets/appicon.png", "image/png"},
      {"/assets/gb-wls.svg?x=1", "dist/assets/gb-wls.svg", "image/svg+xml"},
      {"/assets/%6Ap.svg", "dist/assets/jp.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    auto response = server_->ServeHTTP(Get(c.target));
    EXPECT_EQ(response.result(), http::status::ok) << c.target;
    EXPECT_EQ(response[http::field::content_type], c.type) << c.target;
    EXPECT_EQ(response.body(), *ui::AppAssets().ReadFile(c.file)) << c.target;
    // Empty values show that neither Last-Modified nor Cache-Control is set.
    EXPECT_EQ(response[http::field::last_modified], "") << c.target;
    EXPECT_EQ(response[http::field::cache_control], "") << c.target;
  }
}

TEST_F(AppAssetServerTest, PathsWithoutAFileServeTheIndexPage) {
  const std::string index(*ui::AppAssets().ReadFile("dist/index.html"));
  // Each target names no file: client routes, a missing asset, a folder without an index and a
  // path climbing above the top. All must return the index page with 200 rather than 404.
  for (const char* target : {"/login", "/main/overview", "/assets/nope.js", "/assets/", "/../x"}) {
    auto response = server_->ServeHTTP(Get(target));
    EXPECT_EQ(response.result(), http::status::ok) << target;
    EXPECT_EQ(response.body(), index) << target;
    EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8") << target;
  }
}

TEST_F(AppAssetServerTest, TrailingSlashMistakesAreServerErrors) {
  // A folder without a trailing slash is a 500 with no fallback, because ServeName reports it as
  // kFailed.
  auto folder = server_->ServeHTTP(Get("/assets"));
  EXPECT_EQ(folder.result(), http::status::internal_server_error);
  EXPECT_EQ(folder.body(),
            "a directory has been requested without a trailing slash, please add a trailing "
            "slash to your request");
  auto file = server_->ServeHTTP(Get("/assets/us.svg/"));
  EXPECT_EQ(file.result(), http::status::internal_server_error);
  EXPECT_EQ(file.body(),
            "a file has been requested with a trailing slash, please remove the trailing "
            "slash from your request");
  // index.html is the one file allowed a trailing slash.
  EXPECT_EQ(server_->ServeHTTP(Get("/index.html/")).result(), http::status::ok);
}

TEST_F(AppAssetServerTest, AnswersRangeRequests) {
  const std::string js(*ui::AppAssets().ReadFile("dist/assets/index.js"));
  struct Case {
    std::string range;
    http::status status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", http::status::partial_content, js.substr(0, 10),
       "bytes 0-9/" + std::to_string(js.size())},
      {"bytes=-5", http::status::partial_content, js.substr(js.size() - 5),
       "bytes " + std::to_string(js.size() - 5) + "-" + std::to_string(js.size() - 1) + "/" +
           std::to_string(js.size())},
      {"bytes=10-", http::status::partial_content, js.substr(10),
       "bytes 10-" + std::to_string(js.size() - 1) + "/" + std::to_string(js.size())},
      {"bytes=99999999-", http::status::range_not_satisfiable, "invalid range: failed to overlap",
       "bytes */" + std::to_string(js.size())},
      {"lines=1-2", http::status::ok, js, ""},
      {"bytes=5-1", http::status::ok, js, ""},
  };
  for (const auto& c : cases) {
    auto request = Get("/assets/index.js");
    request.set(http::field::range, c.range);
    auto response = server_->ServeHTTP(request);
    EXPECT_EQ(response.result(), c.status) << c.range;
    EXPECT_EQ(response.body(), c.body) << c.range;
    EXPECT_EQ(response[http::field::content_range], c.content_range) << c.range;
  }
}

TEST_F(AppAssetServerTest, ConditionalAndHeadRequests) {
  // HEAD keeps the full Content-Length but sends an empty body.
  auto head = server_->ServeHTTP(Get("/assets/index.css", http::verb::head));
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[http::field::content_length],
            std::to_string(ui::AppAssets().ReadFile("dist/assets/index.css")->size()));

  auto request = Get("/assets/index.css");
  request.set(http::field::if_none_match, "*");
  // If-None-Match "*" on a GET of an existing file gives 304.
  EXPECT_EQ(server_->ServeHTTP(request).result(), http::status::not_modified);

  request = Get("/assets/index.css");
  request.set(http::field::if_match, "\"abc\"");
  // Without an ETag, no If-Match tag can match, so the answer is 412.
  EXPECT_EQ(server_->ServeHTTP(request).result(), http::status::precondition_failed);

  request = Get("/assets/index.css");  // no validator can match If-Range: whole file
  request.set(http::field::range, "bytes=0-1");
  request.set(http::field::if_range, "\"abc\"");
  EXPECT_EQ(server_->ServeHTTP(request).result(), http::status::ok);
}

TEST(AssetFileServerTest, SetWithoutIndexAnswersEveryRequestWithTheReason) {
  // With no index.html anywhere, the error names "frontend/dist", the last single-folder chain
  // found by findEmbedRootPath.
  embedfs::FS files(std::vector<embedfs::File>{{"frontend/dist/app.js", "x"}});
  auto response = newAssetFileServerFS(files)->ServeHTTP(Get("/app.js"));
  EXPECT_EQ(response.result(), http::status::internal_server_error);
  EXPECT_NE(response.body().find("no index.html could be found"), std::string::npos);
  EXPECT_NE(response.body().find("'frontend/dist'"), std::string::npos);
}

TEST(AssetFileServerTest, FindsTheShallowestIndex) {
  // Two indexes sit two folders deep; "a/x/" is expected and is also the folder served for "/".
  // "c/notindex.html" must not count as a match.
  embedfs::FS files(std::vector<embedfs::File>{{"b/deep/er/index.html", "deep"},
                                               {"a/x/index.html", "ax"},
                                               {"c/y/index.html", "cy"},
                                               {"c/notindex.html", "no"}});
  EXPECT_EQ(*findPathToFile(files, "index.html"), "a/x/");
  EXPECT_EQ(newAssetFileServerFS(files)->ServeHTTP(Get("/")).body(), "ax");
  // An index at the top gives ".", not "" or "./".
  EXPECT_EQ(
      *findPathToFile(embedfs::FS(std::vector<embedfs::File>{{"index.html", "top"}}), "index.html"),
      ".");
  auto missing = findPathToFile(files, "app.js");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "app.js: file does not exist");
}

TEST(AssetFileServerTest, EmbedRootIsTheLastSingleFolder) {
  // The walk stops at "a/b/c" because that folder holds a file; in the second set "a" holds two
  // folders, and a file at the top stays at ".".
  EXPECT_EQ(findEmbedRootPath(embedfs::FS(std::vector<embedfs::File>{{"a/b/c/x", ""}})), "a/b/c");
  EXPECT_EQ(
      findEmbedRootPath(embedfs::FS(std::vector<embedfs::File>{{"a/b/x", ""}, {"a/c/y", ""}})),
      "a");
  EXPECT_EQ(findEmbedRootPath(embedfs::FS(std::vector<embedfs::File>{{"x", ""}})), ".");
}

TEST(GetMimetypeTest, TableWinsThenSniffingThenFallback) {
  const std::string png_head("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The table wins over the content: a ".json" path whose head looks like HTML is still JSON.
  EXPECT_EQ(GetMimetype("a/b.json", "<html>"), "application/json");
  // ".JS" is not in the table because lookup is case-sensitive, so the head is sniffed instead.
  EXPECT_EQ(GetMimetype("a/b.JS", "%PDF-1.4\n"), "application/pdf");  // case-sensitive table
  EXPECT_EQ(GetMimetype("icon", png_head), "image/png");
  // The dot in the folder name is not taken as an extension, so the type comes from sniffing.
  EXPECT_EQ(GetMimetype("v1.2/icon", png_head), "image/png");  // "." before the last "/"
  EXPECT_EQ(GetMimetype("empty", ""), "application/octet-stream");
  // The sniffed type is kept for the path.
  EXPECT_EQ(GetMimetype("icon", "plain words"), "image/png");
  EXPECT_EQ(GetMimetype("notes", "plain words\n"), "text/plain; charset=us-ascii");
}

}  // namespace
}  // namespace shell
