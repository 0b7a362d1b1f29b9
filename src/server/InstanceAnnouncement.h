// Instance announcements: a secondary instance (another user's agent on another port) tells the main
// instance where it listens with "GET /setVELMInstance?user=<name>&port=<number>" and no Origin header; the
// main instance lists it to pages ("getInstances"). Both sides live here: the check and registration of a
// received announcement, and the announcement a secondary instance sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/InstanceRegistry.h"

namespace velm {

class TCertificateStore;

// The marker of an announcement in a request target.
inline constexpr std::string_view kAnnouncementMarker = "/setVELMInstance?";

// The owner of the local TCP socket whose end is peer and whose other end is local (the connection as the
// server sees it), looked up in the kernel's socket table (NETLINK_SOCK_DIAG, inet_diag); nullopt when the
// socket is not on this machine or the lookup fails. Blocks for one netlink round trip.
std::optional<uid_t> LocalSocketOwner(const boost::asio::ip::tcp::endpoint& peer,
                                      const boost::asio::ip::tcp::endpoint& local);

enum class AnnouncementResult {
  Registered,
  Ignored,    // well-formed but not allowed (another machine, another user, the main instance's own name,
              // the registry full): logged, the connection ends like any announcement
  Malformed,  // no "user=...&port=..." with a port of 1 to 65535
};

// Handles the query (the part after kAnnouncementMarker) of a request without an Origin header that came
// from peer to local: only a process of the announced user on this machine may register that user's port.
// I/O thread; blocks for the socket-table lookup only.
AnnouncementResult HandleAnnouncement(std::string_view query, const boost::asio::ip::tcp::endpoint& peer,
                                      const boost::asio::ip::tcp::endpoint& local,
                                      TInstanceRegistry& registry);

// Sends this instance's announcement (user, boundPort) to the main instance on mainPort of this machine,
// once; failures are ignored (the main instance may be absent). Blocks for at most the HTTP client's
// time-outs or until cancel is set. Runs on the listener's announcer thread.
void AnnounceInstance(std::uint16_t mainPort, const std::string& user, std::uint16_t boundPort,
                      std::shared_ptr<const TCertificateStore> trustedAuthorities, std::atomic<bool>& cancel);

}  // namespace velm
