// The clash program end to end on loopback: a real origin (python3's HTTP
// server), real upstream proxies (danted for SOCKS5, tinyproxy for HTTP), and
// curl as the client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cmd/clash/test_support.h"
#include "core/net/asio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using core::tcp;
namespace asio = boost::asio;

using namespace clash_test;

// Every Child that runs the program under test uses this path, including the command-line checks
// in the last test.
const std::string kClash = VUSK_CLASH_BINARY;
// Passed to the program as -secret and sent by Api as a Bearer token; the secret test expects 401
// for any other token or none.
const std::string kSecret = "test-secret";

// exit_code is the status returned by Child::Wait; out is whatever curl wrote to its output file,
// including the status line that Api appends.
struct CurlResult {
  int exit_code;
  std::string out;
};

class ClashTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: it makes a directory named after this process, writes the
  // origin's files and the two proxy configurations, starts the origin, danted and tinyproxy, and
  // asserts that their ports answer before any test begins.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("clash-test-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "www");
    // The fixed seed makes the 4 MiB (4 << 20) file the same on every run, and its random bytes
    // make any corruption or truncation by a relay change the Sha fingerprint.
    std::mt19937 rng(42);
    std::string big(4 << 20, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    std::ofstream(dir_ / "www" / "big.bin", std::ios::binary) << big;
    // python's http.server answers "/" with a directory's index.html, so both "/" and
    // "/index.html" return exactly "hello", which the tests compare against.
    std::ofstream(dir_ / "www" / "index.html") << "hello";
    origin_port_ = FreePort();
    socks_port_ = FreePort();
    http_port_ = FreePort();
    // danted listens on socks_port_ with no authentication, accepts only loopback clients, and
    // permits both CONNECT and UDP commands.
    std::ofstream(dir_ / "danted.conf")
        << "logoutput: " << (dir_ / "danted.log").string() << "\n"
        << "internal: 127.0.0.1 port = " << socks_port_ << "\nexternal: 127.0.0.1\n"
        << "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
        << "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate "
           "bindreply udpreply }\n";
    std::ofstream(dir_ / "tinyproxy.conf")
        << "Port " << http_port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
        << "MaxClients 100\n";
    origin_ = Child({"python3", "-m", "http.server", std::to_string(origin_port_), "--bind",
                     "127.0.0.1", "--directory", (dir_ / "www").string()},
                    dir_ / "origin.log");
    danted_ = Child({"danted", "-f", (dir_ / "danted.conf").string()}, dir_ / "danted.out");
    // -d keeps tinyproxy in the foreground, so the Child can stop it later.
    tinyproxy_ = Child({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                       dir_ / "tinyproxy.out");
    ASSERT_TRUE(WaitPort(origin_port_, true));
    ASSERT_TRUE(WaitPort(socks_port_, true));
    ASSERT_TRUE(WaitPort(http_port_, true));
  }

  // Stops the three servers, then deletes the directory that holds their configurations, logs and
  // the served files.
  static void TearDownTestSuite() {
    origin_.Stop();
    danted_.Stop();
    tinyproxy_.Stop();
    fs::remove_all(dir_);
  }

  // Each test gets a fresh clash process on fresh ports with a newly written profile, so
  // selections and PATCHes made in one test never reach the next. dead_port_ is taken but never
  // bound, so every connection to "Dead Node" is refused.
  void SetUp() override {
    mixed_port_ = FreePort();
    ctl_port_ = FreePort();
    dead_port_ = FreePort();  // nothing listens here
    // The profile must exist before the process starts, because it is read through -f at startup.
    std::ofstream(dir_ / "config.yaml") << Profile(mixed_port_);
    clash_ = Child({kClash, "-m", "-d", dir_.string(), "-f", (dir_ / "config.yaml").string(),
                    "-ext-ctl", "127.0.0.1:" + std::to_string(ctl_port_), "-secret", kSecret},
                   dir_ / "core.log");
    // The core's log is attached to the failure so a startup error is visible.
    ASSERT_TRUE(WaitPort(ctl_port_, true)) << ReadFile(dir_ / "core.log");
    ASSERT_TRUE(WaitPort(mixed_port_, true));
  }

  // Only clash is stopped here; the suite's servers keep running for the next test.
  void TearDown() override { clash_.Stop(); }

  // The default path is MATCH to China, then Proxies, then its first member. The first test
  // expects "now" to be that first listed member, the Socks node. blocked.example and its
  // subdomains are rejected, and direct.example skips the groups.
  std::string Profile(uint16_t mixed) {
    std::ostringstream p;
    p << "mixed-port: " << mixed << "\nmode: rule\nlog-level: info\nproxies:\n"
      << "  - {name: \"🇯🇵 Socks Node\", type: socks5, server: 127.0.0.1, port: " << socks_port_
      << "}\n"
      << "  - {name: \"Http Node\", type: http, server: 127.0.0.1, port: " << http_port_ << "}\n"
      << "  - {name: \"Dead Node\", type: socks5, server: 127.0.0.1, port: " << dead_port_ << "}\n"
      << "proxy-groups:\n"
      << "  - {name: Proxies, type: select, proxies: [\"🇯🇵 Socks Node\", \"Http Node\", \"Dead "
         "Node\"]}\n"
      << "  - {name: China, type: select, proxies: [Proxies, DIRECT]}\n"
      << "rules:\n  - DOMAIN-SUFFIX,blocked.example,REJECT\n  - DOMAIN,direct.example,DIRECT\n"
      << "  - MATCH,China\n";
    return p.str();
  }

  // --max-time 10 makes a hung path fail after ten seconds instead of stalling the suite. Every
  // call writes to the same curl.out, so calls must run one at a time, and the file is read only
  // after Wait returns.
  static CurlResult Curl(std::vector<std::string> args) {
    fs::path out = dir_ / "curl.out";
    args.insert(args.begin(), {"curl", "-s", "--max-time", "10"});
    Child c(args, out);
    int rc = c.Wait();
    return {rc, ReadFile(out)};
  }

  // -w appends a newline and the status code after the body, and Status and Body split at the last
  // newline. For example, a body {"a":1} with status 200 gives "{"a":1}\n200", so Status returns
  // 200 and Body returns {"a":1}. A 204 gives "\n204", so its Body is empty. auth=false leaves out
  // the header so the 401 can be tested.
  CurlResult Api(const std::string& method, const std::string& path, const std::string& body = "",
                 bool auth = true) {
    std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}"};
    if (auth) args.insert(args.end(), {"-H", "Authorization: Bearer " + kSecret});
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    args.push_back("http://127.0.0.1:" + std::to_string(ctl_port_) + path);
    return Curl(args);
  }

  // The status code of an API call (its last line).
  int Status(const CurlResult& r) { return std::stoi(r.out.substr(r.out.rfind('\n') + 1)); }
  std::string Body(const CurlResult& r) { return r.out.substr(0, r.out.rfind('\n')); }

  // With socks5h and socks4a, curl passes a host such as "localhost" to the proxy unresolved, so
  // the core receives a name rather than an address.
  std::string OriginUrl(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(origin_port_) + path;
  }
  // The scheme picks curl's proxy protocol; the same mixed port accepts http, socks5h and socks4a.
  std::string Mixed(const std::string& scheme) {
    return scheme + "://127.0.0.1:" + std::to_string(mixed_port_);
  }

  // The static members are set once in SetUpTestSuite and shared by every test; the members below
  // are reset by each SetUp.
  static inline fs::path dir_;
  static inline uint16_t origin_port_, socks_port_, http_port_;
  static inline Child origin_, danted_, tinyproxy_;
  uint16_t mixed_port_ = 0, ctl_port_ = 0, dead_port_ = 0;
  Child clash_;
};

// Not a cryptographic hash: std::hash combined with the length is enough to compare two transfers
// within one run of the process.
std::string Sha(const std::string& data) {
  return std::to_string(std::hash<std::string>{}(data)) + ":" + std::to_string(data.size());
}

TEST_F(ClashTest, GroupsListedInProfileOrderAndSelectionRoutesTheNextConnection) {
  auto r = Api("GET", "/proxies");
  ASSERT_EQ(Status(r), 200);
  std::string body = Body(r);
  // The checks match JSON fragments as substrings, so they depend on the order of keys and members
  // in the controller's output.
  EXPECT_NE(body.find(R"("Proxies":{"name":"Proxies","type":"Selector")"), std::string::npos);
  EXPECT_NE(body.find(R"("now":"🇯🇵 Socks Node","all":["🇯🇵 Socks Node","Http Node","Dead Node"])"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("now":"Proxies","all":["Proxies","DIRECT"])"), std::string::npos);

  // "Dead Node" refuses every connection: selecting it must break the next one.
  EXPECT_EQ(Status(Api("PUT", "/proxies/Proxies", R"({"name":"Dead Node"})")), 204);
  // A nonzero curl exit shows that the refused upstream broke the client connection.
  EXPECT_NE(Curl({"-x", Mixed("socks5h"), OriginUrl("localhost", "/")}).exit_code, 0);
  // Names in paths are URL-decoded; flags and blanks work.
  EXPECT_EQ(Status(Api("PUT", "/proxies/Proxies", R"({"name":"Http Node"})")), 204);
  EXPECT_EQ(Curl({"-x", Mixed("socks5h"), OriginUrl("localhost", "/")}).out, "hello");
  EXPECT_NE(Body(Api("GET", "/proxies/%F0%9F%87%AF%F0%9F%87%B5%20Socks%20Node")).find("Socks5"),
            std::string::npos);

  // China's members are only Proxies and DIRECT, so a non-member gives 400, and an unknown group
  // gives 404.
  EXPECT_EQ(Status(Api("PUT", "/proxies/China", R"({"name":"Http Node"})")), 400);
  EXPECT_EQ(Status(Api("PUT", "/proxies/Nope", R"({"name":"DIRECT"})")), 404);
}

TEST_F(ClashTest, LargeTransfersArriveIntactOnEveryPath) {
  std::string want = Sha(ReadFile(dir_ / "www" / "big.bin"));
  for (const std::string node : {"🇯🇵 Socks Node", "Http Node"}) {
    ASSERT_EQ(Status(Api("PUT", "/proxies/Proxies", R"({"name":")" + node + R"("})")), 204);
    struct Case {
      std::string name;
      std::vector<std::string> args;
    };
    // -p makes curl tunnel through CONNECT even for an http URL. Without it, the mixed port
    // receives a plain proxied GET. The two socks cases send a host name.
    const Case cases[] = {
        {"socks5 with a host name", {"-x", Mixed("socks5h"), OriginUrl("localhost", "/big.bin")}},
        {"http connect", {"-p", "-x", Mixed("http"), OriginUrl("127.0.0.1", "/big.bin")}},
        {"plain http", {"-x", Mixed("http"), OriginUrl("127.0.0.1", "/big.bin")}},
        {"socks4a", {"-x", Mixed("socks4a"), OriginUrl("localhost", "/big.bin")}},
    };
    for (const auto& c : cases) {
      auto r = Curl(c.args);
      EXPECT_EQ(r.exit_code, 0) << node << ": " << c.name;
      EXPECT_EQ(Sha(r.out), want) << node << ": " << c.name;
    }
  }
  // DIRECT through the China selector.
  ASSERT_EQ(Status(Api("PUT", "/proxies/China", R"({"name":"DIRECT"})")), 204);
  // With China on DIRECT, the Proxies selection no longer affects this transfer.
  EXPECT_EQ(Sha(Curl({"-x", Mixed("socks5h"), OriginUrl("localhost", "/big.bin")}).out), want);
}

TEST_F(ClashTest, RejectRefusesAndKeepAliveServesSeveralRequests) {
  EXPECT_NE(Curl({"-x", Mixed("socks5h"), "http://www.blocked.example/"}).exit_code, 0);
  auto r = Curl({"-x", Mixed("http"), "-w", "%{http_code}", "http://blocked.example/"});
  EXPECT_EQ(r.out, "502");
  // Two requests on one kept-alive client connection.
  r = Curl(
      {"-x", Mixed("http"), OriginUrl("127.0.0.1", "/"), OriginUrl("127.0.0.1", "/index.html")});
  EXPECT_EQ(r.out, "hellohello");
}

TEST_F(ClashTest, PatchOpensAndClosesPortsAndBadProfilesKeepTheOldOne) {
  EXPECT_EQ(Status(Api("PATCH", "/configs", R"({"mixed-port": 0})")), 204);
  // A mixed-port of 0 is expected to close the listener.
  EXPECT_TRUE(WaitPort(mixed_port_, false));
  uint16_t next = FreePort();
  EXPECT_EQ(Status(Api("PATCH", "/configs", R"({"mixed-port": )" + std::to_string(next) + "}")),
            204);
  EXPECT_TRUE(PortOpen(next));
  EXPECT_NE(Body(Api("GET", "/configs")).find("\"mixed-port\":" + std::to_string(next)),
            std::string::npos);
  // Changing allow-lan must leave the listener on next open.
  EXPECT_EQ(Status(Api("PATCH", "/configs", R"({"allow-lan": true})")), 204);
  EXPECT_NE(Body(Api("GET", "/configs")).find(R"("allow-lan":true)"), std::string::npos);
  EXPECT_TRUE(PortOpen(next));
  // A value of the wrong type and a body that is not JSON are both rejected before anything
  // changes.
  EXPECT_EQ(Status(Api("PATCH", "/configs", R"({"mixed-port": "many"})")), 400);
  EXPECT_EQ(Status(Api("PATCH", "/configs", "not json")), 400);

  auto r = Api("PUT", "/configs", R"({"payload": "proxies: [{name: x}"})");
  EXPECT_EQ(Status(r), 400);
  EXPECT_NE(Body(r).find("\"message\""), std::string::npos);
  // A rule that names an unknown proxy is rejected too; the following curl shows the previous
  // profile still routes.
  EXPECT_EQ(Status(Api("PUT", "/configs", R"({"payload": "rules: [MATCH,Nowhere]"})")), 400);
  // The old configuration still serves.
  mixed_port_ = next;
  EXPECT_EQ(Curl({"-x", Mixed("socks5h"), OriginUrl("localhost", "/")}).out, "hello");

  // A good profile replaces everything without a restart.
  uint16_t third = FreePort();
  std::string yaml = Profile(third);
  std::string escaped;
  // Only quotes and newlines need escaping to place the profile inside a JSON string, because
  // Profile writes no backslashes or other control characters; the flag's UTF-8 bytes pass through
  // unchanged.
  for (char c : yaml)
    escaped += c == '"' ? std::string("\\\"") : c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(Status(Api("PUT", "/configs", "{\"payload\": \"" + escaped + "\"}")), 204);
  EXPECT_TRUE(WaitPort(third, true));
}

TEST_F(ClashTest, GroupDelayAnswersReachableMembersWithinTheTimeout) {
  // The timing covers curl's whole run against a 2000 ms timeout, so a member that only failed at
  // its timeout would push it past 1900 ms.
  auto start = std::chrono::steady_clock::now();
  auto r = Api("GET", "/group/Proxies/delay?url=" + OriginUrl("127.0.0.1", "/") + "&timeout=2000");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(Status(r), 200);
  std::string body = Body(r);
  EXPECT_NE(body.find("\"🇯🇵 Socks Node\":"), std::string::npos) << body;
  EXPECT_NE(body.find("\"Http Node\":"), std::string::npos) << body;
  // A member that could not be reached is left out of the body entirely.
  EXPECT_EQ(body.find("Dead Node"), std::string::npos) << body;
  // Members are tested in parallel: the refused one does not wait out its timeout.
  EXPECT_LT(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(Status(Api("GET", "/group/Nope/delay?url=http://x/&timeout=100")), 404);
  // A delay check on the single refused node answers 504.
  EXPECT_EQ(Status(Api("GET", "/proxies/Dead%20Node/delay?url=" + OriginUrl("127.0.0.1", "/") +
                                  "&timeout=500")),
            504);
}

TEST_F(ClashTest, DeleteConnectionsClosesOpenTunnels) {
  // DIRECT lets the tunnels reach the origin without the upstream proxies, and it gives the
  // expected chain ["DIRECT","China"] under the Match rule.
  ASSERT_EQ(Status(Api("PUT", "/proxies/China", R"({"name":"DIRECT"})")), 204);
  asio::io_context io;
  // CONNECT tunnels through the mixed port to the origin, left open.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mixed_port_));
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(origin_port_) + " HTTP/1.1\r\n\r\n";
    asio::write(s, asio::buffer(req));
    char head[39];
    // asio::read blocks until all 39 bytes arrive; only the first 12, the status prefix, are
    // compared.
    asio::read(s, asio::buffer(head));
    ASSERT_EQ(std::string(head, 12), "HTTP/1.1 200");
    clients.push_back(std::move(s));
  }
  auto list = Body(Api("GET", "/connections"));
  EXPECT_NE(list.find(R"("chains":["DIRECT","China"],"rule":"Match")"), std::string::npos) << list;
  // Closing all connections must reach the clients: each blocked read ends with eof.
  EXPECT_EQ(Status(Api("DELETE", "/connections/")), 204);
  for (auto& s : clients) {
    char b[16];
    boost::system::error_code ec;
    s.read_some(asio::buffer(b), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_NE(Body(Api("GET", "/connections")).find("\"connections\":[]"), std::string::npos);
}

TEST_F(ClashTest, SecretRequiredAndMalformedRequestsDoNotStopTheCore) {
  EXPECT_EQ(Status(Api("GET", "/proxies", "", false)), 401);
  auto wrong = Curl({"-w", "\n%{http_code}", "-H", "Authorization: Bearer wrong",
                     "http://127.0.0.1:" + std::to_string(ctl_port_) + "/configs"});
  EXPECT_EQ(Status(wrong), 401);
  // A preflight needs no secret.
  EXPECT_EQ(Status(Api("OPTIONS", "/configs", "", false)), 204);
  asio::io_context io;
  // The last string is built with an explicit length of 7 because it contains a zero byte, which
  // would otherwise end the literal.
  for (std::string junk :
       {std::string("\x16\x03\x01garbage\r\n\r\n"), std::string("GET / HTTP/9\r\n\r\n"),
        std::string("\x05\x01"), std::string("\x05\x01\x00\x05\x01\x00\x09", 7)}) {
    for (uint16_t port : {ctl_port_, mixed_port_}) {
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      asio::write(s, asio::buffer(junk));
      // Ending the sending side gives the core end of input; the loop that follows reads until the
      // core closes or errors, so each junk connection finishes before the next one starts.
      s.shutdown(tcp::socket::shutdown_send);
      char b[256];
      boost::system::error_code ec;
      while (!ec) s.read_some(asio::buffer(b), ec);
    }
  }
  // After all the junk, both the controller and the proxy path must still answer.
  EXPECT_EQ(Status(Api("GET", "/")), 200);
  EXPECT_EQ(Curl({"-x", Mixed("socks5h"), OriginUrl("localhost", "/")}).out, "hello");
}

TEST_F(ClashTest, CommandLineVersionAndConfigurationTest) {
  fs::path out = dir_ / "t.out";
  // The same output file is reused for every run, so each ReadFile sees only the latest run's
  // output.
  EXPECT_EQ(Child({kClash, "-v"}, out).Wait(), 0);
  EXPECT_NE(ReadFile(out).find("Clash"), std::string::npos);
  EXPECT_EQ(Child({kClash, "-d", dir_.string(), "-t"}, out).Wait(), 0);
  // A list where a port number belongs must fail the -t check with exit status 1, and the message
  // must name the key.
  std::ofstream(dir_ / "bad.yaml") << "mixed-port: [1]\n";
  EXPECT_EQ(
      Child({kClash, "-d", dir_.string(), "-f", (dir_ / "bad.yaml").string(), "-t"}, out).Wait(),
      1);
  EXPECT_NE(ReadFile(out).find("mixed-port"), std::string::npos);
}

}  // namespace
