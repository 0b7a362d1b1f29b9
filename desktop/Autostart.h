// The Autostart menu item's state: the setting AutoRestart and, on a Linux desktop, the XDG autostart entry
// "<config home>/autostart/<internal name>.desktop" that makes the session start the agent at log-in.
// No Qt here: the file is plain text and the tests read it directly.
#pragma once

#include <filesystem>
#include <string>

namespace velm {

// The setting AutoRestart; true when absent.
bool ReadAutoRestart();

// Stores on in AutoRestart and writes (on) or removes (off) the autostart entry. Throws
// std::runtime_error naming the file when the entry cannot be written or removed; the setting is written
// first, as the menu item's action did before the entry existed.
void SetAutoRestart(bool on);

// Makes the autostart entry match the setting (called when the tray starts, so that the check mark tells
// the truth from the first run on). Throws like SetAutoRestart.
void SyncAutostartEntry();

// $XDG_CONFIG_HOME/autostart/<internal name>.desktop, with ~/.config when XDG_CONFIG_HOME is unset or not
// absolute (as the XDG base directory rules say).
std::filesystem::path AutostartEntryPath();

// The text of the entry that starts executable (quoted by the desktop entry rules for Exec).
std::string AutostartEntryText(const std::filesystem::path& executable);

}  // namespace velm
