// The records in which printer and print job details travel to pages, and the printer status names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Json.h"
#include "printing/Nullable.h"

namespace velm {

// The 85 fields of a printer record in the order of its JSON keys; each JSON key is the field's name.
#define VELM_EXTENDED_INFO_PRINTER_FIELDS(X)           \
  X(TNullableUInt32, Attributes)                       \
  X(TNullableUInt16, Availability)                     \
  X(TNullableStringArray, AvailableJobSheets)          \
  X(TNullableUInt32, AveragePagesPerMinute)            \
  X(TNullableUInt16Array, Capabilities)                \
  X(TNullableStringArray, CapabilityDescriptions)      \
  X(TNullableString, Caption)                          \
  X(TNullableStringArray, CharSetsSupported)           \
  X(TNullableString, Comment)                          \
  X(TNullableUInt32, ConfigManagerErrorCode)           \
  X(TNullableBoolean, ConfigManagerUserConfig)         \
  X(TNullableString, CreationClassName)                \
  X(TNullableUInt16Array, CurrentCapabilities)         \
  X(TNullableString, CurrentCharSet)                   \
  X(TNullableUInt16, CurrentLanguage)                  \
  X(TNullableString, CurrentMimeType)                  \
  X(TNullableString, CurrentNaturalLanguage)           \
  X(TNullableString, CurrentPaperType)                 \
  X(TNullableBoolean, IsDefault)                       \
  X(TNullableUInt16Array, DefaultCapabilities)         \
  X(TNullableUInt32, DefaultCopies)                    \
  X(TNullableUInt16, DefaultLanguage)                  \
  X(TNullableString, DefaultMimeType)                  \
  X(TNullableUInt32, DefaultNumberUp)                  \
  X(TNullableString, DefaultPaperType)                 \
  X(TNullableUInt32, DefaultPriority)                  \
  X(TNullableString, Description)                      \
  X(TNullableUInt16, DetectedErrorState)               \
  X(TNullableString, DeviceID)                         \
  X(TNullableBoolean, Direct)                          \
  X(TNullableBoolean, DoCompleteFirst)                 \
  X(TNullableString, DriverName)                       \
  X(TNullableBoolean, EnableBIDI)                      \
  X(TNullableBoolean, EnableDevQueryPrint)             \
  X(TNullableBoolean, ErrorCleared)                    \
  X(TNullableString, ErrorDescription)                 \
  X(TNullableStringArray, ErrorInformation)            \
  X(TNullableUInt16, ExtendedDetectedErrorState)       \
  X(TNullableUInt16, ExtendedPrinterStatus)            \
  X(TNullableBoolean, Hidden)                          \
  X(TNullableUInt32, HorizontalResolution)             \
  X(TNullableDateTime, InstallDate)                    \
  X(TNullableUInt32, JobCountSinceLastReset)           \
  X(TNullableBoolean, KeepPrintedJobs)                 \
  X(TNullableUInt16Array, LanguagesSupported)          \
  X(TNullableUInt32, LastErrorCode)                    \
  X(TNullableBoolean, Local)                           \
  X(TNullableString, Location)                         \
  X(TNullableUInt16, MarkingTechnology)                \
  X(TNullableUInt32, MaxCopies)                        \
  X(TNullableUInt32, MaxNumberUp)                      \
  X(TNullableUInt32, MaxSizeSupported)                 \
  X(TNullableStringArray, MimeTypesSupported)          \
  X(TNullableString, Name)                             \
  X(TNullableStringArray, NaturalLanguagesSupported)   \
  X(TNullableBoolean, Network)                         \
  X(TNullableUInt16Array, PaperSizesSupported)         \
  X(TNullableStringArray, PaperTypesAvailable)         \
  X(TNullableString, Parameters)                       \
  X(TNullableString, PNPDeviceID)                      \
  X(TNullableString, PortName)                         \
  X(TNullableUInt16Array, PowerManagementCapabilities) \
  X(TNullableBoolean, PowerManagementSupported)        \
  X(TNullableStringArray, PrinterPaperNames)           \
  X(TNullableUInt32, PrinterState)                     \
  X(TNullableUInt16, PrinterStatus)                    \
  X(TNullableString, PrintJobDataType)                 \
  X(TNullableString, PrintProcessor)                   \
  X(TNullableUInt32, Priority)                         \
  X(TNullableBoolean, Queued)                          \
  X(TNullableBoolean, RawOnly)                         \
  X(TNullableString, SeparatorFile)                    \
  X(TNullableString, ServerName)                       \
  X(TNullableBoolean, Shared)                          \
  X(TNullableString, ShareName)                        \
  X(TNullableBoolean, SpoolEnabled)                    \
  X(TNullableDateTime, StartTime)                      \
  X(TNullableString, Status)                           \
  X(TNullableUInt16, StatusInfo)                       \
  X(TNullableString, SystemCreationClassName)          \
  X(TNullableString, SystemName)                       \
  X(TNullableDateTime, TimeOfLastReset)                \
  X(TNullableDateTime, UntilTime)                      \
  X(TNullableUInt32, VerticalResolution)               \
  X(TNullableBoolean, WorkOffline)

// Printer details. A new record has every field empty (null in JSON); the printer record query of the
// spooler operations (printers/CupsSpooler.h) fills the fields that have a meaning on CUPS.
class TExtendedInfoPrinter {
 public:
#define VELM_DECLARE_FIELD(type, name) type name;
  VELM_EXTENDED_INFO_PRINTER_FIELDS(VELM_DECLARE_FIELD)
#undef VELM_DECLARE_FIELD

  // An object with exactly the 85 keys, in order.
  json ToJSON() const;
  // The JSON keys in order.
  static const std::vector<std::string>& Keys();
};

// Details of one print job, filled by the print jobs watcher.
class TPrintJobStatus {
 public:
  TNullableUInt32 Id;                // "id"
  TNullableUInt32 State;             // "state": the job's status bits
  TNullableString StateDescription;  // "state-description": the names of the set bits joined with ","
  TNullableUInt32 CompletedPages;    // "completed-pages"
  TNullableDateTime DateCompleted;   // "date-completed"
  TNullableDateTime DateCreation;    // "date-creation"
  TNullableDateTime DateProcessing;  // "date-processing"
  TNullableString Name;              // "name"
  TNullableString Printer;           // "printer"
  TNullableUInt32 TotalPages;        // "total-pages"
  TNullableString User;              // "user"
  TNullableString Paper;             // "paper"
  TNullableUInt32 Priority;          // "priority"
  TNullableUInt32 TotalBytes;        // "total-bytes"
  TNullableUInt32 PrintedBytes;      // "printed-bytes"
  // The change flags of the notification that produced the record; not part of the JSON form.
  std::uint32_t ChangeFlags = 0;
  // Set once the print server or the printer has aborted or cancelled the job: the printer's reason (its
  // message for the job, else the job's state reasons). Empty otherwise; not part of the JSON form.
  std::string FailureReason;
  // The job's own user cancelled it (the state reasons say so); not part of the JSON form.
  bool CanceledByUser = false;

  json ToJSON() const;
};

// The printer status bits (the spooler's PRINTER_STATUS_* values, which IppPrinterStatusBits makes from
// a CUPS printer's state) as their names, in the fixed order of the names table.
std::vector<std::string> PrinterStatusNames(std::uint32_t status);

// The job status bits (the spooler's JOB_STATUS_* values) as their names joined with ",", in the fixed
// order of the job state names: PAUSED, ERROR, DELETING, SPOOLING, PRINTING, OFFLINE, PAPEROUT, PRINTED,
// DELETED, BLOCKED_DEVQ, USER_INTERVENTION, RESTART, COMPLETE, RETAINED.
std::string JobStatusDescription(std::uint32_t status);

// The spooler's change flags of print job notifications (TPrintJobStatus::ChangeFlags).
enum : std::uint32_t { kJobAdded = 0x100, kJobChanged = 0x200, kJobDeleted = 0x400 };

}  // namespace velm
