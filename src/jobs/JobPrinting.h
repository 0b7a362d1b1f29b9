// The steps shared by single jobs and groups for one file: unpack it, decrypt its password, set up the
// job's target, and print it pass by pass (asking the user to turn the paper between the passes of a
// manual duplex file). Documents are drawn by the render worker and submitted here with the settings the
// worker answered; raw data and generic files go to the target as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velm {

class TClientPrintJobParser;
class TJobFileInfo;
class TPrinter;
class Desktop;

// The text that asks the user to turn the paper when the file gives none.
inline constexpr const char* kDuplexText =
    "First half of the print job has been printed.\r\nPlease flip over the printed papers for the second "
    "side "
    "printing and then click [OK];";

// Turns the page's (encrypted) password into the plain one.
using TDecryptPassword = std::function<std::string(const std::string& encrypted)>;
// Told the print server's job ids of each pass as the pass ends (0: a document whose id is unknown).
using TOnJobs = std::function<void(const std::vector<std::uint32_t>& jobIds)>;

// Throws with the text for the page. Blocks the calling thread (the page's lane) for the whole file.
void PrintJobFile(TClientPrintJobParser& parser, TJobFileInfo& file, TPrinter& device, Desktop* owner,
                  const TDecryptPassword& decrypt, const TOnJobs& onJobs);

}  // namespace velm
