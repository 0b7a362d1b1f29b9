// Message type codes and the shape of the table that binds each request type to its handler class. The
// agent's table lives with the application (app/HandlerTable), which knows every feature; the dispatcher
// takes any table (tests use tables of test handlers).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "protocol/Subscriber.h"

namespace velm {

struct TMessageType {
  // The "type" text of a text request; empty for the two binary kinds (codes 0 and 1).
  std::string_view type;
  int code;
  // Creates the handler; null while the handler class is not part of the agent, in which case a request
  // of this type is answered with the "not available" error and the end marker.
  SubscriberFactory create;
  // What the "not available" error calls the operation.
  std::string_view label;
};

// The codes; each handler class receives its code and chooses its behaviour from it.
enum TMessageCode : int {
  kClientPrintJob = 0,  // binary, kind 0
  kPrintJobGroup = 1,   // binary, kind 1
  kScanJob = 2,
  kAbout = 3,
  kUpdate = 4,
  kPrintersList = 5,
  kPrintersCompleteList = 6,
  kPing = 8,
  kFontsList = 9,
  kSerial = 10,
  kSerialPortsList = 11,
  kScannerList = 12,
  kOnPrinterCreation = 13,
  kOnPrinterModification = 14,
  kRefreshPrinters = 15,
  kOnPrinterDeletion = 16,
  kSessionCertificate = 17,
  kMacAddress = 18,
  kGetUser = 19,
  kGetDefaultPaperName = 20,
  kGetDefaultTrayName = 21,
  kGetPaperInfo = 22,
  kGetPapers = 23,
  kGetTrays = 24,
  kTcp = 25,
};

using TMessageTypeTable = std::span<const TMessageType>;

// The code of a text request's "type" (exact, case-sensitive comparison, in table order); -1 when no
// entry matches. Codes 0 and 1 are never returned.
int GetMessageType(std::string_view type, TMessageTypeTable table);
// The entry of a code, or null.
const TMessageType* FindMessageType(int code, TMessageTypeTable table);

// Creates the dispatcher of one accepted connection, with the handlers of table. It holds the connection
// weakly (the connection owns the dispatcher). desktop must outlive the dispatcher (null: message boxes
// answer as if dismissed); caStorage signs the session certificates (null: "session_certificate" fails
// with a clear error).
std::shared_ptr<SubscriberManager> CreateSubscriberManager(std::shared_ptr<Connection> connection,
                                                           Desktop* desktop,
                                                           std::shared_ptr<const TCertificateStore> caStorage,
                                                           TMessageTypeTable table);

}  // namespace velm
