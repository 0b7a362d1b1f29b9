// The printer questions that the miscellaneous request handler answers: "get_default_paper_name",
// "get_default_tray_name", "get_paper_info", "get_papers" and "get_trays".
//
// Each function takes the request's "data" object and returns the value that the reply carries as its
// "result" member. "printer_name" and "paper_name" are read as text whatever their JSON type (a number
// gives its decimal text); an absent (or null) parameter gives the empty answer of its question.
// Failures throw EPrinter (printing/HarPrinters.h) with the text for the page: an unknown printer
// ("Printer \"%s\" doesn't exist."), a paper the printer does not list ("Paper \"%s\" not supported!"), a
// print server that does not answer.
//
// Threads: any thread. Each call works on a printer device object of its own, so a question never
// disturbs a document that the process-wide Printer is printing. Each call makes a few requests to the
// print server (a few milliseconds on a local one).
#pragma once

#include "common/Json.h"

namespace velm {

// A string: the printer's default paper name; "" without "printer_name".
json GetDefaultPaperName(const json& data);
// A string: the printer's default tray name ("" when the printer names none); "" without "printer_name".
json GetDefaultTrayName(const json& data);
// An object {"dpi", "width", "height", "printableArea": {"left", "top", "right", "bottom"}} in device
// pixels of the printer's resolution; {} without "printer_name" or "paper_name".
json GetPaperInfo(const json& data);
// An object {"papers": [names]}; {} without "printer_name".
json GetPapers(const json& data);
// An object {"trays": [names]}; {} without "printer_name".
json GetTrays(const json& data);

}  // namespace velm
