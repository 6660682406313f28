// DNS messages in wire format (RFC 1035): parsing with name decompression,
// building without it. Pure code over bytes; nothing here touches a socket.
//
// Record data of the types whose data holds names (CNAME, NS, PTR, MX, SOA,
// SRV) is kept with those names expanded, so a parsed record can be written
// into another message as it is. Other types keep their data as received
// (RFC 3597 forbids compression in them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/asio.h"

namespace core::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNs = 2;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeSoa = 6;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeMx = 15;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeOpt = 41;
inline constexpr uint16_t kClassIn = 1;

enum Rcode : uint8_t {
  kNoError = 0,
  kFormErr = 1,
  kServFail = 2,
  kNxDomain = 3,
  kNotImp = 4,
  kRefused = 5,
};

struct Question {
  std::string name;  // lower case, no trailing dot; "" is the root
  uint16_t type = kTypeA;
  uint16_t klass = kClassIn;
};

struct Record {
  std::string name;  // as Question::name
  uint16_t type = kTypeA;
  uint16_t klass = kClassIn;
  uint32_t ttl = 0;
  std::string data;  // record data; names inside it expanded (see above)

  // The address of an A or AAAA record.
  std::optional<asio::ip::address> Address() const;
  // The target name of a CNAME record.
  std::optional<std::string> Target() const;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = true;
  bool recursion_available = false;
  uint8_t rcode = kNoError;  // the low four bits; EDNS extended bits are not used
  std::vector<Question> questions;
  std::vector<Record> answers, authority, additional;
};

// Parses a message; nullopt when it is malformed (truncated, a pointer loop
// or a forward pointer, a name too long, counts beyond the data).
std::optional<Message> Parse(std::string_view wire);

// Writes a message (no compression). Names that cannot be encoded (a label
// over 63 bytes, a name over 255) are written as the root.
std::string Build(const Message& msg);

// A query for one name and type with a fresh header and recursion desired.
Message MakeQuery(uint16_t id, std::string_view name, uint16_t type);

// A reply to `query` with its id, opcode, question and the given code; no
// records. `query` may be a parsed message or only its header and question.
Message MakeReply(const Message& query, uint8_t rcode);

// A SERVFAIL reply to a query in wire format, built from as much of it as can
// be read (at least its id). Used whenever nothing better can be answered.
std::string ServFailFor(std::string_view query);

// An A or AAAA record for `name` holding `addr`.
Record AddressRecord(std::string_view name, const asio::ip::address& addr, uint32_t ttl);

// A PTR record for `name` pointing at `target`.
Record PtrRecord(std::string_view name, std::string_view target, uint32_t ttl);

// The address a reverse name ("4.3.2.1.in-addr.arpa", or the ip6.arpa
// nibble form) stands for; nullopt for any other name.
std::optional<asio::ip::address> ReverseNameAddress(std::string_view name);

// Lower case without a trailing dot: the form names are compared in.
std::string NormalizeName(std::string_view name);

// The smallest TTL among the answers (and, for an answer without records,
// the SOA minimum of the authority section); nullopt when there is none.
std::optional<uint32_t> MinTtl(const Message& msg);

}  // namespace core::dns
