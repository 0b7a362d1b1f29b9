// A small scripted printer device for the tests of the device-independent printer object and the canvas:
// a fixed printer list, selections counted, papers and rectangles given by the test.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "printing/HarPrinters.h"
#include "documents/render/PrinterCanvas.h"
#include "support/TestSupport.h"

namespace velm {

// A device with a fixed printer list; it counts selections and can refuse some printers.
class ScriptedDevice : public TPrinter {
 public:
  explicit ScriptedDevice(std::vector<std::string> names) : names_(std::move(names)) {}
  ~ScriptedDevice() override { Destroy(); }

  std::set<std::string> refused;  // names the device cannot open
  int selectCalls = 0;
  std::vector<TNamedId> papers;             // empty: the printer reports none
  std::map<std::string, TPaperArea> rects;  // portrait rectangles of papers
  int dpi = 300;
  bool failBeginDoc = false;
  std::string beganOn;  // the printer selected when the last document began
  bool withCanvas = true;
  SpoolFile lastOutput;

  // Writes the last document's output (a PDF) to path, for reading it back; returns path.
  std::filesystem::path SaveOutput(const std::filesystem::path& path) {
    const auto bytes = lastOutput.ReadAll();
    test::WriteFileText(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

 protected:
  void DoListPrinters(std::vector<TPrinterEntry>& list) override {
    for (const auto& name : names_) list.push_back({name, nullptr});
  }
  int DoSelectPrinter(const std::string& name) override {
    ++selectCalls;
    if (refused.count(name)) return -1;
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (EqualsIgnoreCase(names_[i], name)) return static_cast<int>(i);
    return -1;
  }
  void DoListPapers(std::vector<TNamedId>& list) override { list = papers; }
  std::string DoGetPaperName() override { return paper_; }
  void DoSetPaperName(const std::string& name) override { paper_ = name; }
  std::string DoGetDefaultPaperName() override {
    return papers.empty() ? std::string() : papers.front().Name;
  }
  int DoGetPaperRect(const std::string& name, TPaperArea& area) override {
    auto found = rects.find(name);
    if (found == rects.end()) return -1;
    area = OrientPaperArea(found->second, orientation_);
    return 0;
  }
  int DoGetXDPI() override { return dpi; }
  int DoGetYDPI() override { return dpi; }
  int DoGetCopies() override { return copies_; }
  void DoSetCopies(int value) override { copies_ = value; }
  TPrinterOrientation DoGetOrientation() override { return orientation_; }
  void DoSetOrientation(TPrinterOrientation value) override { orientation_ = value; }
  void DoBeginDoc() override {
    beganOn = PrinterName();
    if (failBeginDoc) throw EPrinter("device refused the document");
  }
  std::int32_t DoEndDoc(bool aborted) override {
    if (ExistingCanvas()) lastOutput = ExistingCanvas()->TakeOutput();
    return aborted ? 0 : 42;
  }
  TCanvasClass DoDefaultCanvasClass() override {
    if (!withCanvas) return {};
    return [](TPrinter& printer) { return std::make_unique<TPrinterCanvas>(printer); };
  }

 private:
  static bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
  std::vector<std::string> names_;
  int copies_ = 1;
  std::string paper_;
  TPrinterOrientation orientation_ = TPrinterOrientation::poPortrait;
};

}  // namespace velm
