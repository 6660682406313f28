// The core's DNS end to end on loopback: real upstream servers (dnsmasq for
// UDP and TCP, dnsdist in front of it for DNS over TLS and over HTTPS, with a
// certificate made here and trusted through SSL_CERT_FILE), the real clash
// program, and queries sent to its "listen" server and through its mixed port
// to the "dns-out" proxy.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <set>
#include <thread>

#include "cmd/clash/test_support.h"
#include "core/dns/message.h"

namespace {

using namespace clash_test;
using core::udp;
namespace dns = core::dns;

const std::string kClash = VUSK_CLASH_BINARY;
const std::string kSecret = "dns-secret";
const auto kLoopback = asio::ip::make_address("127.0.0.1");

std::string Query(const std::string& name, uint16_t type = dns::kTypeA, uint16_t id = 0x5151) {
  return dns::Build(dns::MakeQuery(id, name, type));
}

void SetTimeout(int fd, int seconds) {
  struct timeval tv = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string Framed(const std::string& msg) {
  std::string out{static_cast<char>(msg.size() >> 8), static_cast<char>(msg.size() & 0xff)};
  return out + msg;
}

// Reads one length-prefixed message; empty when the stream ends first.
std::string ReadFramed(tcp::socket& s) {
  boost::system::error_code ec;
  unsigned char len[2];
  asio::read(s, asio::buffer(len), ec);
  if (ec) return "";
  std::string msg(len[0] << 8 | len[1], '\0');
  asio::read(s, asio::buffer(msg), ec);
  return ec ? "" : msg;
}

std::string UdpAsk(uint16_t port, const std::string& query) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(kLoopback, 0));
  SetTimeout(s.native_handle(), 8);
  s.send_to(asio::buffer(query), udp::endpoint(kLoopback, port));
  std::string buf(65536, '\0');
  ssize_t n = recv(s.native_handle(), buf.data(), buf.size(), 0);
  return n > 0 ? buf.substr(0, n) : "";
}

std::string TcpAsk(uint16_t port, const std::string& query) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(kLoopback, port));
  SetTimeout(s.native_handle(), 8);
  asio::write(s, asio::buffer(Framed(query)));
  return ReadFramed(s);
}

// A SOCKS5 CONNECT to ip:port through the mixed port; the socket is ready for data.
tcp::socket SocksConnect(asio::io_context& io, uint16_t mixed, const std::string& ip,
                         uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(kLoopback, mixed));
  SetTimeout(s.native_handle(), 8);
  asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
  char reply[10];
  asio::read(s, asio::buffer(reply, 2));
  auto bytes = asio::ip::make_address_v4(ip).to_bytes();
  std::string req("\x05\x01\x00\x01", 4);
  req.append(bytes.begin(), bytes.end());
  req += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  asio::write(s, asio::buffer(req));
  asio::read(s, asio::buffer(reply, 10));
  EXPECT_EQ(reply[1], 0) << "SOCKS5 CONNECT refused";
  return s;
}

// One query to ip:53 as a datagram through SOCKS5 UDP ASSOCIATE.
std::string SocksUdpAsk(uint16_t mixed, const std::string& ip, const std::string& query) {
  asio::io_context io;
  tcp::socket control(io);
  control.connect(tcp::endpoint(kLoopback, mixed));
  asio::write(control, asio::buffer(std::string("\x05\x01\x00", 3)));
  char reply[10];
  asio::read(control, asio::buffer(reply, 2));
  asio::write(control, asio::buffer(std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10)));
  asio::read(control, asio::buffer(reply, 10));
  if (reply[1] != 0 || reply[3] != 1) return "";
  uint16_t relay = static_cast<uint16_t>((uint8_t(reply[8]) << 8) | uint8_t(reply[9]));
  udp::socket s(io, udp::endpoint(kLoopback, 0));
  SetTimeout(s.native_handle(), 8);
  auto bytes = asio::ip::make_address_v4(ip).to_bytes();
  std::string packet("\0\0\0\x01", 4);
  packet.append(bytes.begin(), bytes.end());
  packet += std::string("\0\x35", 2) + query;
  s.send_to(asio::buffer(packet), udp::endpoint(kLoopback, relay));
  std::string buf(65536, '\0');
  ssize_t n = recv(s.native_handle(), buf.data(), buf.size(), 0);
  return n > 10 ? buf.substr(10, n - 10) : "";
}

// What a reply says, in one comparable word: the first address, "NOERROR"
// for an empty answer, or the error code's name.
std::string Outcome(const std::string& reply, uint16_t id = 0x5151) {
  auto msg = dns::Parse(reply);
  if (!msg) return reply.empty() ? "no reply" : "malformed";
  if (msg->id != id || !msg->response) return "wrong id";
  switch (msg->rcode) {
    case dns::kNoError:
      break;
    case dns::kServFail:
      return "SERVFAIL";
    case dns::kNxDomain:
      return "NXDOMAIN";
    default:
      return "rcode " + std::to_string(msg->rcode);
  }
  for (const auto& r : msg->answers) {
    if (auto addr = r.Address()) return addr->to_string();
  }
  return "NOERROR";
}

// Echoes whatever a TCP client sends, one client at a time, on its own thread.
class TcpEcho {
 public:
  TcpEcho() : acceptor_(io_, tcp::endpoint(kLoopback, 0)) {
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        char buf[4096];
        while (true) {
          std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          asio::write(s, asio::buffer(buf, n), ec);
        }
      }
    });
  }
  ~TcpEcho() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class DnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("clash-dns-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    Child gen({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=dns.test",
               "-addext", "subjectAltName=DNS:dns.test,IP:127.0.0.1", "-keyout",
               (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()},
              dir_ / "openssl.log");
    ASSERT_EQ(gen.Wait(), 0) << ReadFile(dir_ / "openssl.log");
    // The core (a child) trusts the test certificate through the system store's variable.
    setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);

    first_port_ = FreePort();
    second_port_ = FreePort();
    first_ = Dnsmasq(
        first_port_,
        {"a.test/10.0.0.1", "switch.test/10.0.0.1", "origin.test/127.0.0.1", "dns.test/127.0.0.1",
         "x.real.test/10.0.0.7", "policy.test/10.0.0.1", "nowhere.test/", "other.test/127.0.0.1"},
        "first");
    second_ = Dnsmasq(second_port_, {"switch.test/10.0.0.2", "policy.test/10.0.0.2"}, "second");
    dot_port_ = FreePort();
    doh_port_ = FreePort();
    std::ofstream(dir_ / "dnsdist.conf")
        << "setSecurityPollSuffix('')\n"
        << "newServer({address='127.0.0.1:" << first_port_ << "'})\n"
        << "addTLSLocal('127.0.0.1:" << dot_port_ << "', '" << (dir_ / "cert.pem").string()
        << "', '" << (dir_ / "key.pem").string() << "')\n"
        << "addDOHLocal('127.0.0.1:" << doh_port_ << "', '" << (dir_ / "cert.pem").string()
        << "', '" << (dir_ / "key.pem").string() << "', '/dns-query')\n";
    dnsdist_ = Child(
        {"dnsdist", "--supervised", "--disable-syslog", "-C", (dir_ / "dnsdist.conf").string()},
        dir_ / "dnsdist.log");
    for (uint16_t port : {first_port_, second_port_, dot_port_, doh_port_})
      ASSERT_TRUE(WaitPort(port, true)) << port;
  }

  static Child Dnsmasq(uint16_t port, std::vector<std::string> addresses, const std::string& tag) {
    std::vector<std::string> argv{"dnsmasq",
                                  "--keep-in-foreground",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--bind-interfaces",
                                  "--pid-file=",
                                  "--listen-address=127.0.0.1",
                                  "--port=" + std::to_string(port)};
    for (const auto& a : addresses) argv.push_back("--address=/" + a);
    // A TXT answer of about 1.5 KB: more than one UDP reply may carry.
    std::string big = "--txt-record=big.test";
    for (char c = 'a'; c < 'g'; ++c) big += "," + std::string(250, c);
    argv.push_back(big);
    return Child(argv, dir_ / ("dnsmasq-" + tag + ".log"));
  }

  static void TearDownTestSuite() {
    first_.Stop();
    second_.Stop();
    dnsdist_.Stop();
    fs::remove_all(dir_);
  }

  void TearDown() override { clash_.Stop(); }

  // Starts the core with this profile body (ports are added).
  void Start(const std::string& body) {
    mixed_port_ = FreePort();
    ctl_port_ = FreePort();
    std::ofstream(dir_ / "config.yaml")
        << "mixed-port: " << mixed_port_ << "\nmode: rule\nlog-level: debug\n"
        << body;
    clash_ = Child({kClash, "-d", dir_.string(), "-f", (dir_ / "config.yaml").string(), "-ext-ctl",
                    "127.0.0.1:" + std::to_string(ctl_port_), "-secret", kSecret},
                   dir_ / "core.log");
    ASSERT_TRUE(WaitPort(ctl_port_, true)) << ReadFile(dir_ / "core.log");
    ASSERT_TRUE(WaitPort(mixed_port_, true));
  }

  // A "dns" section served by the listen server on a fresh port.
  std::string DnsSection(const std::string& servers, const std::string& extra = "") {
    listen_port_ = FreePort();
    return "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(listen_port_) +
           "\n  nameserver: " + servers + "\n" + extra;
  }

  std::string First() { return "127.0.0.1:" + std::to_string(first_port_); }
  std::string Second() { return "127.0.0.1:" + std::to_string(second_port_); }

  // A controller call through curl; returns the status code and the body.
  std::pair<int, std::string> Api(const std::string& method, const std::string& path,
                                  const std::string& body = "") {
    std::vector<std::string> args{
        "curl", "-s", "--max-time",     "10", "-X",
        method, "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + kSecret};
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    args.push_back("http://127.0.0.1:" + std::to_string(ctl_port_) + path);
    Child c(args, dir_ / "curl.out");
    c.Wait();
    std::string out = ReadFile(dir_ / "curl.out");
    auto nl = out.rfind('\n');
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }

  std::string Log() { return ReadFile(dir_ / "core.log"); }

  static inline fs::path dir_;
  static inline uint16_t first_port_, second_port_, dot_port_, doh_port_;
  static inline Child first_, second_, dnsdist_;
  uint16_t mixed_port_ = 0, ctl_port_ = 0, listen_port_ = 0;
  Child clash_;
};

// The profile as the client's download rewrite leaves it: "dns-out" last in
// the proxies, its rule first.
const std::string kRewrittenTail =
    "proxies:\n  - {name: dns-out, type: dns}\n"
    "rules:\n  - DST-PORT,53,dns-out\n  - MATCH,REJECT\n";

TEST_F(DnsTest, DnsOutAnswersPort53ThroughTheMixedPortFromTheProfilesServers) {
  Start(DnsSection("[" + First() + "]") + kRewrittenTail);
  // The destination is nowhere: the core answers, not 192.0.2.53.
  EXPECT_EQ(Outcome(SocksUdpAsk(mixed_port_, "192.0.2.53", Query("a.test"))), "10.0.0.1") << Log();
  asio::io_context io;
  auto s = SocksConnect(io, mixed_port_, "192.0.2.53", 53);
  // Two queries in one write, then one more: each gets its framed answer.
  asio::write(s, asio::buffer(Framed(Query("a.test", dns::kTypeA, 1)) +
                              Framed(Query("nowhere.test", dns::kTypeA, 2))));
  EXPECT_EQ(Outcome(ReadFramed(s), 1), "10.0.0.1");
  EXPECT_EQ(Outcome(ReadFramed(s), 2), "NXDOMAIN");
  asio::write(s, asio::buffer(Framed(Query("x.real.test", dns::kTypeA, 3))));
  EXPECT_EQ(Outcome(ReadFramed(s), 3), "10.0.0.7");
  // A client that ends its side gets the end of the stream after its answers.
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadFramed(s), "");
}

TEST_F(DnsTest, DnsOutAnswersFromHostsWhenDnsIsOff) {
  Start("hosts:\n  h.test: 10.9.9.9\n" + kRewrittenTail);
  EXPECT_EQ(Outcome(SocksUdpAsk(mixed_port_, "192.0.2.53", Query("h.test"))), "10.9.9.9") << Log();
  // Garbage still gets an answer: SERVFAIL with its id.
  EXPECT_EQ(Outcome(SocksUdpAsk(mixed_port_, "192.0.2.53", std::string("\x51\x51\xff", 3))),
            "SERVFAIL");
}

TEST_F(DnsTest, ListenServerAnswersOverUdpAndTcp) {
  Start(DnsSection("[" + First() + "]") + "rules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("a.test"))), "10.0.0.1") << Log();
  EXPECT_EQ(Outcome(TcpAsk(listen_port_, Query("a.test"))), "10.0.0.1");
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("nowhere.test"))), "NXDOMAIN");
  // "ipv6" is off in the section: AAAA answers are empty.
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("a.test", dns::kTypeAaaa))), "NOERROR");
}

TEST_F(DnsTest, FakeIpAnswersFromTheRangeAndFlowsToItAreRoutedByName) {
  TcpEcho echo;
  Start(DnsSection("[" + First() + "]",
                   "  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.0/16\n"
                   "  fake-ip-filter: ['+.real.test']\n") +
        "rules:\n  - DOMAIN,origin.test,DIRECT\n  - MATCH,REJECT\n");
  std::string fake = Outcome(UdpAsk(listen_port_, Query("origin.test")));
  ASSERT_EQ(fake.rfind("198.18.", 0), 0u) << fake << "\n" << Log();
  EXPECT_NE(fake, "198.18.0.1");  // the TUN device's own address is never handed out
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("origin.test"))), fake);        // stable
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("x.real.test"))), "10.0.0.7");  // filtered
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("origin.test", dns::kTypeAaaa))), "NOERROR");
  // The reverse name of the fake address leads back to the name.
  auto b = asio::ip::make_address_v4(fake).to_bytes();
  std::string reverse = std::to_string(b[3]) + "." + std::to_string(b[2]) + "." +
                        std::to_string(b[1]) + "." + std::to_string(b[0]) + ".in-addr.arpa";
  auto ptr = dns::Parse(UdpAsk(listen_port_, Query(reverse, dns::kTypePtr)));
  ASSERT_TRUE(ptr);
  ASSERT_EQ(ptr->answers.size(), 1u);
  EXPECT_EQ(ptr->answers[0].data, std::string("\x06origin\x04test\x00", 13));

  // Only the DOMAIN rule lets this through (everything else is REJECT), and
  // DIRECT must dial the real address (127.0.0.1) to reach the echo server.
  asio::io_context io;
  auto s = SocksConnect(io, mixed_port_, fake, echo.port());
  asio::write(s, asio::buffer(std::string("ping")));
  char buf[4];
  asio::read(s, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
  auto [status, connections] = Api("GET", "/connections");
  EXPECT_EQ(status, 200);
  EXPECT_NE(connections.find("\"host\":\"origin.test\""), std::string::npos) << connections;
}

TEST_F(DnsTest, PatchingTheNameserverTakesEffectAtOnceAndKeepsFakeAddresses) {
  Start(DnsSection("[" + First() + "]",
                   "  enhanced-mode: fake-ip\n  fake-ip-filter: ['switch.test']\n") +
        kRewrittenTail);
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("switch.test"))), "10.0.0.1") << Log();
  std::string fake = Outcome(UdpAsk(listen_port_, Query("kept.test")));
  ASSERT_EQ(fake.rfind("198.18.", 0), 0u) << fake;

  auto [status, body] =
      Api("PATCH", "/configs", R"({"dns": {"nameserver": [")" + Second() + R"("]}})");
  EXPECT_EQ(status, 204) << body;
  // The answer was cached by the old resolver; the new one asks the new server.
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("switch.test"))), "10.0.0.2") << Log();
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("kept.test"))), fake);
  // The dns outbound follows too.
  EXPECT_EQ(Outcome(SocksUdpAsk(mixed_port_, "192.0.2.53", Query("switch.test"))), "10.0.0.2");
  // Reloading the whole profile keeps the fake addresses as well.
  auto put = Api("PUT", "/configs", R"({"path": ")" + (dir_ / "config.yaml").string() + R"("})");
  EXPECT_EQ(put.first, 204) << put.second;
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("kept.test"))), fake);
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("switch.test"))), "10.0.0.1");  // the file's server

  auto bad = Api("PATCH", "/configs", R"({"dns": {"nameserver": ["ftp://x"]}})");
  EXPECT_EQ(bad.first, 400);
  EXPECT_NE(bad.second.find("dns: nameserver"), std::string::npos) << bad.second;
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("switch.test"))), "10.0.0.1");

  // Moving the listen address moves the server.
  uint16_t moved = FreePort();
  auto move = Api("PATCH", "/configs",
                  R"({"dns": {"listen": "127.0.0.1:)" + std::to_string(moved) + R"("}})");
  EXPECT_EQ(move.first, 204) << move.second;
  EXPECT_EQ(Outcome(UdpAsk(moved, Query("switch.test"))), "10.0.0.1");
  EXPECT_TRUE(WaitPort(listen_port_, false));

  // Switched off, the server closes.
  auto off = Api("PATCH", "/configs", R"({"dns": {"enable": false}})");
  EXPECT_EQ(off.first, 204) << off.second;
  EXPECT_TRUE(WaitPort(moved, false));
}

TEST_F(DnsTest, EveryServerFormAnswers) {
  const std::string forms[] = {
      First(),
      "udp://" + First(),
      "tcp://" + First(),
      "tls://127.0.0.1:" + std::to_string(dot_port_),
      "https://127.0.0.1:" + std::to_string(doh_port_) + "/dns-query",
      // A server named by host name, found through default-nameserver.
      "tls://dns.test:" + std::to_string(dot_port_),
  };
  Start(DnsSection("[" + First() + "]", "  default-nameserver: [" + First() + "]\n") +
        "rules:\n  - MATCH,DIRECT\n");
  uint16_t id = 100;
  for (const auto& form : forms) {
    auto [status, body] =
        Api("PATCH", "/configs", R"({"dns": {"nameserver": [")" + form + R"("]}})");
    ASSERT_EQ(status, 204) << form << ": " << body;
    // The second query may reuse the first one's connection.
    ++id;
    EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("a.test", dns::kTypeA, id)), id), "10.0.0.1")
        << form << "\n"
        << Log();
    ++id;
    EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("x.real.test", dns::kTypeA, id)), id), "10.0.0.7")
        << form;
  }
}

TEST_F(DnsTest, DeadServersFailOverOrAnswerServfailAndTheCoreKeepsServing) {
  uint16_t dead = FreePort();  // nothing listens there
  std::string dead_server = "127.0.0.1:" + std::to_string(dead);
  Start(DnsSection("[" + dead_server + ", tcp://" + dead_server + ", " + First() + "]") +
        "rules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("a.test"))), "10.0.0.1") << Log();

  auto [status, body] = Api("PATCH", "/configs",
                            R"({"dns": {"nameserver": [")" + dead_server + R"(", "tls://)" +
                                dead_server + R"("], "fallback": []}})");
  ASSERT_EQ(status, 204) << body;
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("a.test"))), "SERVFAIL");
  EXPECT_EQ(Outcome(TcpAsk(listen_port_, Query("a.test"))), "SERVFAIL");

  // A server that never answers is given up after a few seconds; one that answers wins
  // without waiting for it.
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(kLoopback, 0));
  std::string silent_server = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto both = Api("PATCH", "/configs",
                  R"({"dns": {"nameserver": [")" + silent_server + R"(", ")" + First() + R"("]}})");
  ASSERT_EQ(both.first, 204) << both.second;
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("origin.test"))), "127.0.0.1");
  auto alone = Api("PATCH", "/configs", R"({"dns": {"nameserver": [")" + silent_server + R"("]}})");
  ASSERT_EQ(alone.first, 204) << alone.second;
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("x.real.test"))), "SERVFAIL");

  // "fallback" answers when every nameserver fails.
  auto fb = Api("PATCH", "/configs",
                R"({"dns": {"nameserver": [")" + dead_server + R"("], "fallback": [")" + Second() +
                    R"("]}})");
  ASSERT_EQ(fb.first, 204) << fb.second;
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("switch.test"))), "10.0.0.2");
}

// A network that loses the first datagram of every query: the server drops it
// and answers the copy sent again.
class LossyServer {
 public:
  LossyServer() : socket_(io_, udp::endpoint(kLoopback, 0)) {
    thread_ = std::thread([this] {
      std::set<uint16_t> seen;
      char buf[4096];
      while (true) {
        udp::endpoint from;
        boost::system::error_code ec;
        std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        auto query = dns::Parse(std::string(buf, n));
        if (!query || query->questions.empty() || seen.insert(query->id).second) continue;
        dns::Message reply = dns::MakeReply(*query, dns::kNoError);
        reply.answers.push_back(
            dns::AddressRecord(query->questions[0].name, asio::ip::make_address("10.0.0.9"), 60));
        socket_.send_to(asio::buffer(dns::Build(reply)), from, 0, ec);
      }
    });
  }
  ~LossyServer() {
    boost::system::error_code ec;
    socket_.shutdown(udp::socket::shutdown_both, ec);
    socket_.close(ec);
    thread_.join();
  }
  std::string address() { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

TEST_F(DnsTest, ALostDatagramIsSentAgain) {
  LossyServer lossy;
  Start(DnsSection("[" + lossy.address() + "]") + "rules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("lossy.test"))), "10.0.0.9") << Log();
}

TEST_F(DnsTest, NameserverPolicySendsMatchingNamesToTheirServers) {
  Start(DnsSection("[" + First() + "]",
                   "  nameserver-policy:\n    '+.policy.test': " + Second() + "\n") +
        "rules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("policy.test"))), "10.0.0.2") << Log();
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("a.test"))), "10.0.0.1");
}

TEST_F(DnsTest, EncryptedServersAreVerified) {
  // other.test leads to the same dnsdist, whose certificate names dns.test and 127.0.0.1 only.
  Start(DnsSection("[tls://other.test:" + std::to_string(dot_port_) +
                       ", https://other.test:" + std::to_string(doh_port_) + "/dns-query]",
                   "  default-nameserver: [" + First() + "]\n") +
        "rules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("a.test"))), "SERVFAIL") << Log();
  EXPECT_NE(Log().find("TLS handshake"), std::string::npos);
}

// The full TXT record for a query, or "" when the reply holds none.
std::string TxtOf(const std::string& reply) {
  auto msg = dns::Parse(reply);
  if (!msg || msg->answers.empty() || msg->answers[0].type != 16) return "";
  return msg->answers[0].data;
}

TEST_F(DnsTest, LargeAnswersCrossOverToTcp) {
  Start(DnsSection("[" + First() + "]") + "rules:\n  - MATCH,DIRECT\n");
  // Upstream: the UDP reply to the core is truncated, so the core asks again over TCP and
  // gets all of it; a plain UDP client then gets an empty truncated reply and asks over TCP.
  std::string tcp_reply = TcpAsk(listen_port_, Query("big.test", 16));
  EXPECT_EQ(TxtOf(tcp_reply).size(), 6u * 251) << Log();
  auto udp_reply = dns::Parse(UdpAsk(listen_port_, Query("big.test", 16)));
  ASSERT_TRUE(udp_reply);
  EXPECT_TRUE(udp_reply->truncated);
  EXPECT_TRUE(udp_reply->answers.empty());
}

TEST_F(DnsTest, RedirHostAnswersRealAddressesAndFlowsToThemMatchByName) {
  TcpEcho echo;
  Start(DnsSection("[" + First() + "]", "  enhanced-mode: redir-host\n") +
        "rules:\n  - DOMAIN,origin.test,DIRECT\n  - MATCH,REJECT\n");
  EXPECT_EQ(Outcome(UdpAsk(listen_port_, Query("origin.test"))), "127.0.0.1") << Log();
  asio::io_context io;
  auto s = SocksConnect(io, mixed_port_, "127.0.0.1", echo.port());
  asio::write(s, asio::buffer(std::string("pong")));
  char buf[4];
  asio::read(s, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(DnsConfig, BadDnsSectionsAreConfigurationErrorsNamingTheKey) {
  fs::path dir = fs::temp_directory_path() / ("clash-dns-config-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* section;
    const char* expected;
  };
  const Case cases[] = {
      {"dns: {enable: true, nameserver: ['dhcp://en0']}", "dns: nameserver"},
      {"dns: {enable: true}", "dns: nameserver"},
      {"dns: {enable: true, nameserver: [1.1.1.1], enhanced-mode: magic}", "dns: enhanced-mode"},
      {"dns: {enable: true, nameserver: [1.1.1.1], fake-ip-range: 198.18.0.0/31}",
       "dns: fake-ip-range"},
      {"dns: {enable: true, nameserver: [1.1.1.1], listen: nowhere}", "dns: listen"},
      {"dns: {enable: true, nameserver: [1.1.1.1], default-nameserver: [tls://dns.test]}",
       "dns: default-nameserver"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "config.yaml") << c.section << "\n";
    Child check({kClash, "-t", "-d", dir.string(), "-f", (dir / "config.yaml").string()},
                dir / "check.out");
    EXPECT_EQ(check.Wait(), 1) << c.section;
    EXPECT_NE(ReadFile(dir / "check.out").find(c.expected), std::string::npos)
        << c.section << ": " << ReadFile(dir / "check.out");
  }
  fs::remove_all(dir);
}

}  // namespace
