// The standard acceptance handler of the local server and the small JSON texts it sends.
#include <sys/utsname.h>

#include "common/HarUtils.h"
#include "common/Json.h"
#include "runtime/EventLog.h"
#include "server/ServerThread.h"
#include "server/WhiteListForm.h"

namespace velm {

std::string ClientAppInfoJson() {
  utsname name{};
  const std::string arch = ::uname(&name) == 0 ? name.machine : "unknown";
  return json{{"version", GetVersion()}, {"os", "Linux"}, {"arch", arch}}.dump();
}

std::string GreetingJson() { return json{{"version", GetVersion()}, {"connection", "CONNECTED"}}.dump(); }

AcceptHandler MakeAcceptHandler(Desktop& desktop, MainLoop& loop, TInstanceRegistry& instances,
                                DispatcherFactory factory) {
  // A kept connection: the greeting goes out before anything the dispatcher may send.
  auto admit = [factory = std::move(factory)](const std::shared_ptr<THTTPSServerThread>& connection) {
    connection->SendText(GreetingJson());
    std::shared_ptr<SubscriberManager> dispatcher;
    if (factory) {
      try {
        dispatcher = factory(connection);
      } catch (const std::exception& e) {
        logger().Error("A connection from " + connection->Origin() + " was dropped: " + e.what());
        connection->Abort();
        return;
      }
    }
    connection->Accept(std::move(dispatcher));
  };

  return [&desktop, &loop, &instances, admit](std::shared_ptr<THTTPSServerThread> connection) {
    // The information paths answer with one message and attach no dispatcher; the connection stays open
    // until the page closes it.
    const std::string& path = connection->Path();
    if (path.find("getClientAppInfo") != std::string::npos) {
      connection->SendText(ClientAppInfoJson());
      connection->Accept(nullptr);
      return;
    }
    if (path.find("getInstances") != std::string::npos) {
      connection->SendText(instances.ListingJson());
      connection->Accept(nullptr);
      return;
    }

    SiteCheck decision = SiteCheck::Unknown;
    try {
      decision = CheckSite(connection->Origin());
    } catch (const std::exception& e) {
      // A list that cannot be read refuses the page rather than guessing.
      logger().Error(e.what());
      connection->Refuse();
      return;
    }
    if (decision == SiteCheck::Allowed) return admit(connection);
    if (decision == SiteCheck::Blocked) return connection->Refuse();
    AskSite(desktop, loop, connection->Origin(), [connection, admit](bool allowed) {
      if (allowed)
        admit(connection);
      else
        connection->Refuse();
    });
  };
}

}  // namespace velm
