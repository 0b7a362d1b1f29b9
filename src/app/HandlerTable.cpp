#include "app/HandlerTable.h"

#include <array>

#include "common/HarUtils.h"
#include "common/Uri.h"
#include "devices/ScanJobHandler.h"
#include "devices/SerialHandler.h"
#include "devices/TcpHandler.h"
#include "jobs/PrintJobGroupHandler.h"
#include "jobs/PrintJobHandler.h"
#include "misc/MiscHandler.h"
#include "printers/InfoPrintersHandler.h"
#include "printers/PrinterEventsHandler.h"
#include "server/WhiteListForm.h"

namespace velm {

namespace {

// The table, in the fixed order in which text types are compared. There is no code 7.
// A null factory means the handler class is not part of the agent yet.
constexpr std::array kTypes = {
    TMessageType{"", kClientPrintJob, MakeSubscriber<TPrintJobHandler>, "client print job"},
    TMessageType{"", kPrintJobGroup, MakeSubscriber<TPrintJobGroupHandler>, "print job group"},
    TMessageType{"scan_job", kScanJob, MakeSubscriber<TScanJobHandler>, "scan_job"},
    TMessageType{"about", kAbout, MakeSubscriber<TMiscHandler>, "about"},
    TMessageType{"update", kUpdate, MakeSubscriber<TMiscHandler>, "update"},
    TMessageType{"printers_list", kPrintersList, MakeSubscriber<TInfoPrintersHandler>, "printers_list"},
    TMessageType{"printers_complete_list", kPrintersCompleteList, MakeSubscriber<TInfoPrintersHandler>,
                 "printers_complete_list"},
    TMessageType{"ping", kPing, MakeSubscriber<TMiscHandler>, "ping"},
    TMessageType{"fonts_list", kFontsList, MakeSubscriber<TMiscHandler>, "fonts_list"},
    TMessageType{"serial", kSerial, MakeSubscriber<TSerialHandler>, "serial"},
    TMessageType{"serial_ports_list", kSerialPortsList, MakeSubscriber<TMiscHandler>, "serial_ports_list"},
    TMessageType{"scanner_list", kScannerList, MakeSubscriber<TScannerListHandler>, "scanner_list"},
    TMessageType{"on_printer_creation", kOnPrinterCreation, MakeSubscriber<TPrinterEventsHandler>,
                 "on_printer_creation"},
    TMessageType{"on_printer_modification", kOnPrinterModification, MakeSubscriber<TPrinterEventsHandler>,
                 "on_printer_modification"},
    TMessageType{"refresh_printers", kRefreshPrinters, MakeSubscriber<TPrinterEventsHandler>,
                 "refresh_printers"},
    TMessageType{"on_printer_deletion", kOnPrinterDeletion, MakeSubscriber<TPrinterEventsHandler>,
                 "on_printer_deletion"},
    TMessageType{"session_certificate", kSessionCertificate, MakeSubscriber<TMiscHandler>,
                 "session_certificate"},
    TMessageType{"mac_address", kMacAddress, MakeSubscriber<TMiscHandler>, "mac_address"},
    TMessageType{"get_user", kGetUser, MakeSubscriber<TMiscHandler>, "get_user"},
    TMessageType{"get_default_paper_name", kGetDefaultPaperName, MakeSubscriber<TMiscHandler>,
                 "get_default_paper_name"},
    TMessageType{"get_default_tray_name", kGetDefaultTrayName, MakeSubscriber<TMiscHandler>,
                 "get_default_tray_name"},
    TMessageType{"get_paper_info", kGetPaperInfo, MakeSubscriber<TMiscHandler>, "get_paper_info"},
    TMessageType{"get_papers", kGetPapers, MakeSubscriber<TMiscHandler>, "get_papers"},
    TMessageType{"get_trays", kGetTrays, MakeSubscriber<TMiscHandler>, "get_trays"},
    TMessageType{"tcp", kTcp, MakeSubscriber<TTcpHandler>, "tcp"},
};

// TCP destinations are approved on the same lists as web sites ("host:port" lines, wildcards included); the
// devices feature only sees the question.
class TSiteListDestinationCheck final : public TDestinationCheck {
 public:
  bool IsAllowed(const std::string& host, int port) const override {
    // The lists match origins: the destination is asked as one. An IPv6 address takes brackets, as in a URL.
    const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    const std::string origin = "tcp://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // A host that does not read back as itself (it holds "@", "/", "#" and the like) would be checked as
    // another host than the one connected to: refused.
    const TUri uri = ParseUri(origin);
    const std::string expected = ipv6 ? "[" + host + "]" : host;
    if (!uri.Valid || !EqualsIgnoreCaseAscii(uri.Host, expected) || uri.PortNumber != port) return false;
    return CheckSite(origin) == SiteCheck::Allowed;
  }
};

}  // namespace

TMessageTypeTable AgentMessageTypes() { return kTypes; }

std::shared_ptr<TDestinationCheck> SiteListDestinationCheck() {
  return std::make_shared<TSiteListDestinationCheck>();
}

}  // namespace velm
