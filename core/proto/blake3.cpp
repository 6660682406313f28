/*
 * Computes BLAKE3 hashes and derived keys of any output length. Input is split into 1024-byte
 * chunks of 64-byte blocks, and each block is compressed into a chaining value that starts from
 * the key words. Chunk chaining values are merged pairwise into a binary tree held on a stack. The
 * last node is kept as an Output so it can be finished with the root flag. Root output comes 64
 * bytes per compression, with the counter as the output block index, and DeriveKey hashes the
 * context first and uses its 32 bytes as the key for hashing the key material.
 */
#include "core/proto/blake3.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace core::proto::blake3 {
namespace {

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
// Flag bits ORed into a compression's flags word.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr uint32_t kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Message word order for the next round, applied after every round but the last.
constexpr std::array<int, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Callers pass only the shifts 16, 12, 8 and 7.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void G(Words16& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// Four column mixes followed by four diagonal mixes.
void Round(Words16& s, const Words16& m) {
  G(s, 0, 4, 8, 12, m[0], m[1]);
  G(s, 1, 5, 9, 13, m[2], m[3]);
  G(s, 2, 6, 10, 14, m[4], m[5]);
  G(s, 3, 7, 11, 15, m[6], m[7]);
  G(s, 0, 5, 10, 15, m[8], m[9]);
  G(s, 1, 6, 11, 12, m[10], m[11]);
  G(s, 2, 7, 8, 13, m[12], m[13]);
  G(s, 3, 4, 9, 14, m[14], m[15]);
}

// Takes the message by value because it is permuted between rounds. The state holds the chaining
// value, four IV words, the 64-bit counter split low then high, the block length and the flags.
Words16 Compress(const Words8& cv, Words16 m, uint64_t counter, uint32_t block_len,
                 uint32_t flags) {
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kIv[0],
               kIv[1],
               kIv[2],
               kIv[3],
               static_cast<uint32_t>(counter),
               static_cast<uint32_t>(counter >> 32),
               block_len,
               flags};
  for (int r = 0; r < 7; ++r) {
    Round(s, m);
    if (r == 6) break;
    Words16 p;
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  // The lower eight words become the next chaining value, and all sixteen form root output.
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 First8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// A block of up to 64 bytes as little-endian words, zero padded.
Words16 BlockWords(const unsigned char* p, std::size_t n) {
  // n must be at most 64, and shorter blocks are zero padded.
  unsigned char block[kBlockLen] = {};
  std::memcpy(block, p, n);
  Words16 w;
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  }
  return w;
}

// The last compression of a chunk or parent, kept open until we know whether
// it is the root.
struct Output {
  Words8 cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words8 ChainingValue() const { return First8(Compress(cv, block, counter, block_len, flags)); }

  // Each root compression uses the output block index as its counter and yields 64 bytes. For
  // example, n = 131 takes indexes 0, 1 and 2 and keeps 3 bytes of the last.
  std::string RootBytes(std::size_t n) const {
    std::string out;
    for (uint64_t block_index = 0; out.size() < n; ++block_index) {
      Words16 w = Compress(cv, block, block_index, block_len, flags | kRoot);
      for (uint32_t word : w) {
        // Words are emitted little-endian, stopping mid-word once n bytes are out.
        for (int b = 0; b < 4 && out.size() < n; ++b) out += static_cast<char>(word >> (8 * b));
      }
    }
    return out;
  }
};

// One chunk of up to 1024 bytes: every block but the last is compressed here.
Output ChunkOutput(const Words8& key, const unsigned char* p, std::size_t n, uint64_t chunk_index,
                   uint32_t flags) {
  Words8 cv = key;
  uint32_t start = kChunkStart;
  // The test is strictly greater, so the last block, even a full one, stays in the Output. An
  // empty chunk yields block_len 0 with both start and end flags.
  while (n > kBlockLen) {
    cv = First8(Compress(cv, BlockWords(p, kBlockLen), chunk_index, kBlockLen, flags | start));
    start = 0;
    p += kBlockLen;
    n -= kBlockLen;
  }
  return {cv, BlockWords(p, n), chunk_index, static_cast<uint32_t>(n), flags | start | kChunkEnd};
}

Output ParentOutput(const Words8& left, const Words8& right, const Words8& key, uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // Parents always use counter 0 and a full 64-byte block made of two chaining values.
  return {key, block, 0, kBlockLen, flags | kParent};
}

// Hashes the whole input as a tree: chunk chaining values are merged on a
// stack as soon as a subtree is complete; the last chunk closes the tree.
std::string HashWith(const Words8& key, uint32_t flags, std::string_view input,
                     std::size_t out_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t n = input.size();
  std::vector<Words8> stack;
  uint64_t chunk_index = 0;
  // The test is strictly greater, so the last chunk is never merged here. An input of exactly 1024
  // bytes is a single root chunk.
  while (n > kChunkLen) {
    Words8 cv = ChunkOutput(key, p, kChunkLen, chunk_index, flags).ChainingValue();
    ++chunk_index;
    // The trailing zero bits of the chunk count give the number of merges. For example, after the
    // fourth chunk (binary 100) two parents are formed and one value is pushed.
    for (uint64_t total = chunk_index; (total & 1) == 0; total >>= 1) {
      cv = ParentOutput(stack.back(), cv, key, flags).ChainingValue();
      stack.pop_back();
    }
    stack.push_back(cv);
    p += kChunkLen;
    n -= kChunkLen;
  }
  Output out = ChunkOutput(key, p, n, chunk_index, flags);
  // The last chunk is folded with the stacked values from right to left. Only the final Output
  // gets the root flag, in RootBytes.
  while (!stack.empty()) {
    out = ParentOutput(stack.back(), out.ChainingValue(), key, flags);
    stack.pop_back();
  }
  return out.RootBytes(out_len);
}

}  // namespace

std::string Hash(std::string_view input, std::size_t out_len) {
  return HashWith(kIv, 0, input, out_len);
}

std::string DeriveKey(std::string_view context, std::string_view key_material,
                      std::size_t out_len) {
  // The context is hashed with the context flag to 32 bytes, which are read as eight little-endian
  // words that key the second hash.
  std::string context_key = HashWith(kIv, kDeriveKeyContext, context, 32);
  Words16 w = BlockWords(reinterpret_cast<const unsigned char*>(context_key.data()), 32);
  return HashWith(First8(w), kDeriveKeyMaterial, key_material, out_len);
}

}  // namespace core::proto::blake3
