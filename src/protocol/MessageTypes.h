// The message type table: every request type the agent knows, in its fixed order, with its code and the
// handler class that the code selects. Adding a type, or the handler of a type, touches only this table.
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

// The agent's table.
TMessageTypeTable MessageTypes();
// The code of a text request's "type" (exact, case-sensitive comparison, in table order); -1 when no
// entry matches. Codes 0 and 1 are never returned.
int GetMessageType(std::string_view type, TMessageTypeTable table = MessageTypes());
// The entry of a code, or null.
const TMessageType* FindMessageType(int code, TMessageTypeTable table = MessageTypes());

// A dispatcher that creates its handlers from another table (tests use tables of test handlers).
std::shared_ptr<SubscriberManager> CreateSubscriberManager(std::shared_ptr<Connection> connection,
                                                           Desktop* desktop,
                                                           std::shared_ptr<const TCertificateStore> caStorage,
                                                           TMessageTypeTable table);

}  // namespace velm
