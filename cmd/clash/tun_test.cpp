// The core's virtual interface end to end, in two network namespaces joined
// by a veth pair: the client namespace runs the core with its TUN device,
// the server namespace runs ss-server, an HTTP origin and a UDP echo on
// addresses (203.0.113.10 and .20, 2001:db8::10) that only the default route
// reaches, so the TUN routes win. Needs root and /dev/net/tun.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "cmd/clash/test_support.h"

namespace {

using namespace clash_test;
using Json = nlohmann::json;

// The core binary's path, supplied at build time.
const std::string kClash = VUSK_CLASH_BINARY;

// Debian's interpreter starts in a tenth of the time of a version manager's shim.
std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }
// Bearer token both for the core's controller (-secret) and for Api's Authorization header.
const std::string kSecret = "tun-test-secret";
const std::string kTunObject = R"({"tun": {"enable": true, "stack": "gvisor", "auto-route": true,
  "auto-detect-interface": true, "endpoint-independent-nat": true,
  "inet4-route-address": ["1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                          "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"],
  "inet6-route-address": ["::/1", "8000::/1"], "dns-hijack": ["any:53"], "device": "utun3"}})";

struct Output {
  // -1 when spawning failed or the program ended by signal.
  int status = -1;
  std::string text;
};

// Runs a program to its end (argument vector, no shell) and returns its output.
Output Exec(const std::vector<std::string>& argv) {
  // The pid separates concurrent test processes, and n separates runs within one.
  static int n = 0;
  fs::path out = fs::temp_directory_path() /
                 ("vusk-tun-run-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  Child c(argv, out);
  Output o;
  o.status = c.pid > 0 ? c.Wait() : -1;
  o.text = ReadFile(out);
  fs::remove(out);
  return o;
}

// A UDP echo that logs each sender, and a DNS client for UDP and TCP.
const char* kUdpEcho = R"(
import socket, sys, threading
def serve(family, addr):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 7777))
    while True:
        data, peer = s.recvfrom(65535)
        print("from", peer[0], flush=True)
        s.sendto(data, peer)
# One socket per address, so that answers leave from the address asked.
threading.Thread(target=serve, args=(socket.AF_INET6, "2001:db8::10"), daemon=True).start()
threading.Thread(target=serve, args=(socket.AF_INET, "203.0.113.20"), daemon=True).start()
serve(socket.AF_INET, "203.0.113.10")
)";

// Uses a connected socket with a 3 s timeout. A timeout raises, so the captured output is the
// traceback instead of the payload.
const char* kUdpSend = R"(
import socket, sys
host, port, data = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((host, port))
s.send(data)
print(s.recv(65535).decode())
)";

// Builds one A query with ID 0x1234 and the recursion-desired flag, for example "web.test" as
// \x03web\x04test\x00. Over TCP the query and answer carry a 2-byte length prefix. It prints the
// answer count and the last four bytes as a dotted quad.
const char* kDnsQuery = R"(
import socket, struct, sys
server, name, proto = sys.argv[1], sys.argv[2], sys.argv[3]
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
q += struct.pack(">HH", 1, 1)
if proto == "udp":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
    s.sendto(q, (server, 53)); a = s.recv(65535)
else:
    s = socket.create_connection((server, 53), timeout=3)
    s.sendall(struct.pack(">H", len(q)) + q)
    n = struct.unpack(">H", s.recv(2))[0]; a = b""
    while len(a) < n: a += s.recv(n - len(a))
ident, flags, qd, an = struct.unpack(">HHHH", a[:8])
assert ident == 0x1234, "wrong id"
print("answers", an, ".".join(str(b) for b in a[-4:]) if an else "")
)";

class TunTest : public ::testing::Test {
 protected:
  // Without root or /dev/net/tun it returns at once, and SetUp then skips every test.
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !fs::exists("/dev/net/tun")) return;
    const std::string id = std::to_string(getpid());
    client_ns_ = "vusk-tun-c" + id;
    server_ns_ = "vusk-tun-s" + id;
    dir_ = fs::temp_directory_path() / ("vusk-tun-" + id);
    fs::create_directories(dir_ / "www");
    std::mt19937 rng(11);
    // 16 << 20 = 16,777,216 bytes from a fixed seed, so the file and big_sha_ are the same on
    // every run.
    std::string big(16 << 20, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    std::ofstream(dir_ / "www" / "big.bin", std::ios::binary) << big;
    big_sha_ = Sha256(big);
    std::ofstream(dir_ / "echo.py") << kUdpEcho;
    std::ofstream(dir_ / "udp.py") << kUdpSend;
    std::ofstream(dir_ / "dns.py") << kDnsQuery;
    // The profile starts without tun. Most tests switch it on through the controller.
    WriteProfile(false);

    const std::string a = "vtc" + id, b = "vts" + id;
    // Two namespaces joined by a veth with IPv4 and IPv6 addresses. nodad makes the IPv6 addresses
    // usable at once. The test addresses sit on the server's loopback, so the client reaches them
    // only by its default routes.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "netns", "add", client_ns_},
        {"ip", "netns", "add", server_ns_},
        {"ip", "link", "add", a, "netns", client_ns_, "type", "veth", "peer", "name", b, "netns",
         server_ns_},
        {"ip", "-n", client_ns_, "link", "set", "lo", "up"},
        {"ip", "-n", server_ns_, "link", "set", "lo", "up"},
        {"ip", "-n", client_ns_, "addr", "add", "10.231.0.1/24", "dev", a},
        {"ip", "-n", server_ns_, "addr", "add", "10.231.0.2/24", "dev", b},
        {"ip", "-n", client_ns_, "addr", "add", "fd00:231::1/64", "dev", a, "nodad"},
        {"ip", "-n", server_ns_, "addr", "add", "fd00:231::2/64", "dev", b, "nodad"},
        {"ip", "-n", client_ns_, "link", "set", a, "up"},
        {"ip", "-n", server_ns_, "link", "set", b, "up"},
        {"ip", "-n", server_ns_, "addr", "add", "203.0.113.10/32", "dev", "lo"},
        {"ip", "-n", server_ns_, "addr", "add", "203.0.113.20/32", "dev", "lo"},
        {"ip", "-n", server_ns_, "addr", "add", "2001:db8::10/128", "dev", "lo"},
        {"ip", "-n", client_ns_, "route", "add", "default", "via", "10.231.0.2"},
        {"ip", "-n", client_ns_, "-6", "route", "add", "default", "via", "fd00:231::2"},
    };
    for (const auto& cmd : setup) {
      auto r = Exec(cmd);
      if (r.status != 0) {
        // The recorded message and output make SetUp fail every test.
        setup_error_ = cmd[3] + ": " + r.text;
        return;
      }
    }
    // Method, password and UDP relay (-u) match the "ss" proxy in WriteProfile.
    servers_.emplace_back(InServer({"ss-server", "-s", "10.231.0.2", "-p", "8388", "-k", "tun pass",
                                    "-m", "aes-128-gcm", "-u"}),
                          dir_ / "ss.log");
    // Bound to :: so one dual-stack socket serves both families. IPv4 peers are logged as ::ffff:
    // mapped addresses, which the tests expect. -u keeps the log unbuffered.
    servers_.emplace_back(InServer({Python(), "-u", "-m", "http.server", "8080", "--bind",
                                    "::", "--directory", (dir_ / "www").string()}),
                          dir_ / "http.log");
    servers_.emplace_back(InServer({Python(), "-u", (dir_ / "echo.py").string()}),
                          dir_ / "echo.log");
    servers_.emplace_back(
        InServer({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                  "--bind-interfaces", "--pid-file=", "--listen-address=10.231.0.2", "--port=53",
                  "--address=/files.test/203.0.113.20"}),
        dir_ / "dnsmasq.log");
    // Programs in the client namespace ask an outside address that only the
    // core's dns-hijack answers.
    fs::create_directories(NetnsEtc());
    std::ofstream(NetnsEtc() / "resolv.conf") << "nameserver 203.0.113.53\n";
    // Taken before any core runs, as the state every switch-off and exit must restore.
    baseline_routes_ = Routes();
    // Checked over the veth address, before any core exists.
    ready_ = WaitFor([] { return Curl("http://10.231.0.2:8080/").status == 0; });
    if (!ready_) setup_error_ = "the HTTP origin did not start";
  }

  // Each step is guarded so teardown also works after SetUpTestSuite returned early.
  static void TearDownTestSuite() {
    StopCore(SIGTERM);
    for (auto& s : servers_) s.Stop();
    servers_.clear();
    if (!client_ns_.empty()) Exec({"ip", "netns", "del", client_ns_});
    if (!server_ns_.empty()) Exec({"ip", "netns", "del", server_ns_});
    if (!dir_.empty()) fs::remove_all(dir_);
    if (!client_ns_.empty()) fs::remove_all(NetnsEtc());
  }

  // What `ip netns exec` mounts over /etc for the client namespace.
  static fs::path NetnsEtc() { return fs::path("/etc/netns") / client_ns_; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    ASSERT_TRUE(ready_);
  }

  // Every test ends with no core running, so each starts from the baseline.
  void TearDown() override { StopCore(SIGTERM); }

  static std::vector<std::string> InServer(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", server_ns_});
    return argv;
  }
  static std::vector<std::string> InClient(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", client_ns_});
    return argv;
  }

  // Up to 100 tries 50 ms apart, about 5 s.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The profile: everything through "ss", except files.test and 203.0.113.20
  // DIRECT; DNS with fake-ip, asking dnsmasq in the server namespace.
  static void WriteProfile(bool with_tun) {
    // With with_tun, the tun object is written as JSON, which YAML accepts as a flow mapping.
    Json tun = Json::parse(kTunObject)["tun"];
    std::ofstream(dir_ / "config.yaml")
        << "mixed-port: 0\nmode: rule\nlog-level: info\n"
        << "hosts:\n  web.test: 203.0.113.10\n"
        << "proxies:\n  - {name: ss, type: ss, server: 10.231.0.2, port: 8388, "
           "cipher: aes-128-gcm, password: \"tun pass\", udp: true}\n"
        << "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.0/16, "
           "nameserver: [10.231.0.2]}\n"
        << "rules:\n  - DOMAIN-SUFFIX,files.test,DIRECT\n  - IP-CIDR,203.0.113.20/32,DIRECT\n"
           "  - MATCH,ss\n"
        << (with_tun ? "tun: " + tun.dump() + "\n" : "");
  }

  static void StartCore() {
    // Stopping first means a test can call this repeatedly.
    StopCore(SIGTERM);
    core_ = Child(InClient({kClash, "-d", dir_.string(), "-f", (dir_ / "config.yaml").string(),
                            "-ext-ctl", "127.0.0.1:9090", "-secret", kSecret}),
                  dir_ / "core.log");
    ASSERT_TRUE(WaitFor([] { return Api("GET", "/").status == 0; })) << CoreLog();
  }

  // The signal is a parameter so a test can end the core with SIGKILL, which it cannot intercept.
  static void StopCore(int sig) {
    if (core_.pid <= 0) return;
    kill(core_.pid, sig);
    core_.Wait();
  }

  static std::string CoreLog() { return ReadFile(dir_ / "core.log"); }

  static Output Curl(const std::string& url, std::vector<std::string> extra = {}) {
    // --noproxy "*" keeps proxy environment variables out. --max-time bounds each transfer at 10
    // s.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "--noproxy", "*"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return Exec(InClient(argv));
  }

  static Output Api(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    // -w appends a newline and the HTTP status after the body: "{...}\n200" splits at the last
    // newline into the body and "200".
    std::vector<std::string> extra{"-X", method, "-H", "Authorization: Bearer " + kSecret,
                                   "-o", "-",    "-w", "\n%{http_code}"};
    if (!body.empty()) extra.insert(extra.end(), {"-d", body});
    return Curl("http://127.0.0.1:9090" + path, extra);
  }

  static bool TunEnabled() {
    auto r = Api("GET", "/configs");
    auto body = r.text.substr(0, r.text.rfind('\n'));
    // Throws a parse error if the controller did not answer with JSON.
    return Json::parse(body)["tun"]["enable"].get<bool>();
  }

  static std::string Patch(const std::string& body) {
    auto r = Api("PATCH", "/configs", body);
    return r.text.substr(r.text.rfind('\n') + 1);  // the status code
  }

  // Every route of the client namespace, both families (but the veth's
  // link-local address, which the kernel adds in its own time).
  static std::string Routes() {
    // Both families from every table, so routes the core puts in other tables also count.
    std::istringstream all(
        Exec({"ip", "-n", client_ns_, "route", "show", "table", "all"}).text +
        Exec({"ip", "-n", client_ns_, "-6", "route", "show", "table", "all"}).text);
    std::string out, line;
    while (std::getline(all, line)) {
      // Lines containing "local fe80:" are dropped.
      if (line.find("local fe80:") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  static bool DevicePresent() {
    return Exec({"ip", "-n", client_ns_, "link", "show", "utun3"}).status == 0;
  }

  // The HTTP origin's log line for a request path (it names the peer first).
  static std::string OriginPeerOf(const std::string& path) {
    std::string log = ReadFile(dir_ / "http.log");
    auto at = log.find("GET " + path + " ");
    if (at == std::string::npos) return "";
    auto start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find(' ', start) - start);
  }

  // Shared by all tests of the suite, set once in SetUpTestSuite.
  static inline std::string client_ns_, server_ns_, setup_error_, big_sha_, baseline_routes_;
  static inline fs::path dir_;
  static inline std::vector<Child> servers_;
  static inline Child core_;
  static inline bool ready_ = false;
};

TEST_F(TunTest, TcpAndUdpGoThroughTheProxyAndDirectRulesDoNotLoop) {
  StartCore();
  EXPECT_FALSE(TunEnabled());
  ASSERT_EQ(Patch(kTunObject), "204") << CoreLog();
  ASSERT_TRUE(TunEnabled()) << CoreLog();
  ASSERT_TRUE(DevicePresent());
  std::string routes = Exec({"ip", "-n", client_ns_, "route", "show", "dev", "utun3"}).text;
  for (const char* r : {"1.0.0.0/8", "8.0.0.0/5", "128.0.0.0/1"})
    EXPECT_NE(routes.find(r), std::string::npos) << routes;

  // A large download by IP, through ss: intact, and the origin sees ss-server.
  fs::path got = dir_ / "got.bin";
  auto r = Curl("http://203.0.113.10:8080/big.bin?via=ss", {"-o", got.string()});
  ASSERT_EQ(r.status, 0) << r.text << CoreLog();
  EXPECT_EQ(Sha256(ReadFile(got)), big_sha_);
  EXPECT_EQ(OriginPeerOf("/big.bin?via=ss"), "::ffff:203.0.113.10");

  // IPv6 through the device as well.
  r = Curl("http://[2001:db8::10]:8080/big.bin?via=ss6", {"-o", got.string()});
  ASSERT_EQ(r.status, 0) << r.text << CoreLog();
  EXPECT_EQ(Sha256(ReadFile(got)), big_sha_);
  EXPECT_EQ(OriginPeerOf("/big.bin?via=ss6"), "2001:db8::10");

  // A DIRECT destination leaves by the uplink (bound, so no loop into the device).
  r = Curl("http://203.0.113.20:8080/big.bin?via=direct", {"-o", got.string()});
  ASSERT_EQ(r.status, 0) << r.text << CoreLog();
  EXPECT_EQ(Sha256(ReadFile(got)), big_sha_);
  // A DIRECT flow is dialled by the core over the veth, so the source is the client's 10.231.0.1.
  EXPECT_EQ(OriginPeerOf("/big.bin?via=direct"), "::ffff:10.231.0.1");

  // UDP: through ss the echo sees ss-server; DIRECT it sees the client.
  std::string echo_log_before = ReadFile(dir_ / "echo.log");
  r = Exec(InClient({Python(), (dir_ / "udp.py").string(), "203.0.113.10", "7777", "via-ss"}));
  EXPECT_EQ(r.text, "via-ss\n") << CoreLog();
  r = Exec(InClient({Python(), (dir_ / "udp.py").string(), "203.0.113.20", "7777", "direct"}));
  EXPECT_EQ(r.text, "direct\n") << CoreLog();
  std::string echo_log = ReadFile(dir_ / "echo.log").substr(echo_log_before.size());
  // The order follows the two sends: through ss first, then DIRECT.
  EXPECT_EQ(echo_log, "from 203.0.113.10\nfrom 10.231.0.1\n");
}

TEST_F(TunTest, DnsToAnyOutsideAddressIsAnsweredByTheCore) {
  StartCore();
  ASSERT_EQ(Patch(kTunObject), "204");
  ASSERT_TRUE(TunEnabled()) << CoreLog();
  for (const char* proto : {"udp", "tcp"}) {
    auto r =
        Exec(InClient({Python(), (dir_ / "dns.py").string(), "203.0.113.53", "web.test", proto}));
    EXPECT_EQ(r.text, "answers 1 203.0.113.10\n") << proto << CoreLog();
  }
}

TEST_F(TunTest, NamesAnsweredByTheCoreAreRoutedByName) {
  StartCore();
  ASSERT_EQ(Patch(kTunObject), "204");
  ASSERT_TRUE(TunEnabled()) << CoreLog();
  // "web.test" comes from the profile's hosts: its real address, through ss.
  auto r = Curl("http://web.test:8080/big.bin?name=hosts", {"-o", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.text << CoreLog();
  EXPECT_EQ(OriginPeerOf("/big.bin?name=hosts"), "::ffff:203.0.113.10");

  // "files.test" gets a fake address; the flow to it matches the DOMAIN rule
  // and DIRECT dials the real address from the upstream server.
  r = Exec(InClient({Python(), "-c", "import socket; print(socket.gethostbyname('files.test'))"}));
  EXPECT_EQ(r.text.rfind("198.18.", 0), 0u) << r.text;
  r = Curl("http://files.test:8080/big.bin?name=fake", {"-o", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.text << CoreLog();
  EXPECT_EQ(OriginPeerOf("/big.bin?name=fake"), "::ffff:10.231.0.1");
  EXPECT_NE(CoreLog().find("files.test:8080 match DomainSuffix(files.test) using DIRECT"),
            std::string::npos)
      << CoreLog();
}

TEST_F(TunTest, SwitchingOffRemovesEverythingAndEnablingTwiceIsOnce) {
  StartCore();
  ASSERT_EQ(Patch(kTunObject), "204");
  ASSERT_TRUE(TunEnabled()) << CoreLog();
  std::string routes_on = Routes();
  // The -o one-line output includes the interface index, so equal text means the device was not
  // recreated.
  auto index = Exec({"ip", "-n", client_ns_, "-o", "link", "show", "utun3"}).text;
  ASSERT_EQ(Patch(kTunObject), "204");
  EXPECT_TRUE(TunEnabled());
  EXPECT_EQ(Routes(), routes_on);
  EXPECT_EQ(Exec({"ip", "-n", client_ns_, "-o", "link", "show", "utun3"}).text, index)
      << "the device was made anew";

  ASSERT_EQ(Patch(R"({"tun": {"enable": false}})"), "204");
  EXPECT_FALSE(TunEnabled());
  EXPECT_FALSE(DevicePresent());
  EXPECT_EQ(Routes(), baseline_routes_);
  auto r = Curl("http://203.0.113.10:8080/big.bin?off=1", {"-o", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.text;
  // With tun off the default route carries the flow, so the origin sees the client's veth address.
  EXPECT_EQ(OriginPeerOf("/big.bin?off=1"), "::ffff:10.231.0.1");

  // And on again, with another device name.
  Json other = Json::parse(kTunObject);
  other["tun"]["device"] = "utun4";
  ASSERT_EQ(Patch(other.dump()), "204");
  EXPECT_TRUE(TunEnabled()) << CoreLog();
  EXPECT_EQ(Exec({"ip", "-n", client_ns_, "link", "show", "utun4"}).status, 0);
  // Switching to utun4 must remove utun3.
  EXPECT_FALSE(DevicePresent());
  ASSERT_EQ(Patch(R"({"tun": {"enable": false}})"), "204");
  EXPECT_EQ(Routes(), baseline_routes_);
}

TEST_F(TunTest, SwitchingOffEndsTheFlowsItCarries) {
  StartCore();
  ASSERT_EQ(Patch(kTunObject), "204");
  ASSERT_TRUE(TunEnabled()) << CoreLog();
  // A slow download that would take minutes.
  Child slow(InClient({"curl", "-sS", "--max-time", "30", "--limit-rate", "100K", "-o", "/dev/null",
                       "http://203.0.113.10:8080/big.bin?slow=1"}),
             dir_ / "slow.log");
  // Waits until the origin has logged the request, so the flow runs through the device before tun
  // is switched off.
  ASSERT_TRUE(WaitFor([] { return !OriginPeerOf("/big.bin?slow=1").empty(); }));
  ASSERT_EQ(Patch(R"({"tun": {"enable": false}})"), "204");
  // curl learns of the end (56: connection reset), not of its own time limit (28).
  EXPECT_EQ(slow.Wait(), 56) << ReadFile(dir_ / "slow.log");
}

TEST_F(TunTest, ADeviceThatCannotComeUpReadsBackFalse) {
  // The name belongs to an interface that is not a TUN device: never taken over.
  ASSERT_EQ(Exec({"ip", "-n", client_ns_, "link", "add", "utun3", "type", "veth", "peer", "name",
                  "utun3p"})
                .status,
            0);
  StartCore();
  EXPECT_EQ(Patch(kTunObject), "204");
  EXPECT_FALSE(TunEnabled());
  EXPECT_EQ(Routes().find("dev utun3"), std::string::npos);
  Exec({"ip", "-n", client_ns_, "link", "del", "utun3"});
  // Once the veth is deleted, the routes must match the baseline, showing the core added none.
  EXPECT_EQ(Routes(), baseline_routes_);
}

TEST_F(TunTest, TheCoreLeavesNoDeviceOrRouteBehindWhenItEnds) {
  // Tun is on from startup here, so enabling through the profile is also covered.
  WriteProfile(true);
  for (int sig : {SIGTERM, SIGKILL}) {
    StartCore();
    ASSERT_TRUE(WaitFor([] { return TunEnabled(); })) << CoreLog();
    EXPECT_TRUE(DevicePresent());
    // SIGKILL runs no cleanup in the core, so this case checks that the device and its routes
    // disappear with the process.
    StopCore(sig);
    EXPECT_FALSE(DevicePresent()) << "signal " << sig;
    EXPECT_EQ(Routes(), baseline_routes_) << "signal " << sig;
  }
  // Restores the profile for tests that run later.
  WriteProfile(false);
}

}  // namespace
