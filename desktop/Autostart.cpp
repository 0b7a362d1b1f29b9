#include "desktop/Autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/HarUtils.h"
#include "config/ConfigManager.h"

namespace velm {
namespace {

std::runtime_error FileError(const std::string& what, const std::filesystem::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// An Exec argument: quoted when it holds a reserved character, with ", `, $ and \ escaped inside the quotes;
// then "%" doubled (field codes) and "\" doubled again (the string escape of the key file).
std::string ExecArgument(const std::string& arg) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`=";
  std::string quoted;
  if (arg.find_first_of(reserved) == std::string::npos && !arg.empty()) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    if (c == '%')
      out += "%%";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// A value of the key file on one line (a name with a line break would start a new key).
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void WriteFileAtomically(const std::filesystem::path& path, const std::string& text) {
  try {
    ReplaceFileAtomically(path, text, 0644);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Unable to write the autostart entry: ") + e.what());
  }
}

}  // namespace

bool ReadAutoRestart() { return TConfigManager::ReadBool("AutoRestart", true); }

std::filesystem::path AutostartEntryPath() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    throw std::runtime_error("Unable to find the autostart folder: HOME is not set");
  }
  return base / "autostart" / (GetBranding().InternalName + ".desktop");
}

std::string AutostartEntryText(const std::filesystem::path& executable) {
  const Branding& brand = GetBranding();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         OneLine(brand.ProductName) +
         "\n"
         "Comment=Lets approved web pages use this computer's printers, scanners and ports\n"
         "Exec=" +
         ExecArgument(executable.string()) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void SyncAutostartEntry() {
  const std::filesystem::path path = AutostartEntryPath();
  std::error_code ec;
  if (ReadAutoRestart()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw FileError("Unable to create the autostart folder", path.parent_path(), ec.value());
    // Rewritten every time: the executable may have moved since the entry was made.
    WriteFileAtomically(path, AutostartEntryText(GetExecutablePath()));
  } else if (!std::filesystem::remove(path, ec) && ec) {
    throw FileError("Unable to remove the autostart entry", path, ec.value());
  }
}

void SetAutoRestart(bool on) {
  TConfigManager::WriteBool("AutoRestart", on);
  SyncAutostartEntry();
}

}  // namespace velm
