// The steps shared by single jobs and groups for one file: unpack it, set the copies and the device's raw
// mode, and print it through the job's target.
#pragma once

namespace velm {

class TClientPrintJobParser;
class TJobFileInfo;
class TPrinter;
class Desktop;

// Job runner. Throws with the text for the page.
void PrintJobFile(TClientPrintJobParser& parser, TJobFileInfo& file, TPrinter& device, Desktop* owner);

}  // namespace velm
