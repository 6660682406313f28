/*
 * Parses and builds HTTP/1.x proxy messages over byte buffers. SplitHead finds the blank line that
 * ends a head and splits it into a first line and name/value headers. ParseRequestHead and
 * ParseResponseHead then break that first line apart. A request target goes through
 * ParseAbsoluteTarget and ParseAuthority to become a SocksAddr and an origin-form path,
 * EncodeOriginRequest rebuilds the head for the origin, and KeepAlive decides whether the
 * connection is reused. ForRequest or ForResponse picks a BodyFramer from the parsed head, and the
 * caller feeds it the bytes after the head until it reports done, bad or until-close.
 */
#include "core/proto/http.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace core::proto::http {
namespace {

// ASCII case-insensitive compare. The sizes are checked first so std::equal never reads past b,
// and each char goes through unsigned char because std::tolower on a negative char is undefined.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs from both ends and any trailing carriage returns; an all-blank input
// becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// True only for a non-empty run of letters, digits and the listed punctuation, so an empty header
// name or one holding a space is rejected.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Splits the head into its first line and header lines. kNeedMore until the
// empty line arrives.
ParseStatus SplitHead(std::string_view in, std::string_view& first, Headers& headers,
                      std::size_t& consumed) {
  // The whole input is rescanned on every call and nothing is kept between calls, so the caller
  // appends bytes and retries after kNeedMore.
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // With no blank line yet, holding more than kMaxHeadSize bytes is already a failure, so a head
    // never grows past the limit.
    return in.size() > kMaxHeadSize ? ParseStatus::kBad : ParseStatus::kNeedMore;
  }
  // The limit includes the final blank line, so a terminator ending at byte 65537 fails even
  // though it was found.
  if (end + 4 > kMaxHeadSize) return ParseStatus::kBad;
  consumed = end + 4;
  // The head keeps the CRLF that ends its last line, so every line, the first included, ends in a
  // CRLF that find locates, and eol is never npos here.
  std::string_view head = in.substr(0, end + 2);
  std::size_t eol = head.find("\r\n");
  first = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  // Cleared so a reused head struct does not keep headers from an earlier message.
  headers.clear();
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // A line without a colon or with a bad name fails the whole head. Values are trimmed, and
    // repeated names are kept in order as separate entries.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
      return ParseStatus::kBad;
    headers.push_back(
        {std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
  }
  return ParseStatus::kOk;
}

bool ValidVersion(std::string_view v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

// The whole string must be decimal digits with no sign or suffix, and the value must be in
// 1..65535, so "80x", "0" and "99999" give nullopt.
std::optional<uint16_t> ParsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Every header with this name is searched, each comma-separated element trimmed and compared in
// any case: "keep-alive, Close" holds the token "close".
bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& h : headers) {
    if (!IEquals(h.name, name)) continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      // With no comma left, substr(0, npos) is the rest of the value, so the last element is
      // checked before the break.
      if (IEquals(Trim(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

ParseStatus ParseRequestHead(std::string_view in, RequestHead& out) {
  std::string_view first;
  ParseStatus st = SplitHead(in, first, out.headers, out.consumed);
  if (st != ParseStatus::kOk) return st;
  // The method ends at the first space and the version starts after the last one, so the target is
  // everything between; "GET /" has one space, sp1 == sp2, and fails.
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return ParseStatus::kBad;
  out.method.assign(first.substr(0, sp1));
  out.target.assign(first.substr(sp1 + 1, sp2 - sp1 - 1));
  out.version.assign(first.substr(sp2 + 1));
  if (!IsToken(out.method) || out.target.empty() || !ValidVersion(out.version)) {
    return ParseStatus::kBad;
  }
  return ParseStatus::kOk;
}

ParseStatus ParseResponseHead(std::string_view in, ResponseHead& out) {
  std::string_view first;
  ParseStatus st = SplitHead(in, first, out.headers, out.consumed);
  if (st != ParseStatus::kOk) return st;
  std::size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return ParseStatus::kBad;
  out.version.assign(first.substr(0, sp1));
  std::string_view rest = first.substr(sp1 + 1);
  std::string_view code = rest.substr(0, rest.find(' '));
  int status = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The code must be exactly three characters that parse wholly as an int of at least 100, so "20"
  // fails, and so does "-12" on the lower bound.
  if (!ValidVersion(out.version) || ec != std::errc() || p != code.data() + code.size() ||
      code.size() != 3 || status < 100) {
    return ParseStatus::kBad;
  }
  out.status = status;
  // The reason starts four bytes into rest, after the code and its space: "200 OK" gives "OK", and
  // a bare "200" gives an empty reason.
  out.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
  return ParseStatus::kOk;
}

std::optional<SocksAddr> ParseAuthority(std::string_view authority, uint16_t default_port) {
  SocksAddr addr;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host runs to the first ']', and only ':' and a port may follow it.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':') != colon) return std::nullopt;  // a bare IPv6 needs brackets
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  // An empty host, as in ":80" or "[]", is refused, as is one holding a space, slash, '@' or
  // backslash.
  if (host.empty() || host.find_first_of(" /@\\") != std::string_view::npos) return std::nullopt;
  addr.host.assign(host);
  boost::system::error_code ec;
  boost::asio::ip::make_address(addr.host, ec);
  addr.is_domain = static_cast<bool>(ec);
  // An empty port covers both a missing colon and a trailing one, so "host:" also gets
  // default_port.
  if (port.empty()) {
    addr.port = default_port;
  } else {
    auto p = ParsePort(port);
    if (!p) return std::nullopt;
    addr.port = *p;
  }
  return addr;
}

std::optional<AbsoluteTarget> ParseAbsoluteTarget(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !IEquals(target.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  target.remove_prefix(kScheme.size());
  std::size_t slash = target.find_first_of("/?");
  std::string_view authority = target.substr(0, slash);
  // Credentials in the URL are not for the proxy; drop them.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  auto addr = ParseAuthority(authority, 80);
  if (!addr) return std::nullopt;
  AbsoluteTarget out{*addr,
                     slash == std::string_view::npos ? "/" : std::string(target.substr(slash))};
  if (out.path.front() == '?') out.path.insert(out.path.begin(), '/');
  return out;
}

std::string EncodeOriginRequest(const RequestHead& head, std::string_view path) {
  // The request line keeps the client's method and version but uses the origin-form path. Headers
  // keep their order and case, and no body is added.
  std::string out = head.method + " " + std::string(path) + " " + head.version + "\r\n";
  for (const auto& h : head.headers) {
    if (IEquals(h.name, "Proxy-Connection") || IEquals(h.name, "Proxy-Authorization") ||
        IEquals(h.name, "Keep-Alive")) {
      continue;
    }
    out += h.name + ": " + h.value + "\r\n";
  }
  out += "\r\n";
  return out;
}

// A close token in either header always wins. HTTP/1.0 stays open only with an explicit
// keep-alive, and any other version string defaults to open.
bool KeepAlive(std::string_view version, const Headers& headers) {
  if (HeaderHasToken(headers, "Connection", "close") ||
      HeaderHasToken(headers, "Proxy-Connection", "close")) {
    return false;
  }
  if (version == "HTTP/1.0") {
    return HeaderHasToken(headers, "Connection", "keep-alive") ||
           HeaderHasToken(headers, "Proxy-Connection", "keep-alive");
  }
  return true;
}

// Content-Length counts the body's bytes, so the peer can read the whole body before the
// connection closes.
std::string EncodeSimpleResponse(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Each full group of three bytes becomes four characters, taking six bits at a time from bit 18
// down to bit 0.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". For "ab"
  // the value is 0x616200, encoded as "YWI=".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

BodyFramer BodyFramer::None() { return BodyFramer(State::kDone); }
BodyFramer BodyFramer::Length(uint64_t n) {
  // A zero length starts done, so Feed takes nothing and the next message begins right after the
  // head.
  return BodyFramer(n ? State::kLength : State::kDone, n);
}
BodyFramer BodyFramer::Chunked() { return BodyFramer(State::kChunkSize); }
BodyFramer BodyFramer::UntilClose() { return BodyFramer(State::kUntilClose); }

namespace {
// nullopt: malformed; 0 with has=false: no Content-Length.
std::optional<std::optional<uint64_t>> ContentLength(const Headers& headers) {
  // Every Content-Length must parse wholly as an unsigned number and all of them must agree, so
  // "3" with "4" is malformed while repeats of one value pass. With no such header the inner
  // optional stays empty.
  std::optional<uint64_t> found;
  for (const auto& h : headers) {
    if (!IEquals(h.name, "Content-Length")) continue;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), v);
    if (ec != std::errc() || p != h.value.data() + h.value.size()) return std::nullopt;
    if (found && *found != v) return std::nullopt;
    found = v;
  }
  return found;
}
}  // namespace

std::optional<BodyFramer> BodyFramer::ForRequest(const Headers& headers) {
  // Transfer-Encoding takes precedence over Content-Length; a request encoding without chunked,
  // such as gzip alone, is malformed.
  if (FindHeader(headers, "Transfer-Encoding")) {
    if (!HeaderHasToken(headers, "Transfer-Encoding", "chunked")) return std::nullopt;
    return Chunked();
  }
  auto len = ContentLength(headers);
  if (!len) return std::nullopt;
  return *len ? Length(**len) : None();
}

std::optional<BodyFramer> BodyFramer::ForResponse(const ResponseHead& head,
                                                  std::string_view request_method) {
  // Responses to HEAD, and 1xx, 204 and 304 responses, carry no body whatever their headers say.
  // This check comes first, so a HEAD response with Content-Length 3 is already done.
  if (IEquals(request_method, "HEAD") || (head.status >= 100 && head.status < 200) ||
      head.status == 204 || head.status == 304) {
    return None();
  }
  // A 2xx answer to CONNECT turns the connection into a tunnel, so everything after the head
  // passes until close.
  if (IEquals(request_method, "CONNECT") && head.status / 100 == 2) return UntilClose();
  if (FindHeader(head.headers, "Transfer-Encoding")) {
    // Unlike a request, a response encoding without chunked is read until close instead of
    // refused; so is a response with no Content-Length.
    return HeaderHasToken(head.headers, "Transfer-Encoding", "chunked") ? Chunked() : UntilClose();
  }
  auto len = ContentLength(head.headers);
  if (!len) return std::nullopt;
  return *len ? Length(**len) : UntilClose();
}

bool BodyFramer::EndChunkSizeLine() {
  std::string_view line = line_;
  // "5;ext=1" keeps "5". The size is hexadecimal, so "1a" is 26, and "zz" fails the whole-string
  // check below.
  line = line.substr(0, line.find(';'));  // chunk extensions are ignored
  line = Trim(line);
  uint64_t size = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  line_.clear();
  if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return false;
  remaining_ = size;
  state_ = size ? State::kChunkData : State::kTrailer;
  return true;
}

// Returns how many leading bytes of in belong to the body; once done or bad it takes no more, so
// the rest is the next message. Chunk lines are built up a byte at a time in line_, so any split
// of the input gives the same result.
std::size_t BodyFramer::Feed(std::string_view in) {
  std::size_t used = 0;
  while (used < in.size()) {
    switch (state_) {
      case State::kDone:
      case State::kBad:
        return used;
      case State::kUntilClose:
        return in.size();
      case State::kLength:
      case State::kChunkData: {
        // The min is taken in 64 bits before the cast, so a remaining_ larger than size_t can hold
        // is never truncated.
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(remaining_, in.size() - used));
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          state_ = state_ == State::kLength ? State::kDone : State::kChunkDataEnd;
        }
        break;
      }
      case State::kChunkSize:
      case State::kChunkDataEnd:
      case State::kTrailer: {
        char c = in[used++];
        if (c != '\n') {
          line_ += c;
          // A line longer than 4096 bytes makes the framer bad instead of buffering without bound.
          if (line_.size() > 4096) state_ = State::kBad;
          break;
        }
        // Dropping the CR lets both CRLF and a bare LF end a line.
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (state_ == State::kChunkSize) {
          if (!EndChunkSizeLine()) state_ = State::kBad;
        } else if (state_ == State::kChunkDataEnd) {
          // After chunk data only an empty line is allowed: a chunk sized 1 but followed by "ab"
          // leaves "b" on that line and fails.
          state_ = line_.empty() ? State::kChunkSize : State::kBad;
        } else if (line_.empty()) {
          state_ = State::kDone;
        }
        line_.clear();
        break;
      }
    }
  }
  return used;
}

}  // namespace core::proto::http
