/*
 * Reads and writes DNS messages held as raw byte strings. Parse reads the header counts, then each
 * question and record. ReadWireName follows compression pointers, but only backward.
 * ReadRecordData expands the names inside CNAME, NS, PTR, MX, SRV and SOA data, so those records
 * can be copied into another message. Build writes everything uncompressed through TextToWire.
 * WireToText and NormalizeName turn names into one text form: lower case, with no trailing dot.
 * The remaining helpers build queries, replies, address and PTR records, and read reverse names
 * and TTLs.
 */
#include "core/dns/message.h"

#include <algorithm>
#include <cctype>

namespace core::dns {
namespace {

// Every message starts with a 12-byte header: id, flags and four 16-bit section counts, at offsets
// 0 through 11.
constexpr std::size_t kHeaderSize = 12;
// The limit applies to a name's uncompressed wire form, length bytes and the final zero byte
// included.
constexpr std::size_t kMaxName = 255;

// Network byte order: the byte at pos is the high half. Checking that pos + 1 lies inside s is
// left to the caller.
uint16_t Get16(std::string_view s, std::size_t pos) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[pos]) << 8) |
                               static_cast<uint8_t>(s[pos + 1]));
}

// Two Get16 reads joined: the bytes 0, 0, 0, 45 give 45.
uint32_t Get32(std::string_view s, std::size_t pos) {
  return (uint32_t{Get16(s, pos)} << 16) | Get16(s, pos + 2);
}

// High byte first: 0x1234 is appended as 0x12, then 0x34.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Reads a possibly compressed name at `pos` into its uncompressed wire form
// and moves `pos` past it. A pointer must point before the place it is read
// from, which rules out loops.
bool ReadWireName(std::string_view msg, std::size_t& pos, std::string& wire) {
  wire.clear();
  std::size_t at = pos;
  bool jumped = false;
  while (true) {
    // Reaching the end before the zero label means the name is cut short.
    if (at >= msg.size()) return false;
    uint8_t len = static_cast<uint8_t>(msg[at]);
    // Both top bits set mark a compression pointer, whose low 14 bits are an offset into the whole
    // message.
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= msg.size()) return false;
      // The bytes 0xc0 0x0c give target 12, the first name after the header.
      std::size_t target = Get16(msg, at) & 0x3fff;
      // Only strictly backward jumps are accepted. Each jump lowers `at`, so the walk must end,
      // and a pointer to its own offset is refused as well.
      if (target >= at) return false;
      // The caller resumes just after the first pointer's two bytes; later jumps leave pos alone.
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    // Only the 00 kind is left here: a plain label of 0 to 63 bytes.
    if (len & 0xc0) return false;  // the reserved label kinds
    // The length byte and the label's bytes must both lie inside the message.
    if (at + 1 + len > msg.size()) return false;
    wire.append(msg.substr(at, 1 + len));
    // The check runs on the growing expansion, so a chain of pointers cannot build a name longer
    // than 255 bytes.
    if (wire.size() > kMaxName) return false;
    at += 1 + len;
    // The zero-length root label is appended before the loop stops, so a successful read leaves
    // wire ending in a zero byte.
    if (len == 0) break;
  }
  // Without a jump the name ended in place, and pos moves just past its zero byte.
  if (!jumped) pos = at;
  return true;
}

// Joins the labels with dots and lowers each byte. The bytes 3 'c' 'd' 'n' 0 give "cdn", and a
// single zero byte (the root) gives "".
std::string WireToText(std::string_view wire) {
  std::string out;
  std::size_t at = 0;
  while (at < wire.size()) {
    uint8_t len = static_cast<uint8_t>(wire[at]);
    if (len == 0) break;
    if (!out.empty()) out.push_back('.');
    for (char c : wire.substr(at + 1, len))
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    at += 1 + len;
  }
  return out;
}

// The wire form of a dotted name; nullopt when a label is empty or too long.
std::optional<std::string> TextToWire(std::string_view name) {
  std::string wire;
  // One trailing dot is dropped, so "a.b." and "a.b" encode alike. "." alone becomes empty and is
  // encoded as the root.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    // An empty label comes from ".." or a leading dot. 63 is the largest length that leaves the
    // two top bits clear.
    if (label.empty() || label.size() > 63) return std::nullopt;
    wire.push_back(static_cast<char>(label.size()));
    wire.append(label);
    // After the last label, find returns npos, and the empty rest ends the loop.
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  wire.push_back('\0');
  if (wire.size() > kMaxName) return std::nullopt;
  return wire;
}

// Record data with its names expanded; nullopt when it does not fit its length.
std::optional<std::string> ReadRecordData(std::string_view msg, uint16_t type, std::size_t begin,
                                          std::size_t end) {
  // fixed_before and fixed_after count the raw bytes around the names: 2 for MX's preference, 6
  // for SRV's priority, weight and port, and 20 for SOA's five 32-bit numbers.
  std::size_t fixed_before = 0, fixed_after = 0;
  int names = 0;
  switch (type) {
    case kTypeCname:
    case kTypeNs:
    case kTypePtr:
      names = 1;
      break;
    case kTypeMx:
      fixed_before = 2, names = 1;
      break;
    case kTypeSrv:
      fixed_before = 6, names = 1;
      break;
    case kTypeSoa:
      names = 2, fixed_after = 20;
      break;
    // Other types are copied byte for byte; ReadRecord has already bounds-checked begin..end.
    default:
      return std::string(msg.substr(begin, end - begin));
  }
  if (begin + fixed_before > end) return std::nullopt;
  std::string out(msg.substr(begin, fixed_before));
  std::size_t pos = begin + fixed_before;
  std::string wire;
  for (int i = 0; i < names; ++i) {
    // Names are read against the whole message, so pointers inside the data resolve. pos > end
    // refuses a name that runs past the record's stated length into whatever follows.
    if (!ReadWireName(msg, pos, wire) || pos > end) return std::nullopt;
    out += wire;
  }
  // The data must end exactly after the fixed tail; a byte more or less refuses the record.
  if (pos + fixed_after != end) return std::nullopt;
  out.append(msg.substr(pos, fixed_after));
  return out;
}

// On failure pos may be left partway through, and Parse then refuses the whole message.
bool ReadRecord(std::string_view msg, std::size_t& pos, Record& rec) {
  std::string wire;
  if (!ReadWireName(msg, pos, wire)) return false;
  rec.name = WireToText(wire);
  // The fixed part is type (2 bytes), class (2), TTL (4) and data length (2).
  if (pos + 10 > msg.size()) return false;
  rec.type = Get16(msg, pos);
  rec.klass = Get16(msg, pos + 2);
  rec.ttl = Get32(msg, pos + 4);
  std::size_t length = Get16(msg, pos + 8);
  pos += 10;
  if (pos + length > msg.size()) return false;
  auto data = ReadRecordData(msg, rec.type, pos, pos + length);
  if (!data) return false;
  rec.data = std::move(*data);
  pos += length;
  return true;
}

// A name that cannot be encoded is written as the root (one zero byte), so the message keeps its
// framing.
void WriteName(std::string& out, std::string_view name) {
  auto wire = TextToWire(name);
  out += wire ? *wire : std::string(1, '\0');
}

}  // namespace

// Data whose length does not fit its type gives nullopt rather than part of an address.
std::optional<asio::ip::address> Record::Address() const {
  if (type == kTypeA && data.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(data.begin(), data.end(), b.begin());
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (type == kTypeAaaa && data.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(data.begin(), data.end(), b.begin());
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// data already holds the expanded wire name, so no surrounding message is needed to read it.
std::optional<std::string> Record::Target() const {
  if (type != kTypeCname) return std::nullopt;
  return WireToText(data);
}

// Sections are read in header order: questions, then answers, authority and additional. Any
// malformed part refuses the whole message.
std::optional<Message> Parse(std::string_view wire) {
  if (wire.size() < kHeaderSize) return std::nullopt;
  Message msg;
  msg.id = Get16(wire, 0);
  uint16_t flags = Get16(wire, 2);
  // Flag bits: 0x8000 QR, bits 11 to 14 opcode, 0x0400 AA, 0x0200 TC, 0x0100 RD, 0x0080 RA, and
  // the low four bits rcode.
  msg.response = flags & 0x8000;
  msg.opcode = (flags >> 11) & 0xf;
  msg.authoritative = flags & 0x0400;
  msg.truncated = flags & 0x0200;
  msg.recursion_desired = flags & 0x0100;
  msg.recursion_available = flags & 0x0080;
  msg.rcode = flags & 0xf;
  uint16_t counts[4];
  for (int i = 0; i < 4; ++i) counts[i] = Get16(wire, 4 + 2 * i);
  std::size_t pos = kHeaderSize;
  std::string name;
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    // Four bytes of type and class must follow the name.
    if (!ReadWireName(wire, pos, name) || pos + 4 > wire.size()) return std::nullopt;
    q.name = WireToText(name);
    q.type = Get16(wire, pos);
    q.klass = Get16(wire, pos + 2);
    pos += 4;
    msg.questions.push_back(std::move(q));
  }
  // counts[1], counts[2] and counts[3] give the sizes of these three sections, in this order.
  std::vector<Record>* sections[] = {&msg.answers, &msg.authority, &msg.additional};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record rec;
      if (!ReadRecord(wire, pos, rec)) return std::nullopt;
      sections[s]->push_back(std::move(rec));
    }
  }
  return msg;
}

std::string Build(const Message& msg) {
  std::string out;
  Put16(out, msg.id);
  uint16_t flags = (msg.response ? 0x8000 : 0) | ((msg.opcode & 0xf) << 11) |
                   (msg.authoritative ? 0x0400 : 0) | (msg.truncated ? 0x0200 : 0) |
                   (msg.recursion_desired ? 0x0100 : 0) | (msg.recursion_available ? 0x0080 : 0) |
                   (msg.rcode & 0xf);
  Put16(out, flags);
  Put16(out, static_cast<uint16_t>(msg.questions.size()));
  Put16(out, static_cast<uint16_t>(msg.answers.size()));
  Put16(out, static_cast<uint16_t>(msg.authority.size()));
  Put16(out, static_cast<uint16_t>(msg.additional.size()));
  for (const auto& q : msg.questions) {
    WriteName(out, q.name);
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  for (const auto* section : {&msg.answers, &msg.authority, &msg.additional}) {
    for (const auto& r : *section) {
      WriteName(out, r.name);
      Put16(out, r.type);
      Put16(out, r.klass);
      Put32(out, r.ttl);
      // Data longer than 0xffff bytes is cut to 0xffff, so the written length matches the bytes
      // that follow it.
      Put16(out, static_cast<uint16_t>(std::min<std::size_t>(r.data.size(), 0xffff)));
      out.append(r.data, 0, 0xffff);
    }
  }
  return out;
}

// The name is normalised here and encoded later by Build.
Message MakeQuery(uint16_t id, std::string_view name, uint16_t type) {
  Message msg;
  msg.id = id;
  msg.recursion_desired = true;
  msg.questions.push_back({NormalizeName(name), type, kClassIn});
  return msg;
}

// recursion_available is set whatever the query said. The answer, authority and additional
// sections start empty.
Message MakeReply(const Message& query, uint8_t rcode) {
  Message reply;
  reply.id = query.id;
  reply.response = true;
  reply.opcode = query.opcode;
  reply.recursion_desired = query.recursion_desired;
  reply.recursion_available = true;
  reply.rcode = rcode;
  reply.questions = query.questions;
  return reply;
}

// A query that parses keeps its id, opcode, RD flag and questions, while its records are dropped.
// Otherwise only the first two bytes become the id, and shorter input leaves the id at 0.
std::string ServFailFor(std::string_view query) {
  Message header;
  if (auto parsed = Parse(query)) {
    header = std::move(*parsed);
  } else if (query.size() >= 2) {
    header.id = Get16(query, 0);
  }
  return Build(MakeReply(header, kServFail));
}

// Any address that is not IPv4 is taken as IPv6.
Record AddressRecord(std::string_view name, const asio::ip::address& addr, uint32_t ttl) {
  Record rec;
  rec.name = NormalizeName(name);
  rec.ttl = ttl;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    rec.type = kTypeA;
    rec.data.assign(b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    rec.type = kTypeAaaa;
    rec.data.assign(b.begin(), b.end());
  }
  return rec;
}

// The target is normalised and stored in expanded wire form, as Record::data requires. A target
// that cannot be encoded becomes the root.
Record PtrRecord(std::string_view name, std::string_view target, uint32_t ttl) {
  Record rec;
  rec.name = NormalizeName(name);
  rec.type = kTypePtr;
  rec.ttl = ttl;
  auto wire = TextToWire(NormalizeName(target));
  rec.data = wire ? *wire : std::string(1, '\0');
  return rec;
}

// The name is split on dots, keeping empty labels. Four octets plus in-addr.arpa make 6 labels,
// and 32 nibbles plus ip6.arpa make 34.
std::optional<asio::ip::address> ReverseNameAddress(std::string_view raw) {
  std::string name = NormalizeName(raw);
  std::vector<std::string> labels;
  for (std::size_t at = 0; at <= name.size();) {
    auto dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    labels.push_back(name.substr(at, dot - at));
    at = dot + 1;
  }
  error_code ec;
  if (labels.size() == 6 && labels[4] == "in-addr" && labels[5] == "arpa") {
    std::string text = labels[3] + "." + labels[2] + "." + labels[1] + "." + labels[0];
    auto addr = asio::ip::make_address_v4(text, ec);
    if (!ec) return asio::ip::address(addr);
  } else if (labels.size() == 34 && labels[32] == "ip6" && labels[33] == "arpa") {
    std::string text;
    // Nibbles are read from label 31, the most significant, down to label 0, with a colon after
    // labels 28, 24, ... 4. This gives eight groups of four hex digits.
    for (int i = 31; i >= 0; --i) {
      if (labels[i].size() != 1 || !std::isxdigit(static_cast<unsigned char>(labels[i][0])))
        return std::nullopt;
      text += labels[i];
      if (i % 4 == 0 && i > 0) text += ':';
    }
    auto addr = asio::ip::make_address_v6(text, ec);
    if (!ec) return asio::ip::address(addr);
  }
  return std::nullopt;
}

std::string NormalizeName(std::string_view name) {
  // Only one trailing dot is removed.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<uint32_t> MinTtl(const Message& msg) {
  std::optional<uint32_t> ttl;
  for (const auto& r : msg.answers) {
    // The TTL field of an OPT record holds EDNS flags, not a lifetime, so OPT records are skipped.
    if (r.type == kTypeOpt) continue;
    ttl = ttl ? std::min(*ttl, r.ttl) : r.ttl;
  }
  if (ttl) return ttl;
  // Only when no answer counted: a SOA in authority gives the lower of its own TTL and its
  // minimum, which is the last four bytes of the expanded SOA data. For TTL 3600 and minimum 45
  // the result is 45.
  for (const auto& r : msg.authority) {
    if (r.type != kTypeSoa || r.data.size() < 20) continue;
    uint32_t minimum = Get32(r.data, r.data.size() - 4);
    ttl = std::min(r.ttl, minimum);
  }
  return ttl;
}

}  // namespace core::dns
