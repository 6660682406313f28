// The clash program against real Shadowsocks and Trojan servers on
// loopback: ss-server (shadowsocks-libev) for every AEAD cipher, TCP and UDP,
// the test's own 2022 server (ss2022_server.h), trojan, with a python3 HTTP
// origin, a UDP echo server and curl as the client. Delay tests and the
// url-test / fallback groups run over the same nodes.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "cmd/clash/ss2022_server.h"
#include "cmd/clash/test_support.h"

namespace {

using namespace clash_test;
using core::udp;

// The path of the clash binary comes from a build-time macro.
const std::string kClash = VUSK_CLASH_BINARY;
// The order matters: ss_ports_ and ss_servers_ are filled in this order, so ss_ports_[2] is the
// aes-256-gcm server that the two misconfigured nodes in Profile reuse.
const char* const kCiphers[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"};

// Answers every datagram with the same bytes, on its own thread.
class UdpEcho {
 public:
  // The socket is bound to an ephemeral loopback port before the thread starts, so port() is valid
  // as soon as the constructor returns.
  UdpEcho() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      char buf[65536];
      udp::endpoint from;
      boost::system::error_code ec;
      while (true) {
        // The receive blocks; it fails only once the destructor shuts down and closes the socket,
        // and that failure ends the thread.
        std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        // A failed reply is ignored and the loop waits for the next datagram.
        socket_.send_to(asio::buffer(buf, n), from, 0, ec);
      }
    });
  }
  // Shutting down and closing wakes the blocked receive_from, without which join would wait
  // forever.
  ~UdpEcho() {
    boost::system::error_code ec;
    socket_.shutdown(udp::socket::shutdown_both, ec);
    socket_.close(ec);
    thread_.join();
  }
  uint16_t port() { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

// Origin, Shadowsocks, trojan, 2022 and echo servers live for the whole suite; each test gets its
// own clash process, ports and profile.
class PeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps parallel runs from sharing a directory.
    dir_ = fs::temp_directory_path() / ("clash-peers-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "www");
    // A fixed seed makes the 6 MiB (6 << 20 = 6291456 bytes) file the same on every run.
    std::mt19937 rng(7);
    std::string big(6 << 20, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    std::ofstream(dir_ / "www" / "big.bin", std::ios::binary) << big;
    big_sha_ = Sha256(big);
    origin_port_ = FreePort();
    origin_ = Child({"python3", "-m", "http.server", std::to_string(origin_port_), "--bind",
                     "127.0.0.1", "--directory", (dir_ / "www").string()},
                    dir_ / "origin.log");
    // Each ss-server runs with -u so UDP relaying is available for every cipher.
    for (const char* cipher : kCiphers) {
      uint16_t port = FreePort();
      ss_ports_.push_back(port);
      ss_servers_.emplace_back(
          std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                   "right horse", "-m", cipher, "-u"},
          dir_ / (std::string("ss-") + cipher + ".log"));
    }
    // Trojan forwards to origin_port_, so it is started only after that port is chosen.
    StartTrojan();
    using Mode = Ss2022Server::Mode;
    // The index in ss2022_ is the third column of the table in Profile: 0 for the 16-byte key, 1
    // to 4 for the 32-byte servers in their modes.
    ss2022_.emplace_back(new Ss2022Server(Psk(16), Mode::kNormal));
    ss2022_.emplace_back(new Ss2022Server(Psk(32), Mode::kNormal));
    ss2022_.emplace_back(new Ss2022Server(Psk(32), Mode::kTamper));
    ss2022_.emplace_back(new Ss2022Server(Psk(32), Mode::kReplay));
    ss2022_.emplace_back(new Ss2022Server(Psk(32), Mode::kSameSalt));
    std::ofstream(dir_ / "www" / "small.txt") << "a small answer\n";
    // Nothing in this suite listens on dead_port_, and doomed_port_ is bound only while a test
    // holds the child from StartDoomed.
    dead_port_ = FreePort();
    doomed_port_ = FreePort();
    // An ASSERT failure here only returns from SetUpTestSuite, so the echo server would not be
    // created.
    ASSERT_TRUE(WaitPort(origin_port_, true));
    for (uint16_t port : ss_ports_) ASSERT_TRUE(WaitPort(port, true));
    ASSERT_TRUE(WaitPort(trojan_port_, true)) << ReadFile(dir_ / "trojan.log");
    echo_ = new UdpEcho();
  }

  // A trojan server with a certificate for "trojan.test" made here; the core
  // trusts it through OpenSSL's SSL_CERT_FILE, so verification stays on.
  static void StartTrojan() {
    fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    Child gen(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
         "/CN=trojan.test", "-addext", "subjectAltName=DNS:trojan.test"},
        dir_ / "openssl.log");
    ASSERT_EQ(gen.Wait(), 0) << ReadFile(dir_ / "openssl.log");
    // The variable is set in this process before any clash child is started in SetUp, which is how
    // the core gets the self-made certificate.
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    trojan_port_ = FreePort();
    // The password listed here has to match the "trojan pass" given to the Trojan nodes in
    // Profile.
    std::ofstream(dir_ / "trojan.json")
        << R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" << trojan_port_
        << R"(, "remote_addr": "127.0.0.1", "remote_port": )" << origin_port_
        << R"(, "password": ["trojan pass"], "log_level": 1, "ssl": {"cert": ")" << cert.string()
        << R"(", "key": ")" << key.string()
        << R"(", "key_password": "", "alpn": ["http/1.1"], "reuse_session": true,
             "session_ticket": false, "session_timeout": 600, "plain_http_response": "",
             "curves": "", "dhparam": ""},
           "tcp": {"prefer_ipv4": false, "no_delay": true, "keep_alive": true,
             "reuse_port": false, "fast_open": false, "fast_open_qlen": 20},
           "mysql": {"enabled": false}})";
    trojan_ = Child({"trojan", "-c", (dir_ / "trojan.json").string()}, dir_ / "trojan.log");
  }

  // The raw key for a 2022 node and its base64 form for the profile.
  static std::string Psk(std::size_t n) { return std::string(n, '\x2a'); }
  // The buffer holds the 4-per-3-bytes base64 output plus the terminating NUL that EVP_EncodeBlock
  // writes: n = 32 gives 4 * 11 + 1 = 45 bytes and a 44-character result; n = 16 gives 25 and 24.
  // A different fill byte produces a key that does not match the server's.
  static std::string PskBase64(std::size_t n, char fill = '\x2a') {
    std::string raw(n, fill), out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(raw.data()), int(n));
    out.resize(len);
    return out;
  }

  // An ss-server that a test may stop, for the fallback group.
  static Child StartDoomed() {
    // This server runs without -u, so it carries TCP only.
    Child c({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(doomed_port_), "-k",
             "right horse", "-m", "aes-256-gcm"},
            dir_ / "ss-doomed.log");
    // EXPECT rather than ASSERT, so the child is returned even if the port never opens.
    EXPECT_TRUE(WaitPort(doomed_port_, true));
    return c;
  }

  // The raw-pointer servers and the echo thread are released before the child processes stop and
  // the directory is removed.
  static void TearDownTestSuite() {
    for (auto* s : ss2022_) delete s;
    ss2022_.clear();
    delete echo_;
    trojan_.Stop();
    origin_.Stop();
    for (auto& s : ss_servers_) s.Stop();
    fs::remove_all(dir_);
  }

  // Fresh ports per test; the profile is rewritten with them before clash starts, and the test
  // body runs only once both the mixed and controller ports accept connections.
  void SetUp() override {
    mixed_port_ = FreePort();
    ctl_port_ = FreePort();
    std::ofstream(dir_ / "config.yaml") << Profile();
    clash_ = Child({kClash, "-d", dir_.string(), "-f", (dir_ / "config.yaml").string(), "-ext-ctl",
                    "127.0.0.1:" + std::to_string(ctl_port_)},
                   dir_ / "core.log");
    ASSERT_TRUE(WaitPort(mixed_port_, true)) << ReadFile(dir_ / "core.log");
    ASSERT_TRUE(WaitPort(ctl_port_, true));
  }

  void TearDown() override { clash_.Stop(); }

  std::string Profile() {
    std::ostringstream p, names;
    p << "mixed-port: " << mixed_port_ << "\nmode: rule\nlog-level: info\nproxies:\n";
    // names collects each quoted name with a trailing ", " so more members can follow inside the
    // Proxies brackets.
    for (std::size_t i = 0; i < std::size(kCiphers); ++i) {
      p << "  - {name: \"SS " << kCiphers[i]
        << "\", type: ss, server: 127.0.0.1, port: " << ss_ports_[i] << ", cipher: " << kCiphers[i]
        << ", password: \"right horse\", udp: true}\n";
      names << "\"SS " << kCiphers[i] << "\", ";
    }
    // Both misconfigured nodes point at the working aes-256-gcm server; only the password or the
    // cipher differs.
    p << "  - {name: \"SS wrong password\", type: ss, server: 127.0.0.1, port: " << ss_ports_[2]
      << ", cipher: aes-256-gcm, password: \"wrong horse\"}\n"
      << "  - {name: \"SS wrong cipher\", type: ss, server: 127.0.0.1, port: " << ss_ports_[2]
      << ", cipher: chacha20-ietf-poly1305, password: \"right horse\"}\n"
      << "  - {name: Trojan, type: trojan, server: 127.0.0.1, port: " << trojan_port_
      << ", password: \"trojan pass\", sni: trojan.test, alpn: [http/1.1], udp: true}\n"
      << "  - {name: \"Trojan other name\", type: trojan, server: 127.0.0.1, port: " << trojan_port_
      << ", password: \"trojan pass\", sni: other.test}\n"
      << "  - {name: \"Trojan skip verify\", type: trojan, server: 127.0.0.1, port: "
      << trojan_port_ << ", password: \"trojan pass\", sni: other.test, skip-cert-verify: true}\n"
      << "  - {name: \"SS dead\", type: ss, server: 127.0.0.1, port: " << dead_port_
      << ", cipher: aes-256-gcm, password: \"right horse\"}\n"
      << "  - {name: \"SS doomed\", type: ss, server: 127.0.0.1, port: " << doomed_port_
      << ", cipher: aes-256-gcm, password: \"right horse\"}\n";
    // Columns are node name, cipher and index into ss2022_; "wrong key" shares server 1 with "SS
    // 2022 aes-256" but gets a key with a different fill byte.
    const char* k2022[][3] = {{"SS 2022 aes-128", "2022-blake3-aes-128-gcm", "0"},
                              {"SS 2022 aes-256", "2022-blake3-aes-256-gcm", "1"},
                              {"SS 2022 wrong key", "2022-blake3-aes-256-gcm", "1"},
                              {"SS 2022 tamper", "2022-blake3-aes-256-gcm", "2"},
                              {"SS 2022 replay", "2022-blake3-aes-256-gcm", "3"},
                              {"SS 2022 same salt", "2022-blake3-aes-256-gcm", "4"}};
    for (const auto& n : k2022) {
      // The key length comes from the cipher name: 16 bytes when it contains "128", otherwise 32.
      std::size_t key = std::string(n[1]).find("128") != std::string::npos ? 16 : 32;
      bool wrong = std::string(n[0]).find("wrong") != std::string::npos;
      p << "  - {name: \"" << n[0]
        << "\", type: ss, server: 127.0.0.1, port: " << ss2022_[std::stoi(n[2])]->port()
        << ", cipher: " << n[1] << ", password: \"" << PskBase64(key, wrong ? '\x2b' : '\x2a')
        << "\", udp: true}\n";
      names << "\"" << n[0] << "\", ";
    }
    std::string probe = "http://127.0.0.1:" + std::to_string(origin_port_) + "/small.txt";
    // Proxies is the select group that Use changes and the single MATCH rule sends all traffic to;
    // Auto lists the dead node first and Fallback the doomed one, both probing small.txt every
    // second.
    p << "proxy-groups:\n  - {name: Proxies, type: select, proxies: [" << names.str()
      << "\"SS wrong password\", \"SS wrong cipher\", Trojan, \"Trojan other name\", "
         "\"Trojan skip verify\", \"SS dead\", Auto, Fallback]}\n"
      << "  - {name: Auto, type: url-test, proxies: [\"SS dead\", \"SS chacha20-ietf-poly1305\"], "
         "url: \""
      << probe << "\", interval: 1}\n"
      << "  - {name: Fallback, type: fallback, proxies: [\"SS doomed\", Trojan], url: \"" << probe
      << "\", interval: 1}\n"
      << "rules:\n  - MATCH,Proxies\n";
    return p.str();
  }

  // Selects a node in the Proxies group through the controller.
  void Use(const std::string& node) {
    // With -f, curl exits non-zero on an HTTP error status, so selecting an unknown node fails the
    // assertion.
    Child c({"curl", "-s", "-f", "-X", "PUT", "-d", R"({"name":")" + node + R"("})",
             "http://127.0.0.1:" + std::to_string(ctl_port_) + "/proxies/Proxies"},
            dir_ / "put.out");
    ASSERT_EQ(c.Wait(), 0) << node;
  }

  struct CurlResult {
    int exit_code;
    std::string out;
  };
  // socks5h hands the name "localhost" to the core to resolve instead of resolving it in curl;
  // max_time bounds tests that expect a hang.
  CurlResult Curl(const std::string& path, int max_time = 10) {
    fs::path out = dir_ / "curl.out";
    Child c({"curl", "-s", "--max-time", std::to_string(max_time), "-x",
             "socks5h://127.0.0.1:" + std::to_string(mixed_port_),
             "http://localhost:" + std::to_string(origin_port_) + path},
            out);
    int rc = c.Wait();
    return {rc, ReadFile(out)};
  }

  // One datagram to the echo server through SOCKS5 UDP ASSOCIATE on the
  // mixed port; returns what came back (empty after a second of silence).
  std::string UdpRoundTrip(const std::string& payload) {
    asio::io_context io;
    tcp::socket control(io);
    control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mixed_port_));
    // SOCKS5 greeting: version 5, one method, no authentication; the two-byte answer is read but
    // not checked.
    asio::write(control, asio::buffer(std::string("\x05\x01\x00", 3)));
    char reply[10];
    asio::read(control, asio::buffer(reply, 2));
    // UDP ASSOCIATE with an IPv4 address and port of all zeros.
    asio::write(control, asio::buffer(std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10)));
    asio::read(control, asio::buffer(reply, 10));
    // The reply must report success and an IPv4 bound address, since the port is read from bytes 8
    // and 9 of a 10-byte reply.
    if (reply[1] != 0 || reply[3] != 1) return "refused";
    uint16_t relay_port = static_cast<uint16_t>((uint8_t(reply[8]) << 8) | uint8_t(reply[9]));
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string packet("\0\0\0\x01\x7f\0\0\x01", 8);
    packet += static_cast<char>(echo_->port() >> 8);
    packet += static_cast<char>(echo_->port() & 0xFF);
    packet += payload;
    s.send_to(asio::buffer(packet), udp::endpoint(asio::ip::make_address("127.0.0.1"), relay_port));
    char buf[65536];
    struct timeval tv = {1, 0};
    // The one-second timeout is set on the native socket so the plain recv gives up; a timeout
    // returns -1, which the length check turns into "".
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(s.native_handle(), buf, sizeof buf, 0);
    if (n < 10) return "";
    return std::string(buf + 10, n - 10);
  }

  static inline fs::path dir_;
  // A TCP connection to 127.0.0.1:port through SOCKS5 on the mixed port;
  // the SOCKS reply code is in *rep.
  tcp::socket SocksConnect(asio::io_context& io, uint16_t port, int* rep) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mixed_port_));
    asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
    char reply[10];
    asio::read(s, asio::buffer(reply, 2));
    std::string req("\x05\x01\x00\x01\x7f\0\0\x01", 8);
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    asio::write(s, asio::buffer(req));
    asio::read(s, asio::buffer(reply, 10));
    *rep = reply[1];
    return s;
  }

  // The controller's answer to GET path (status line dropped), or "".
  std::string Get(const std::string& path) {
    // -w adds a newline and the HTTP code, so the last three characters of the result are the
    // status; curl's exit code is ignored.
    Child c({"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}",
             "http://127.0.0.1:" + std::to_string(ctl_port_) + path},
            dir_ / "get.out");
    c.Wait();
    return ReadFile(dir_ / "get.out");
  }

  // Waits up to 10 s for the group to name `member` as its current choice.
  bool WaitNow(const std::string& group, const std::string& member) {
    // 100 tries, 100 ms apart.
    for (int i = 0; i < 100; ++i) {
      if (Get("/proxies/" + group).find(R"("now":")" + member + "\"") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits up to 4 s for the core's log to contain `text`.
  std::string WaitLog(const std::string& text) {
    std::string log;
    // The log is read only after each sleep; the last read is returned whether or not it holds the
    // text, so callers search it themselves.
    for (int i = 0; i < 40 && log.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log = ReadFile(dir_ / "core.log");
    }
    return log;
  }

  static inline std::string big_sha_;
  static inline uint16_t dead_port_, doomed_port_;
  // Owned through raw pointers and deleted in TearDownTestSuite.
  static inline std::vector<Ss2022Server*> ss2022_;
  static inline uint16_t origin_port_, trojan_port_;
  static inline std::vector<uint16_t> ss_ports_;
  static inline Child origin_, trojan_;
  static inline std::vector<Child> ss_servers_;
  static inline UdpEcho* echo_ = nullptr;
  // Chosen again in every SetUp.
  uint16_t mixed_port_ = 0, ctl_port_ = 0;
  Child clash_;
};

TEST_F(PeersTest, ShadowsocksCarriesLargeTransfersAndUdpForEveryCipher) {
  // Every cipher node gets a 6 MiB download checked by hash, then a 1200-byte datagram whose byte
  // i is i * 7 truncated to a char.
  for (const char* cipher : kCiphers) {
    Use(std::string("SS ") + cipher);
    auto r = Curl("/big.bin");
    EXPECT_EQ(r.exit_code, 0) << cipher;
    EXPECT_EQ(Sha256(r.out), big_sha_) << cipher << ": " << r.out.size() << " bytes";
    std::string datagram(1200, '\0');
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 7);
    EXPECT_EQ(UdpRoundTrip(datagram), datagram) << cipher;
  }
}

TEST_F(PeersTest, WrongPasswordOrCipherFailsCleanlyAndTheCoreKeepsServing) {
  for (const std::string node : {"SS wrong password", "SS wrong cipher"}) {
    Use(node);
    // ss-server keeps an unauthenticated connection open without answering;
    // the client gives up, and when its side ends the core says why.
    auto r = Curl("/big.bin", 2);
    EXPECT_NE(r.exit_code, 0) << node;
    EXPECT_TRUE(r.out.empty()) << node;
    std::string log;
    // The same 4-second wait as WaitLog, keyed on the node's log prefix before the full message is
    // checked.
    for (int i = 0; i < 40 && log.find("shadowsocks " + node) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log = ReadFile(dir_ / "core.log");
    }
    EXPECT_NE(log.find("shadowsocks " + node + ": server closed without answering"),
              std::string::npos)
        << log;
  }
  // The same core process still carries a good node's traffic.
  Use("SS aes-256-gcm");
  // Runs in the same clash process that handled both failures.
  EXPECT_EQ(Curl("/big.bin").exit_code, 0);
}

TEST_F(PeersTest, TrojanCarriesLargeTransfersAndUdpOverAVerifiedCertificate) {
  Use("Trojan");
  auto r = Curl("/big.bin");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Sha256(r.out), big_sha_) << r.out.size() << " bytes";
  // Datagrams of 1, 1400 and 8000 bytes, each filled with 'u'.
  for (std::size_t size : {std::size_t{1}, std::size_t{1400}, std::size_t{8000}}) {
    std::string datagram(size, 'u');
    EXPECT_TRUE(UdpRoundTrip(datagram) == datagram) << size;
  }
}

TEST_F(PeersTest, TrojanRefusesACertificateForAnotherNameUnlessVerificationIsSkipped) {
  Use("Trojan other name");
  // The certificate names trojan.test, so the other.test SNI fails verification; the log is read
  // after curl has ended.
  EXPECT_NE(Curl("/", 5).exit_code, 0);
  EXPECT_NE(ReadFile(dir_ / "core.log").find("trojan Trojan other name: TLS handshake"),
            std::string::npos)
      << ReadFile(dir_ / "core.log");
  Use("Trojan skip verify");
  auto r = Curl("/big.bin");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Sha256(r.out), big_sha_);
}

TEST_F(PeersTest, ShadowsocksCarriesServerFirstProtocolsAndReportsADeadServer) {
  // The origin speaks first; the client sends nothing before the banner.
  asio::io_context io;
  // The acceptor takes an ephemeral port; the thread serves exactly two connections, one for each
  // node in the loop below.
  tcp::acceptor origin(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      tcp::socket c(io);
      origin.accept(c);
      asio::write(c, asio::buffer(std::string("220 ready\r\n")));
      char line[6];
      // Six bytes are exactly "QUIT\r\n"; the reply echoes its first four, giving the 10-byte "221
      // QUIT\r\n".
      asio::read(c, asio::buffer(line));
      asio::write(c, asio::buffer(std::string("221 ") + std::string(line, 4) + "\r\n"));
    }
  });
  for (const char* node : {"SS aes-256-gcm", "SS 2022 aes-256"}) {
    Use(node);
    int rep = -1;
    // Only blocking calls are made on io, so it never needs to run.
    tcp::socket s = SocksConnect(io, origin.local_endpoint().port(), &rep);
    EXPECT_EQ(rep, 0) << node;
    char banner[11];
    asio::read(s, asio::buffer(banner));
    EXPECT_EQ(std::string(banner, 11), "220 ready\r\n") << node;
    asio::write(s, asio::buffer(std::string("QUIT\r\n")));
    char bye[10];
    asio::read(s, asio::buffer(bye));
    EXPECT_EQ(std::string(bye, 10), "221 QUIT\r\n") << node;
  }
  server.join();

  // The connection opens on first use, so a dead server shows as a closed
  // stream right after the SOCKS reply, and in the log.
  Use("SS dead");
  int rep = -1;
  // The SOCKS reply is not checked; the failure shows only on the first read, once the request is
  // sent.
  tcp::socket s = SocksConnect(io, origin_port_, &rep);
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  boost::system::error_code ec;
  char buf[64];
  s.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec) << "data arrived from a dead server";
  std::string line = "shadowsocks SS dead: connect 127.0.0.1: Connection refused";
  EXPECT_NE(WaitLog(line).find(line), std::string::npos);
}

TEST_F(PeersTest, Shadowsocks2022CarriesLargeTransfersAndUdp) {
  for (const char* node : {"SS 2022 aes-128", "SS 2022 aes-256"}) {
    Use(node);
    auto r = Curl("/big.bin");
    EXPECT_EQ(r.exit_code, 0) << node;
    EXPECT_EQ(Sha256(r.out), big_sha_) << node << ": " << r.out.size() << " bytes";
    std::string datagram(1200, '\0');
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 3);
    EXPECT_EQ(UdpRoundTrip(datagram), datagram) << node;
    // A second, short datagram after the first.
    EXPECT_EQ(UdpRoundTrip("again"), "again") << node;
  }
}

TEST_F(PeersTest, Shadowsocks2022RefusesWrongKeyTamperedAndReplayedStreams) {
  // The server cannot read the header and closes its side without a word.
  Use("SS 2022 wrong key");
  auto r = Curl("/big.bin", 3);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty());
  std::string line = "shadowsocks SS 2022 wrong key: server closed without answering";
  EXPECT_NE(WaitLog(line).find(line), std::string::npos);

  // A flipped bit in the second chunk: only the authenticated first chunk
  // arrives, then the connection closes.
  Use("SS 2022 tamper");
  r = Curl("/big.bin");
  EXPECT_NE(r.exit_code, 0);
  // The answer must be a strict prefix of the file on disk.
  std::string big = ReadFile(dir_ / "www" / "big.bin");
  EXPECT_LT(r.out.size(), big.size());
  EXPECT_TRUE(big.compare(0, r.out.size(), r.out) == 0) << "corrupt bytes were passed on";
  line = "shadowsocks SS 2022 tamper: data from the server failed authentication";
  EXPECT_NE(WaitLog(line).find(line), std::string::npos);

  // The second connection receives a recording of the first one's answer.
  Use("SS 2022 replay");
  // The first fetch succeeds; the server in this mode answers the second with a recording of it.
  r = Curl("/small.txt");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a small answer\n");
  r = Curl("/small.txt", 3);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty()) << r.out;
  line = "shadowsocks SS 2022 replay: data from the server failed authentication";
  EXPECT_NE(WaitLog(line).find(line), std::string::npos);

  // A correct answer whose salt was already used is a replay too.
  Use("SS 2022 same salt");
  EXPECT_EQ(Curl("/small.txt").out, "a small answer\n");
  r = Curl("/small.txt", 3);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty()) << r.out;
  line =
      "shadowsocks SS 2022 same salt: data from the server failed authentication (the "
      "server's salt was seen before (replay))";
  EXPECT_NE(WaitLog(line).find(line), std::string::npos);

  // The untouched 2022 node still works after the failures above.
  Use("SS 2022 aes-256");
  EXPECT_EQ(Curl("/small.txt").out, "a small answer\n");
}

TEST_F(PeersTest, DelayTestsMeasureThroughShadowsocksAndTrojan) {
  // The target URL and the node names are percent-encoded for the controller path and query.
  std::string query = "/delay?timeout=3000&url=http%3A%2F%2F127.0.0.1%3A" +
                      std::to_string(origin_port_) + "%2Fsmall.txt";
  for (const char* node :
       {"SS%20aes-256-gcm", "SS%20xchacha20-ietf-poly1305", "SS%202022%20aes-128", "Trojan"}) {
    std::string answer = Get(std::string("/proxies/") + node + query);
    EXPECT_NE(answer.find(R"({"delay":)"), std::string::npos) << node << ": " << answer;
    // The last three characters are the status appended by Get's -w.
    EXPECT_EQ(answer.substr(answer.size() - 3), "200") << node << ": " << answer;
  }
  std::string dead = Get("/proxies/SS%20dead" + query);
  EXPECT_EQ(dead.find(R"({"delay":)"), std::string::npos) << dead;
  EXPECT_NE(dead.substr(dead.size() - 3), "200") << dead;
}

TEST_F(PeersTest, UrlTestGroupPicksTheLiveNode) {
  // "SS dead" comes first but its server is down.
  EXPECT_TRUE(WaitNow("Auto", "SS chacha20-ietf-poly1305")) << Get("/proxies/Auto");
  Use("Auto");
  auto r = Curl("/big.bin");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Sha256(r.out), big_sha_);
}

TEST_F(PeersTest, FallbackGroupMovesToTheNextWhenTheFirstDies) {
  // The doomed server belongs to this test; stopping it makes the group move to Trojan.
  Child doomed = StartDoomed();
  Use("Fallback");
  EXPECT_TRUE(WaitNow("Fallback", "SS doomed")) << Get("/proxies/Fallback");
  EXPECT_EQ(Curl("/small.txt").out, "a small answer\n");
  doomed.Stop();
  EXPECT_TRUE(WaitNow("Fallback", "Trojan")) << Get("/proxies/Fallback");
  EXPECT_EQ(Curl("/small.txt").out, "a small answer\n");
}

TEST(PeersConfig, UnsupportedCipherOrPluginIsAConfigurationErrorNamingTheNode) {
  // A fixture-free test: the core runs with -t only, so no servers are needed.
  fs::path dir = fs::temp_directory_path() / ("clash-peers-cfg-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string entry, message;
  };
  // Each entry completes the same node "Tokyo 1"; its message must appear in the core's -t output.
  const Case cases[] = {
      {"cipher: 2022-blake3-chacha20-poly1305, password: p",
       R"(proxy "Tokyo 1": cipher "2022-blake3-chacha20-poly1305" is not supported)"},
      // The 2022 editions take a base64 key of the cipher's exact length.
      {"cipher: 2022-blake3-aes-128-gcm, password: \"right horse\"",
       R"(proxy "Tokyo 1": password: must be the base64 of a 16-byte key)"},
      {"cipher: 2022-blake3-aes-256-gcm, password: AAECAwQFBgcICQoLDA0ODw==",
       R"(proxy "Tokyo 1": password: must be the base64 of a 32-byte key)"},
      {"cipher: rc4-md5, password: p", R"(proxy "Tokyo 1": cipher "rc4-md5" is not supported)"},
      {"cipher: aes-128-gcm, password: p, plugin: obfs", R"(proxy "Tokyo 1": plugin)"},
      {"cipher: aes-128-gcm", R"(proxy "Tokyo 1": password)"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "p.yaml") << "proxies:\n  - {name: Tokyo 1, type: ss, server: 127.0.0.1, "
                                     "port: 1, "
                                  << c.entry << "}\n";
    Child t({kClash, "-d", dir.string(), "-f", (dir / "p.yaml").string(), "-t"}, dir / "t.out");
    // Exit code 1 is main's answer to a configuration error in test mode.
    EXPECT_EQ(t.Wait(), 1) << c.entry;
    EXPECT_NE(ReadFile(dir / "t.out").find(c.message), std::string::npos)
        << ReadFile(dir / "t.out");
  }
  fs::remove_all(dir);
}

}  // namespace
