#include "server/InstanceAnnouncement.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

#include "net/HarHTTP.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void PutAddress(__be32 (&out)[4], const boost::asio::ip::address& address) {
  std::memset(out, 0, sizeof out);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// The uid of the announced user name: the name's account, or the decimal uid itself (the name an instance
// announces when its user has no account entry).
std::optional<uid_t> UidOfName(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_uid;
  uid_t uid = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), uid);
  if (!name.empty() && err == std::errc() && end == name.data() + name.size()) return uid;
  return std::nullopt;
}

// The one name a uid is listed under, whatever alias announced it ("0", "00", "root"): its account's name,
// or its decimal number when it has no account entry.
std::string CanonicalName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

std::optional<uid_t> LocalSocketOwner(const boost::asio::ip::tcp::endpoint& peer,
                                      const boost::asio::ip::tcp::endpoint& local) {
  if (peer.address().is_v4() != local.address().is_v4()) return std::nullopt;
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::nullopt;
  timeval timeout{1, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // The announcing socket is the peer's: its source is our peer, its destination our local end.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  PutAddress(message.request.id.idiag_src, peer.address());
  PutAddress(message.request.id.idiag_dst, local.address());
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char reply[8192];
  const ssize_t received = ::recv(sock.fd, reply, sizeof reply, 0);
  if (received <= 0) return std::nullopt;
  int remaining = static_cast<int>(received);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel answers for the exact four-tuple; check it anyway.
    if (found->id.idiag_sport != htons(peer.port()) || found->id.idiag_dport != htons(local.port())) break;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

AnnouncementResult HandleAnnouncement(std::string_view query, const boost::asio::ip::tcp::endpoint& peer,
                                      const boost::asio::ip::tcp::endpoint& local,
                                      TInstanceRegistry& registry) {
  // "user=<name>&port=<number>": the names of the two parameters are not checked.
  const std::size_t amp = query.find('&');
  if (amp == std::string_view::npos) return AnnouncementResult::Malformed;
  const std::string_view first = query.substr(0, amp);
  std::string_view second = query.substr(amp + 1);
  second = second.substr(0, second.find('&'));
  const std::string user(first.size() > 5 ? first.substr(5) : std::string_view());
  const std::string_view portText = second.size() > 5 ? second.substr(5) : std::string_view();
  std::int32_t port = 0;
  auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || err != std::errc() || end != portText.data() + portText.size() || port < 1 ||
      port > 65535)
    return AnnouncementResult::Malformed;

  if (!peer.address().is_loopback()) {
    logger().Warning("An instance announcement from " + peer.address().to_string() +
                     " was ignored: only instances on this machine may register.");
    return AnnouncementResult::Ignored;
  }
  // Any local process can connect: only the announced user's own processes may speak for that user.
  const std::optional<uid_t> owner = LocalSocketOwner(peer, local);
  const std::optional<uid_t> announced = UidOfName(user);
  if (!owner || !announced || *owner != *announced) {
    logger().Warning("An instance announcement for user '" + user +
                     "' was ignored: it did not come from a process of that user.");
    return AnnouncementResult::Ignored;
  }
  const std::string name = CanonicalName(*owner);
  switch (registry.RegisterInstance(*owner, name, port)) {
    case TInstanceRegistry::Result::Registered:
      return AnnouncementResult::Registered;
    case TInstanceRegistry::Result::OwnEntry:
      logger().Warning("An instance announcement for this instance's own user '" + user + "' was ignored.");
      return AnnouncementResult::Ignored;
    case TInstanceRegistry::Result::Full:
      logger().Warning("An instance announcement for user '" + user + "' was ignored: the list is full.");
      return AnnouncementResult::Ignored;
    case TInstanceRegistry::Result::BadName:
      return AnnouncementResult::Malformed;
  }
  return AnnouncementResult::Ignored;
}

void AnnounceInstance(std::uint16_t mainPort, const std::string& user, std::uint16_t boundPort,
                      std::shared_ptr<const TCertificateStore> trustedAuthorities,
                      std::atomic<bool>& cancel) {
  HTTPClient client;
  client.TrustedAuthorities = std::move(trustedAuthorities);
  // The main instance is another user's agent, whose certificate comes from that user's own CA, which no
  // other user can check. What goes to it is a user name and a port that any local process can find by
  // trying the ports; the main instance checks who announces (the kernel's socket table), not this side.
  client.CheckServerCertificate = false;
  client.Cancel = &cancel;
  std::ostringstream ignored;
  try {
    client.Get("https://localhost:" + std::to_string(mainPort) + "/setVELMInstance",
               "?user=" + user + "&port=" + std::to_string(boundPort), ignored);
  } catch (const std::exception&) {
    // The main instance closes the announcement without an answer, and may be absent: either way this
    // instance keeps serving on its own port, and the announcement is not repeated.
  }
}

}  // namespace velm
