// Base64 (RFC 4648, standard alphabet with padding) on top of OpenSSL's encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

std::string Base64Encode(const void* data, std::size_t size);
inline std::string Base64Encode(std::string_view bytes) { return Base64Encode(bytes.data(), bytes.size()); }
// Decodes Base64 text; whitespace is skipped. Throws std::runtime_error on text that is not Base64.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace velm
