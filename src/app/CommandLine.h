// The command line: short options ("-c"), long options ("--version") and configuration options
// ("--Port=26000"), recognised anywhere among the parameters; names are case-sensitive.
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velm {

class TCommandLine {
 public:
  TCommandLine() = default;
  explicit TCommandLine(const std::vector<std::string>& args);  // without the program name
  // The process's parameters. "--ProxyPass=-" takes the password from the first line of input; a password
  // given in the parameter itself is wiped from argv once read, since every local user can read a
  // process's parameters (ps, /proc).
  static TCommandLine FromArgv(int argc, char** argv, std::istream& input);

  bool ReinstallCertificates() const { return Has('c', "reinstall-certificates"); }
  bool Quiet() const { return Has('q', "quiet"); }
  bool Version() const { return Has('v', "version"); }
  bool Debug() const { return Has('d', "debug"); }
  bool Verbose() const { return longs_.count("verbose") != 0; }
  bool Help() const { return Has('h', "help"); }
  // Runs without the desktop shell even when a display is available.
  bool Headless() const { return longs_.count("headless") != 0; }
  // The value of "--key=value" (text after the first "="), empty when absent or given without a value.
  std::string Value(const std::string& key) const;

  // --- Administration modes: they run beside a running agent and end at once. ---
  // "--allow-site=URL" / "--block-site=URL": the text given, which may be empty; nullopt when absent.
  std::optional<std::string> AllowSite() const { return Option("allow-site"); }
  std::optional<std::string> BlockSite() const { return Option("block-site"); }
  bool ListSites() const { return longs_.count("list-sites") != 0; }
  // With --allow-site / --block-site: the machine's allow list and the browsers' policies (root).
  bool System() const { return longs_.count("system") != 0; }
  bool Doctor() const { return longs_.count("doctor") != 0; }
  bool Json() const { return longs_.count("json") != 0; }
  // Takes the agent's certificate authority out of Firefox's policy file (the package's removal).
  bool RemoveFirefoxPolicy() const { return longs_.count("remove-firefox-policy") != 0; }
  // --- end of the administration modes ---

  static std::string HelpText();

 private:
  bool Has(char shortName, const std::string& longName) const;
  std::optional<std::string> Option(const std::string& longName) const;
  std::vector<char> shorts_;
  std::map<std::string, std::string> longs_;  // name -> value (empty for plain switches)
};

// The keys that the command line may set or delete, in the order they are applied.
inline const std::vector<std::string>& CommandLineConfigKeys() {
  static const std::vector<std::string> keys = {"ProxyHost", "ProxyPort", "ProxyUser",
                                                "ProxyPass", "ProxyAuth", "Port"};
  return keys;
}

// Applies the configuration options to the configuration store and returns the list of changes
// ("Key=value" or "Key<deleted>").
std::vector<std::string> ApplyConfigurationOptions(const TCommandLine& cmd);

}  // namespace velm
