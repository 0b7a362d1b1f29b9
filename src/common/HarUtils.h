// Branding values, version texts, data directories and small helpers shared by every part of the agent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// The branding of this build after start-up resolution: placeholders replaced by their debug defaults.
// Resolved once by ResolveBranding() before any thread starts; read-only afterwards.
struct Branding {
  std::string ProductName;
  std::string InternalName;
  std::string CompanyName;
  std::string ShortCompanyName;
  std::string CompanyCountry;
  std::string Website;
  std::uint16_t DefaultPort = 0;
};

// Applies the build's constants with the debug defaults for values still equal to their placeholders.
void ResolveBranding();
// Replaces the process branding (tests use it to run as a release build or under another name).
void SetBranding(const Branding& branding);
const Branding& GetBranding();
// Converts the default-port text of the build: 0 or a text that does not convert gives 25443.
std::uint16_t ParseDefaultPort(std::string_view text);

// "major.minor.release.build" and "major.minor".
std::string GetVersion();
std::string GetShortVersion();

// ASCII-only lower and upper casing (other bytes, UTF-8 included, stay as they are).
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);
std::string Trim(std::string_view text);

// Per-user data directory, with a trailing "/": LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share,
// followed by "/." + short company name + "/" + internal name + "/" (both lower-cased, ASCII only).
// An override set with ActForUser wins.
std::filesystem::path GetUserDataDir();

// The elevated run on behalf of another user: from now on GetUserDataDir() is that user's data directory
// (given with a trailing "/" or not) and ActingForUser() is true. Call once, at start-up, before any thread.
void ActForUser(const std::filesystem::path& dataDir);
// Whether this (root) process works for another user: it reads that user's settings but writes nothing
// of theirs (the user's own agent does that without any rights).
bool ActingForUser();
// Machine setting file: /etc/<short company>/<internal name>/v<major>/machine.config, unless the
// environment variable VELM_MACHINE_CONFIG names another file (tests and relocated installs use it).
std::filesystem::path GetMachineConfigPath();
// A value of the machine setting file (root element attributes); def when the file or the key is missing.
std::string ReadMachineSetting(const std::string& key, const std::string& def = {});
// Installation directory with a trailing "/": the machine setting InstallationDir, else the directory of
// the running executable.
std::filesystem::path GetInstallationDir();
std::filesystem::path GetExecutablePath();

// This machine's host name (gethostname); empty when it cannot be read.
std::string GetHostName();

// Four dot-separated decimal parts of 0..255; blanks may follow the last part only.
bool IsIPv4Address(std::string_view text);
// IPv4 addresses of the local host name, in resolver order, without duplicates.
std::vector<std::string> GetLocalIPv4Addresses();

// Lines of a text file without their line ends (LF or CR LF). A missing file is created empty first.
std::vector<std::string> LoadLinesFromFile(const std::filesystem::path& path);

// USER, else the passwd entry of the real uid.
std::string GetCurrentUserName();
// A new random GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hexadecimal).
std::string NewGuidText();

// Rounds to the nearest integer, halves to the even neighbour.
std::int64_t RoundHalfEven(double value);

// Creates a directory and its parents private to the user (0700) when missing.
void CreatePrivateDirectories(const std::filesystem::path& dir);

}  // namespace velm
