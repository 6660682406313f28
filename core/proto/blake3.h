// BLAKE3 (the portable algorithm of the BLAKE3 paper): the key derivation
// mode, which the 2022 Shadowsocks editions use for session subkeys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::proto::blake3 {

// derive_key(context, key_material) with `out_len` bytes of output (the
// extendable output, so any length; 32 is the default length).
std::string DeriveKey(std::string_view context, std::string_view key_material,
                      std::size_t out_len = 32);

// The plain hash of `input` with `out_len` bytes of output.
std::string Hash(std::string_view input, std::size_t out_len = 32);

}  // namespace core::proto::blake3
