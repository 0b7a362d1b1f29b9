/*
 * Turns printer and print job records into JSON objects, and status bit masks into readable names.
 * The printer record's JSON and its key list both expand the one field macro, so they agree on
 * names and order, while the job record spells out its keys by hand. The two mask decoders read
 * constant tables and touch neither record.
 */
#include "printing/HarTypes.h"

#include <utility>

namespace velm {

json TExtendedInfoPrinter::ToJSON() const {
  json object = json::object();
// The key is the member's own name turned into text, so renaming a field in the list also renames
// its JSON key.
#define VELM_FIELD_TO_JSON(type, name) object[#name] = name.ToJSON();
  VELM_EXTENDED_INFO_PRINTER_FIELDS(VELM_FIELD_TO_JSON)
#undef VELM_FIELD_TO_JSON
  return object;
}

const std::vector<std::string>& TExtendedInfoPrinter::Keys() {
  // Built once, on the first call; the returned reference stays valid for later callers.
  static const std::vector<std::string> keys = {
#define VELM_FIELD_KEY(type, name) #name,
      VELM_EXTENDED_INFO_PRINTER_FIELDS(VELM_FIELD_KEY)
#undef VELM_FIELD_KEY
  };
  return keys;
}

json TPrintJobStatus::ToJSON() const {
  json object = json::object();
  // A new job field reaches the JSON only when a line is added here.
  object["id"] = Id.ToJSON();
  object["state"] = State.ToJSON();
  object["state-description"] = StateDescription.ToJSON();
  object["completed-pages"] = CompletedPages.ToJSON();
  object["date-completed"] = DateCompleted.ToJSON();
  object["date-creation"] = DateCreation.ToJSON();
  object["date-processing"] = DateProcessing.ToJSON();
  object["name"] = Name.ToJSON();
  object["printer"] = Printer.ToJSON();
  object["total-pages"] = TotalPages.ToJSON();
  object["user"] = User.ToJSON();
  object["paper"] = Paper.ToJSON();
  object["priority"] = Priority.ToJSON();
  object["total-bytes"] = TotalBytes.ToJSON();
  object["printed-bytes"] = PrintedBytes.ToJSON();
  return object;
}

std::vector<std::string> PrinterStatusNames(std::uint32_t status) {
  // The names table: its left column first, top to bottom, then its right column.
  static const std::pair<std::uint32_t, const char*> names[] = {
      {0x200, "BUSY"},
      {0x400000, "DOOR_OPEN"},
      {0x2, "ERROR"},
      {0x8000, "INITIALIZING"},
      {0x100, "IO_ACTIVE"},
      {0x20, "MANUAL_FEED"},
      {0x40000, "NO_TONER"},
      {0x1000, "NOT_AVAILABLE"},
      {0x80, "OFFLINE"},
      {0x200000, "OUT_OF_MEMORY"},
      {0x800, "OUTPUT_BIN_FULL"},
      {0x80000, "PAGE_PUNT"},
      {0x8, "PAPER_JAM"},
      {0x10, "PAPER_OUT"},
      {0x40, "PAPER_PROBLEM"},
      {0x1, "PAUSED"},
      {0x4, "PENDING_DELETION"},
      {0x1000000, "POWER_SAVE"},
      {0x400, "PRINTING"},
      {0x4000, "PROCESSING"},
      {0x800000, "SERVER_UNKNOWN"},
      {0x20000, "TONER_LOW"},
      {0x100000, "USER_INTERVENTION"},
      {0x2000, "WAITING"},
      {0x10000, "WARMING_UP"},
  };
  std::vector<std::string> result;
  // Names come out in table order, not bit order: 0x3 gives ERROR, then PAUSED. Bits without an
  // entry are skipped, and 0 gives an empty list.
  for (const auto& [bit, name] : names)
    if (status & bit) result.emplace_back(name);
  return result;
}

std::string JobStatusDescription(std::uint32_t status) {
  // A name's position is its bit number, so inserting or reordering entries changes what later
  // bits mean. For example, 0x1010 sets bits 4 and 12 and gives "PRINTING,COMPLETE".
  static const char* const names[] = {
      "PAUSED",  "ERROR",   "DELETING",     "SPOOLING",          "PRINTING", "OFFLINE",  "PAPEROUT",
      "PRINTED", "DELETED", "BLOCKED_DEVQ", "USER_INTERVENTION", "RESTART",  "COMPLETE", "RETAINED"};
  std::string text;
  for (std::size_t bit = 0; bit < std::size(names); ++bit)
    if (status & (1u << bit)) {
      if (!text.empty()) text += ',';
      text += names[bit];
    }
  return text;
}

}  // namespace velm
