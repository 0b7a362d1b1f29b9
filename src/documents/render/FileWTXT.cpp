#include "documents/render/FileWTXT.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <unordered_map>

#include "common/HarUtils.h"
#include "printing/Fonts.h"
#include "documents/render/PagePlacement.h"
#include "documents/render/TextMeasure.h"
#include "runtime/EventLog.h"

namespace velm {

namespace {

constexpr double kMeasureDpi = 96.0;
// Tall letters and deep descenders (with accents above capitals): the height of a printed line.
constexpr const char* kLineHeightSample = "MOQqpj\xC3\x91\xC3\x93";
constexpr std::int32_t kDefaultFontSize = 10;
// Beyond this pango's sizes overflow and a single glyph would not fit a page anyway.
constexpr std::int32_t kMaxFontSize = 1000;

std::int32_t Round(double value) { return static_cast<std::int32_t>(RoundHalfEven(value)); }

// The whole file (or the range the settings point at).
std::string ReadContent(const TJobFileInfo& info) {
  std::uint64_t offset = 0, size = 0;
  const int fd = OpenFileData(info, offset, size);
  if (size > kMaxTextFileBytes) {
    ::close(fd);
    throw EPrinter(TextFileTooLarge(info.FileName));
  }
  std::string content;
  try {
    content.resize(size);
  } catch (const std::exception&) {
    ::close(fd);
    throw EPrinter(info.FileName + ": the text file is too large");
  }
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, content.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (done != size) throw EPrinter(info.FileName + ": the text file could not be read");
  return content;
}

// The lines of UTF-8 text; CR LF, LF and a lone CR each end a line, and a break at the very end opens no
// further line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

// The line with extra spaces added one at a time after its spaces, left to right and round again, so
// that `extra` spaces are spread as evenly as the spaces allow (the leftmost ones get one more).
std::string Spread(const std::string& line, std::int64_t extra) {
  const auto spaces = static_cast<std::int64_t>(std::count(line.begin(), line.end(), ' '));
  if (spaces == 0 || extra <= 0) return line;
  std::string result;
  std::int64_t index = 0;
  for (char c : line) {
    result += c;
    if (c != ' ') continue;
    const std::int64_t more = extra / spaces + (index < extra % spaces ? 1 : 0);
    result.append(static_cast<std::size_t>(more), ' ');
    ++index;
  }
  return result;
}

// Names that stand for "a font of this style" rather than for an installed family.
bool IsGenericFamily(const std::string& name) {
  static const char* const kGeneric[] = {"sans", "sans-serif", "serif", "mono", "monospace", "system-ui"};
  const std::string lower = LowerAscii(name);
  return std::any_of(std::begin(kGeneric), std::end(kGeneric), [&](const char* g) { return lower == g; });
}

bool IsInstalledFamily(const std::string& name) {
  try {
    const std::string lower = LowerAscii(name);
    for (const std::string& family : ListFontFamilies())
      if (LowerAscii(family) == lower) return true;
  } catch (const std::exception&) {
    // Without a font list nothing can be said; pango still picks a font.
    return true;
  }
  return false;
}

TPrinterOrientation DeviceOrientation(std::int32_t value) {
  // The values are the device's own (checked 0 to 3 when the job was parsed).
  return value >= 0 && value <= 3 ? static_cast<TPrinterOrientation>(value) : TPrinterOrientation::poPortrait;
}

}  // namespace

std::uint32_t TFileWTXT::ParseColor(const std::string& text) {
  std::string digits = text;
  if (!digits.empty() && digits[0] == '#') digits.erase(0, 1);
  if (digits.size() != 3 && digits.size() != 6) return 0;
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return 0;
  if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
}

TFileWTXT::TFileWTXT(TJobFileTXTInfo& info, TPrinter& device) : TFileBase(info, device), Settings(info) {
  std::string content = ReadContent(info);
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  // g_utf8_validate also refuses NUL bytes, which no text file holds.
  if (!g_utf8_validate(content.data(), static_cast<gssize>(content.size()), nullptr))
    throw EPrinter(info.FileName + ": the file is not UTF-8 text");

  if (info.FontSize > kMaxFontSize)
    throw EPrinter(info.FileName + ": font size " + std::to_string(info.FontSize) +
                   " is out of range (at most " + std::to_string(kMaxFontSize) + " points)");
  Font.Name = info.FontName.empty() ? "Sans" : info.FontName;
  Font.Size = info.FontSize > 0 ? info.FontSize : kDefaultFontSize;
  Font.Bold = info.Bold;
  Font.Italic = info.Italic;
  Font.Underline = info.Underline;
  Font.StrikeOut = info.Strikethrough;
  Font.Color = ParseColor(info.Color);

  // The width and height between the margins are those of the page as it prints, so the orientation is
  // set before the layout, not only when printing.
  PreviousOrientation = Device.Orientation();
  try {
    ApplyOrientation();
    Layout(SplitLines(content));
  } catch (...) {
    RestoreOrientation();
    throw;
  }
}

TFileWTXT::~TFileWTXT() { RestoreOrientation(); }

void TFileWTXT::RestoreOrientation() noexcept {
  if (!PreviousOrientation || Device.Printing()) return;
  try {
    if (Device.Orientation() != *PreviousOrientation) Device.SetOrientation(*PreviousOrientation);
  } catch (const std::exception&) {
    // Best effort (it runs from the destructor): the next job sets the orientation it needs.
  }
}

void TFileWTXT::ApplyOrientation() {
  const TPrinterOrientation wanted = DeviceOrientation(Settings.Orientation);
  if (Device.Orientation() != wanted) Device.SetOrientation(wanted);
}

TFileWTXT::TMargins TFileWTXT::Margins() {
  const int xdpi = Device.XDPI(), ydpi = Device.YDPI();
  return {Round(xdpi * Settings.MarginLeft), Round(ydpi * Settings.MarginTop),
          Round(xdpi * Settings.MarginRight), Round(ydpi * Settings.MarginBottom)};
}

void TFileWTXT::Layout(const std::vector<std::string>& source) {
  TTextMeasure measure(Font, kMeasureDpi);
  Family = measure.FamilyUsed();
  if (!Settings.FontName.empty() && !IsGenericFamily(Settings.FontName) &&
      !IsInstalledFamily(Settings.FontName))
    logger().Warning("The font \"" + Settings.FontName + "\" is not installed; the text file \"" +
                     Settings.FileName + "\" prints in \"" + Family + "\"");

  const int xdpi = Device.XDPI() > 0 ? Device.XDPI() : 1;
  const int ydpi = Device.YDPI() > 0 ? Device.YDPI() : 1;
  LineHeight = std::max(1, Round(ydpi / kMeasureDpi * measure.Height(kLineHeightSample)));
  const TMargins margins = Margins();
  const double availableWidth = Device.PageWidth() - margins.Left - margins.Right;
  const double availableHeight = Device.PageHeight() - margins.Top - margins.Bottom;
  const double scale = xdpi / kMeasureDpi;
  const double spaceWidth = measure.Width(" ") * scale;

  // A finished wrapped line; justified ones are padded to the right margin with extra spaces.
  auto emit = [&](const std::string& text) {
    if (Settings.Alignment == kJustify && spaceWidth > 0 && text.find(' ') != std::string::npos) {
      const double room = availableWidth - measure.Width(text) * scale;
      Lines.push_back(room > 0 ? Spread(text, static_cast<std::int64_t>(std::floor(room / spaceWidth)))
                               : text);
    } else {
      Lines.push_back(text);
    }
  };
  // The wrap limit and the widths of " word" at 96 dpi; a word is measured once per file.
  const double limit = availableWidth / scale;
  const double tolerance = Font.Size * kMeasureDpi / 72.0 * 0.5;
  std::unordered_map<std::string, double> wordWidths;
  auto spacedWordWidth = [&](const std::string& word) {
    auto found = wordWidths.find(word);
    if (found == wordWidths.end()) found = wordWidths.emplace(word, measure.Width(" " + word)).first;
    return found->second;
  };
  Lines.clear();
  for (const std::string& line : source) {
    if (Settings.Alignment == kNoWrap || line.empty()) {
      Lines.push_back(line);
      continue;
    }
    const std::vector<std::string> words = SplitWords(line);
    std::string current = words.front();
    double currentWidth = measure.Width(current);  // pixels at 96 dpi; exact or summed from the words
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Widths add up over a space (no kerning or shaping joins across it), so the sum of the words'
      // widths decides; only a sum close to the limit is measured whole, where a rounding difference could
      // change the break. Measuring every candidate whole made the layout quadratic in the line length.
      double width = currentWidth + spacedWordWidth(words[i]);
      if (std::abs(width - limit) <= tolerance) width = measure.Width(current + " " + words[i]);
      if (width > limit) {
        emit(current);
        current = words[i];
        currentWidth = measure.Width(current);
      } else {
        current += ' ';
        current += words[i];
        currentWidth = width;
      }
    }
    // The last piece of a paragraph keeps its natural spacing.
    Lines.push_back(current);
  }

  // A page holds at least one line, so that a line taller than the space between the margins still prints
  // (and the page count stays finite).
  LinesPerPage =
      std::max<std::int32_t>(1, static_cast<std::int32_t>(std::floor(availableHeight / LineHeight)));
  const auto pages = (static_cast<std::int64_t>(Lines.size()) + LinesPerPage - 1) / LinesPerPage;
  PageCount = static_cast<std::int32_t>(std::clamp<std::int64_t>(pages, 1, INT32_MAX));
}

std::uint32_t TFileWTXT::PrintPages(const std::vector<std::string>& pages) {
  ApplyOrientation();
  return PrintInDocument([&](int& rendered) {
    TPrinterCanvas& canvas = Device.Canvas();
    const int pixelsPerInch = canvas.Font().PixelsPerInch;
    canvas.Font() = Font;
    canvas.Font().PixelsPerInch = pixelsPerInch;
    const TMargins margins = Margins();
    const std::int32_t availableWidth = Device.PageWidth() - margins.Left - margins.Right;
    for (const std::string& entry : pages) {
      const int number = PageNumberOf(entry);
      if (number < 1 || number > PageCount)
        throw EPrinter(Settings.FileName + ": page " + entry + " does not exist (the text has " +
                       std::to_string(PageCount) + " pages)");
      if (rendered > 0) Device.NewPage();
      const std::size_t first = static_cast<std::size_t>(number - 1) * static_cast<std::size_t>(LinesPerPage);
      const std::size_t last = std::min(Lines.size(), first + static_cast<std::size_t>(LinesPerPage));
      std::int32_t y = margins.Top;
      for (std::size_t i = first; i < last; ++i, y += LineHeight) {
        const std::string& line = Lines[i];
        std::int32_t x = margins.Left;
        if (Settings.Alignment == kCenter)
          x += Round((availableWidth - canvas.TextWidth(line)) * 0.5);
        else if (Settings.Alignment == kRight)
          x += availableWidth - canvas.TextWidth(line);
        if (!line.empty()) canvas.TextOut(x, y, line);
      }
      // A page without text still comes out (blank) when it is ended.
      ++rendered;
    }
  });
}

void RegisterTxtKind() {
  RegisterFileKind(TFileKind::Txt, [](TJobFileInfo& info, TPrinter& device) -> std::unique_ptr<TFileBase> {
    return std::make_unique<TFileWTXT>(static_cast<TJobFileTXTInfo&>(info), device);
  });
}

}  // namespace velm
