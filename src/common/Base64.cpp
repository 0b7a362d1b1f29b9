/*
 * Converts between bytes and Base64 text with OpenSSL's block functions, adding the chunking,
 * whitespace and padding handling they leave to the caller.
 */
#include "common/Base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace velm {

std::string Base64Encode(const void* data, std::size_t size) {
  // Four characters for every started group of 3 bytes: size 4 gives 4 * (6 / 3) = 8.
  std::string out(4 * ((size + 2) / 3), '\0');
  if (size == 0) return out;
  // EVP_EncodeBlock takes an int length: encode in blocks that are a multiple of 3 bytes.
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t written = 0;
  // Being a multiple of 3, it keeps padding out of every chunk but the last, so the pieces join
  // into one valid text.
  constexpr std::size_t kChunk = 3 * (1u << 20);
  for (std::size_t off = 0; off < size; off += kChunk) {
    const std::size_t n = std::min(kChunk, size - off);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), in + off, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') clean += c;
  if (clean.size() % 4 != 0) throw std::runtime_error("Invalid Base64 text");
  std::vector<std::uint8_t> out(clean.size() / 4 * 3);
  if (clean.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) throw std::runtime_error("Invalid Base64 text");
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (clean.size() >= 1 && clean[clean.size() - 1] == '=') --len;
  // "TQ==" decodes to 3 bytes; the two '=' take off 2 and leave the single byte "M".
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace velm
