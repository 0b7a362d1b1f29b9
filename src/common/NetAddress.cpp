/*
 * Classifies a socket address as internal or not by comparing its leading bits with fixed ranges.
 * Plain IPv4 and IPv4-mapped IPv6 both end in the same range test, so a range added there covers
 * both forms. A null pointer counts as internal, as an unknown family does.
 */
#include "common/NetAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace velm {

namespace {

bool IsInternalIPv4(std::uint32_t a) {  // host order
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) ||   // 0.0.0.0/8
         in(0x7F000000, 8) ||   // 127.0.0.0/8
         in(0x0A000000, 8) ||   // 10.0.0.0/8
         in(0x64400000, 10) ||  // 100.64.0.0/10
         in(0xA9FE0000, 16) ||  // 169.254.0.0/16
         in(0xAC100000, 12) ||  // 172.16.0.0/12
         in(0xC0A80000, 16);    // 192.168.0.0/16
}

}  // namespace

bool IsInternalAddress(const sockaddr* address) {
  if (!address) return true;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return IsInternalIPv4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return true;
  sockaddr_in6 v6;
  std::memcpy(&v6, address, sizeof v6);
  const std::uint8_t* b = v6.sin6_addr.s6_addr;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMappedPrefix, 12) == 0)
    return IsInternalIPv4(static_cast<std::uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15]);
  static constexpr std::uint8_t kZero[15] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                         // fe80::/10
  return (b[0] & 0xFE) == 0xFC;                                                   // fc00::/7
}

}  // namespace velm
