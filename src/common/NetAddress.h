// Which network a socket address belongs to, for the connections a page makes the agent open (downloads,
// network printers): addresses that reach this machine or the local networks behind it are kept apart
// from the public ones.
#pragma once

#include <sys/socket.h>

namespace velm {

// True for the addresses a page may not reach unless the user allowed the destination: loopback
// (127.0.0.0/8, ::1), "this network" (0.0.0.0/8, ::), link-local (169.254.0.0/16, fe80::/10), private
// (10/8, 172.16/12, 192.168/16), unique-local (fc00::/7), carrier-grade NAT (100.64.0.0/10), and the
// IPv4-mapped IPv6 form (::ffff:a.b.c.d) of each IPv4 range. Families other than IPv4 and IPv6 count as
// internal too.
bool IsInternalAddress(const sockaddr* address);

}  // namespace velm
