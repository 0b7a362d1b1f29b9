/*
 * Drives one scanner through the SANE C API, from opening it to the last page. The constructor
 * opens the device, applies the job's settings by option name and fixes the page limit; NextPage
 * then starts and reads one frame after another until a page is complete, with its samples brought
 * to 8 bits. StartSane must succeed before devices are listed or opened, as SANE requires
 * sane_init first. Settings are best effort, while a failure to open, start or read is thrown as
 * TScanError.
 */
#include "devices/sane/SaneDevice.h"

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cstring>

#include "devices/sane/ScanWire.h"

namespace velm {
namespace {

// Option numbers differ between backends, so options are found by name. The result is -1 for an
// option that is missing, inactive or not settable, which callers take as "leave it alone". Option
// 0 holds the number of options including itself, hence the loop from 1. Setting one option can
// change which others are active, so each setter looks its option up afresh.
int FindOption(SANE_Handle handle, const char* name) {
  SANE_Int count = 0;
  if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return -1;
  for (int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
    if (d && d->name && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap) &&
        SANE_OPTION_IS_SETTABLE(d->cap))
      return i;
  }
  return -1;
}

// The string values an option offers.
std::vector<std::string> StringValues(SANE_Handle handle, int option) {
  std::vector<std::string> values;
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, option);
  // constraint is a union, so string_list may be read only for this constraint type; other options
  // give no values. The list ends with a null pointer.
  if (d && d->type == SANE_TYPE_STRING && d->constraint_type == SANE_CONSTRAINT_STRING_LIST)
    for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) values.emplace_back(*s);
  return values;
}

// Sets a string option when the device has it; a refusal keeps the device's own setting.
void SetString(SANE_Handle handle, const char* name, const std::string& value) {
  const int option = FindOption(handle, name);
  if (option < 0) return;
  // A backend may use the whole option size of the buffer, so the value is padded with zeros:
  // "Gray" in an option of size 10 goes as 4 characters and 6 zeros. A longer value still gets its
  // terminator.
  std::vector<char> buffer(value.begin(), value.end());
  buffer.resize(std::max<std::size_t>(buffer.size() + 1, sane_get_option_descriptor(handle, option)->size),
                '\0');
  sane_control_option(handle, option, SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
}

// Sets a number option (integer or fixed) when the device has it; max: the largest value allowed.
void SetNumber(SANE_Handle handle, const char* name, double value, bool max = false) {
  const int option = FindOption(handle, name);
  if (option < 0) return;
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, option);
  // Only a single number fits in word; for an option that holds an array the backend would read
  // past it.
  if (d->size != sizeof(SANE_Word) || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED)) return;
  SANE_Word word;
  if (max) {
    if (d->constraint_type != SANE_CONSTRAINT_RANGE) return;
    word = d->constraint.range->max;
  } else {
    // A fixed value has 16 fraction bits: 210 mm goes as 13762560 to a fixed option and as 210 to
    // an integer one, which loses any fraction.
    word = d->type == SANE_TYPE_FIXED ? SANE_FIX(value) : static_cast<SANE_Word>(value);
  }
  sane_control_option(handle, option, SANE_ACTION_SET_VALUE, &word, nullptr);
}

// Folds only A to Z, so the result does not depend on the locale.
bool ContainsIgnoringCase(std::string text, std::string part) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return s;
  };
  return lower(std::move(text)).find(lower(std::move(part))) != std::string::npos;
}

// Samples of a frame as 8 bits, rows without padding (1-bit lineart: set bits are black).
std::vector<std::uint8_t> ToEightBits(const std::vector<std::uint8_t>& frame,
                                             const SANE_Parameters& p, int samples, int lines) {
  // Input rows step by bytes_per_line, which may include padding, and output rows by the sample
  // count: 100 one-bit pixels take at least 13 bytes in and exactly 100 out.
  const std::size_t perRow = static_cast<std::size_t>(p.pixels_per_line) * samples;
  std::vector<std::uint8_t> out(perRow * lines);
  for (int y = 0; y < lines; ++y) {
    const std::uint8_t* row = frame.data() + static_cast<std::size_t>(p.bytes_per_line) * y;
    std::uint8_t* to = out.data() + perRow * y;
    // At depth 1 the leftmost pixel is the highest bit: sample 10 comes from byte 1 with mask
    // 0x20.
    for (std::size_t i = 0; i < perRow; ++i) {
      if (p.depth == 8)
        to[i] = row[i];
      else if (p.depth == 16)
        to[i] = row[i * 2 + 1];  // SANE's 16-bit samples are in host order: the high byte on x86
      else
        to[i] = (row[i >> 3] & (0x80 >> (i & 7))) ? 0 : 255;
    }
  }
  return out;
}

}  // namespace

bool StartSane(std::string& why) {
  SANE_Int version = 0;
  const SANE_Status status = sane_init(&version, nullptr);
  if (status == SANE_STATUS_GOOD) return true;
  why = std::string("SANE did not start: ") + sane_strstatus(status);
  return false;
}

std::vector<std::string> ListSaneDevices() {
  const SANE_Device** devices = nullptr;
  std::vector<std::string> names;
  // SANE_FALSE asks for network devices as well as local ones. The array belongs to SANE and lasts
  // only until a later call, so the names are copied. A failure looks the same as no scanner: an
  // empty list.
  if (sane_get_devices(&devices, SANE_FALSE) != SANE_STATUS_GOOD || !devices) return names;
  for (int i = 0; devices[i]; ++i)
    if (devices[i]->name) names.emplace_back(devices[i]->name);
  return names;
}

TSaneDevice::TSaneDevice(const std::string& name, const TScanSettings& settings) {
  SANE_Handle handle = nullptr;
  const SANE_Status status = sane_open(name.c_str(), &handle);
  // A constructor that throws gets no destructor call; here nothing has been opened yet, so
  // nothing is left to close.
  if (status != SANE_STATUS_GOOD) throw TScanError("Scanner source error: " + SaneStatusText(status));
  handle_ = handle;
  // The mode goes first because it can change which depths and resolutions the device offers.
  SetString(handle_, SANE_NAME_SCAN_MODE,
            settings.Color ? SANE_VALUE_SCAN_MODE_COLOR : SANE_VALUE_SCAN_MODE_GRAY);
  SetNumber(handle_, SANE_NAME_BIT_DEPTH, 8);
  SetNumber(handle_, SANE_NAME_SCAN_RESOLUTION, settings.Resolution);
  // A size the page gives is measured from the bed's corner; without one the device keeps its own default
  // area (a scanner whose default is A4 on a larger bed scans A4, not the whole bed).
  if (settings.WidthMm > 0) {
    SetNumber(handle_, SANE_NAME_SCAN_TL_X, 0);
    SetNumber(handle_, SANE_NAME_SCAN_BR_X, settings.WidthMm);
  }
  if (settings.HeightMm > 0) {
    SetNumber(handle_, SANE_NAME_SCAN_TL_Y, 0);
    SetNumber(handle_, SANE_NAME_SCAN_BR_Y, settings.HeightMm);
  }
  // The feeder only when the device has one; otherwise one page from the flatbed.
  const int source = FindOption(handle_, SANE_NAME_SCAN_SOURCE);
  std::string chosen;
  if (source >= 0) {
    for (const std::string& value : StringValues(handle_, source)) {
      const bool feeder = ContainsIgnoringCase(value, "ADF") || ContainsIgnoringCase(value, "feeder");
      const bool duplex = ContainsIgnoringCase(value, "duplex");
      // The first feeder source is taken, and a later one replaces it when its duplex matches the
      // job. Given "ADF" and then "ADF Duplex", a duplex job ends with the second, while a
      // one-sided job keeps the first.
      if (settings.Feeder && feeder && (chosen.empty() || duplex == settings.Duplex)) chosen = value;
      if (!settings.Feeder && chosen.empty() && ContainsIgnoringCase(value, "flatbed")) chosen = value;
    }
    if (!chosen.empty()) SetString(handle_, SANE_NAME_SCAN_SOURCE, chosen);
  }
  feeder_ = settings.Feeder && !chosen.empty() && !ContainsIgnoringCase(chosen, "flatbed");
  // Duplex can also be a switch of its own, apart from the source names.
  if (FindOption(handle_, "duplex") >= 0) {
    SANE_Bool duplex = settings.Duplex ? SANE_TRUE : SANE_FALSE;
    sane_control_option(handle_, FindOption(handle_, "duplex"), SANE_ACTION_SET_VALUE, &duplex, nullptr);
  }
  // -1 means no limit: a feeder with PageLimit 0 runs until it is empty, one with 5 stops after
  // five pages. Without a feeder it is one page, whatever PageLimit says.
  limit_ = feeder_ ? (settings.PageLimit >= 1 ? settings.PageLimit : -1) : 1;
}

// sane_cancel may be called with no scan running, and it ends one that an exception left
// unfinished before the handle is closed.
TSaneDevice::~TSaneDevice() {
  sane_cancel(handle_);
  sane_close(handle_);
}

bool TSaneDevice::NextPage(TScanPage& page, const std::function<bool()>& cancelled,
                           const std::function<void()>& progress) {
  if (limit_ >= 0 && taken_ >= limit_) return false;
  if (cancelled()) return false;
  page = TScanPage{};
  std::vector<std::uint8_t> planes[3];
  // An empty feeder is a normal end only before a page's first frame; later it means that colour
  // planes are missing, and it is thrown as an error.
  bool first = true;
  // Each round reads one frame. Grey and RGB pages need one round, three-pass colour needs one for
  // each plane.
  for (;;) {
    const SANE_Status started = sane_start(handle_);
    // An empty feeder ends the batch.
    if (started == SANE_STATUS_NO_DOCS && first) return false;
    if (started == SANE_STATUS_CANCELLED) return false;
    if (started != SANE_STATUS_GOOD) throw TScanError("Scanner source error: " + SaneStatusText(started));
    first = false;
    SANE_Parameters p{};
    // Parameters are exact only after sane_start, so they are read again for each frame. Other
    // depths must be refused here, because ToEightBits treats whatever is not 8 or 16 as 1 bit.
    if (sane_get_parameters(handle_, &p) != SANE_STATUS_GOOD || p.pixels_per_line <= 0 ||
        (p.depth != 1 && p.depth != 8 && p.depth != 16))
      throw TScanError("Scanner source error: " + SaneStatusText(SANE_STATUS_INVAL));
    std::vector<std::uint8_t> frame;
    // A device that cannot tell the length in advance reports -1 lines; its frame grows as data
    // arrives, and only the check in the read loop bounds it. For A4 in RGB at 300 dpi, 7440 bytes
    // by 3508 lines reserve 26099520 bytes at once.
    if (p.lines > 0) {
      const std::size_t expected = static_cast<std::size_t>(p.bytes_per_line) * p.lines;
      if (expected > scanwire::kMaxPageBytes)
        throw TScanError("Scanner source error: " + SaneStatusText(SANE_STATUS_NO_MEM));
      frame.reserve(expected);
    }
    SANE_Byte buffer[65536];
    SANE_Int length = 0;
    SANE_Status status;
    // A good read may bring fewer bytes than asked for, so only length bytes count. The normal end
    // of a frame is SANE_STATUS_EOF.
    while ((status = sane_read(handle_, buffer, sizeof buffer, &length)) == SANE_STATUS_GOOD) {
      if (cancelled()) {
        sane_cancel(handle_);
        return false;
      }
      progress();
      if (frame.size() + length > scanwire::kMaxPageBytes)
        throw TScanError("Scanner source error: " + SaneStatusText(SANE_STATUS_NO_MEM));
      frame.insert(frame.end(), buffer, buffer + length);
    }
    if (status == SANE_STATUS_CANCELLED) return false;
    if (status != SANE_STATUS_EOF) throw TScanError("Scanner source error: " + SaneStatusText(status));
    // The height comes from the bytes received, not from p.lines, so ToEightBits stays within the
    // frame when a scan ends early. A partial last row is dropped: 1000 bytes at 300 per line make
    // 3 lines.
    const int lines = static_cast<int>(frame.size() / p.bytes_per_line);
    page.Width = p.pixels_per_line;
    page.Height = lines;
    const int samples = p.format == SANE_FRAME_RGB ? 3 : 1;
    std::vector<std::uint8_t> eight = ToEightBits(frame, p, samples, lines);
    if (p.format == SANE_FRAME_RGB || p.format == SANE_FRAME_GRAY) {
      page.Channels = samples;
      page.Pixels = std::move(eight);
      break;
    }
    // Three-pass devices send red, green and blue as separate frames.
    const int plane = p.format == SANE_FRAME_RED ? 0 : p.format == SANE_FRAME_GREEN ? 1 : 2;
    planes[plane] = std::move(eight);
    if (p.last_frame) {
      page.Channels = 3;
      // Pixel i takes bytes 3i to 3i+2, one from each plane. The size is that of the last frame;
      // where a plane is shorter, its colour is 0.
      const std::size_t count = static_cast<std::size_t>(page.Width) * page.Height;
      page.Pixels.resize(count * 3);
      for (std::size_t i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c) page.Pixels[i * 3 + c] = i < planes[c].size() ? planes[c][i] : 0;
      break;
    }
  }
  // Counted only for a complete page, so a cancelled or failed one does not use up the limit.
  ++taken_;
  // A flatbed scan (or the last sheet wanted) ends here; a feeder keeps going with the next sane_start.
  if (!feeder_ || (limit_ >= 0 && taken_ >= limit_)) sane_cancel(handle_);
  return true;
}

// NextPage also passes statuses of its own choice: INVAL for parameters it cannot handle and
// NO_MEM for a page above the size limit. These two texts therefore need not come from the device.
std::string SaneStatusText(int status) {
  switch (status) {
    case SANE_STATUS_JAMMED:
      return "The feeder is jammed";
    case SANE_STATUS_NO_MEM:
      return "Not enough memory to perform operation";
    case SANE_STATUS_INVAL:
      return "Data parameter out of range";
    case SANE_STATUS_UNSUPPORTED:
      return "Operation not supported by capability";
    case SANE_STATUS_IO_ERROR:
      return "The device went offline prior to or during this operation";
    default:
      return sane_strstatus(static_cast<SANE_Status>(status));
  }
}

}  // namespace velm
