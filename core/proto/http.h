// HTTP/1.x proxy messages as pure functions over bytes: request and response
// heads, proxy targets, and the framing of message bodies, so a proxy can
// forward one message at a time on a kept-alive connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proto/socks.h"  // ParseStatus

namespace core::proto::http {

// Heads larger than this are refused.
constexpr std::size_t kMaxHeadSize = 64 * 1024;

struct Header {
  std::string name, value;
};
using Headers = std::vector<Header>;

// The value of the first header with this name (any case).
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);
// True when a comma-separated header holds this token (any case).
bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token);

struct RequestHead {
  std::string method, target, version;  // version like "HTTP/1.1"
  Headers headers;
  std::size_t consumed = 0;  // bytes of the head, final CRLF included
};
ParseStatus ParseRequestHead(std::string_view in, RequestHead& out);

struct ResponseHead {
  std::string version;
  int status = 0;
  std::string reason;
  Headers headers;
  std::size_t consumed = 0;
};
ParseStatus ParseResponseHead(std::string_view in, ResponseHead& out);

// "host:port", "[v6]:port" or "host" (then default_port).
std::optional<SocksAddr> ParseAuthority(std::string_view authority, uint16_t default_port);

// An absolute-form target "http://host[:port]/path?query".
struct AbsoluteTarget {
  SocksAddr addr;
  std::string path;  // origin form, "/" when empty
};
std::optional<AbsoluteTarget> ParseAbsoluteTarget(std::string_view target);

// The head to send to the origin: origin-form target, proxy-only headers
// (Proxy-Connection, Proxy-Authorization, Keep-Alive) dropped.
std::string EncodeOriginRequest(const RequestHead& head, std::string_view path);

// Whether the connection stays open after this exchange.
bool KeepAlive(std::string_view version, const Headers& headers);

// A short response with the given status and text body; the connection closes.
std::string EncodeSimpleResponse(int status, std::string_view reason, std::string_view body = "");

// Base64 of the text, as Basic authentication uses it.
std::string Base64(std::string_view in);

// Tells where a message body ends. Feed it the bytes after the head; it says
// how many of them belong to the body.
class BodyFramer {
 public:
  static BodyFramer None();
  static BodyFramer Length(uint64_t n);
  static BodyFramer Chunked();
  static BodyFramer UntilClose();
  // The framing of a request body; nullopt for a malformed length.
  static std::optional<BodyFramer> ForRequest(const Headers& headers);
  // The framing of a response body to a request with this method.
  static std::optional<BodyFramer> ForResponse(const ResponseHead& head,
                                               std::string_view request_method);

  // Consumes a prefix of `in` that belongs to the body and returns its size.
  std::size_t Feed(std::string_view in);
  bool done() const { return state_ == State::kDone; }
  bool bad() const { return state_ == State::kBad; }
  bool until_close() const { return state_ == State::kUntilClose; }

 private:
  enum class State {
    kLength,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailer,
    kUntilClose,
    kDone,
    kBad
  };
  explicit BodyFramer(State s, uint64_t n = 0) : state_(s), remaining_(n) {}
  bool EndChunkSizeLine();

  State state_;
  uint64_t remaining_ = 0;
  std::string line_;  // the partial chunk-size or trailer line
};

}  // namespace core::proto::http
