/*
 * Tests the user agent text, and tests the client end to end against a one-shot server on a
 * Unix-domain socket. The checks cover status, body, lower-cased headers and the raw request line,
 * plus the error for a socket nobody listens on.
 */
#include "pkgs/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace http {
namespace {

TEST(UserAgent, NamesProductVersionAndPlatform) {
  // The pattern expects Linux, so this check passes only on a Linux host.
  EXPECT_TRUE(
      std::regex_match(CurrentUserAgent(), std::regex(R"(VUSK/5\.2\.5 \(Linux [^;]+; amd64\))")))
      << CurrentUserAgent();
  EXPECT_EQ(PlatformText("macOS", std::nullopt), "macOS unknown; amd64");
  EXPECT_EQ(PlatformText("Linux", "6.1.0"), "Linux 6.1.0; amd64");
}

// A one-shot HTTP server on a Unix socket that records the request it got.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    // The process id in the path keeps parallel test runs apart; the unlink removes a socket left
    // by an earlier run.
    path_ = "/tmp/http_test." + std::to_string(getpid()) + ".sock";
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    thread_ = std::thread([this, reply] {
      int c = accept(fd_, nullptr, nullptr);
      char buf[8192];
      // A single read records the request, so the whole request must arrive in one read of at most
      // 8192 bytes.
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) request_.assign(buf, static_cast<size_t>(n));
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Request() {
    // Joining first makes the server thread's write to request_ visible before it is read; the
    // destructor joins only when this was not called.
    thread_.join();
    return request_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

TEST(Client, TalksOverAUnixSocketWithTheUserAgent) {
  OneShotServer server(
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\n{\"ok\":true}");
  Client client =
      BuildRestClient({.timeout = std::chrono::seconds(5), .unix_socket = server.path()});
  // The host in the URL only fills the Host header; the connection goes to server.path().
  auto r =
      client.Do({"POST", "http://service/clash/", {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(r->headers["content-type"], "application/json");
  std::string req = server.Request();
  EXPECT_EQ(req.rfind("POST /clash/ HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("User-Agent: " + CurrentUserAgent() + "\r\n"), std::string::npos) << req;
}

TEST(Client, RefusedConnectionIsAnError) {
  Client client(
      {.timeout = std::chrono::seconds(2), .unix_socket = std::string("/tmp/no-such.sock")});
  auto r = client.Do({"GET", "http://service/version", {}, ""});
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace http
