/*
 * Turns the process's parameters into short letters and a name-to-value map, and carries the
 * configuration options among them over to the configuration store. FromArgv settles the proxy
 * password first and then hands the list to the constructor, which sorts each parameter into
 * shorts_ or longs_; the queries only look things up in these two. An unknown long option is
 * stored without complaint. ApplyConfigurationOptions works from the parsed result through Value
 * and touches only the keys that CommandLineConfigKeys names.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/HarUtils.h"
#include "config/ConfigManager.h"

namespace velm {

TCommandLine::TCommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // The parameters that wrap an elevated copy's options carry no meaning of their own.
    if (a == "/params" || a == "/endparams") continue;
    // The length test leaves out a bare "--", which fails the short form below as well and is
    // dropped.
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      const std::string body = a.substr(2);
      const auto eq = body.find('=');
      // Only the first "=" splits, so a value may hold more of them: "--ProxyUser=a=b" gives the
      // name ProxyUser and the value "a=b". Because emplace keeps an existing entry, the first of
      // repeated options wins: "--Port=1 --Port=2" leaves 1.
      if (eq == std::string::npos) {
        longs_.emplace(body, std::string());
      } else {
        longs_.emplace(body.substr(0, eq), body.substr(eq + 1));
      }
    } else if (a.size() == 2 && a[0] == '-' && a[1] != '-') {
      // One letter per parameter: "-cq" has three characters, fits neither form and is ignored.
      shorts_.push_back(a[1]);
    }
    // Anything else is ignored.
  }
}

TCommandLine TCommandLine::FromArgv(int argc, char** argv, std::istream& input) {
  static constexpr std::string_view kSecret = "--ProxyPass=";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // A copy, so the password is still at hand after its bytes in argv are zeroed.
    std::string arg = argv[i];
    if (arg.rfind(kSecret, 0) == 0) {
      if (arg.substr(kSecret.size()) == "-") {
        std::string line;
        // At end of input the line stays empty; the option then has an empty value, which changes
        // nothing in the configuration.
        std::getline(input, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        arg = std::string(kSecret) + line;
      } else {
        // The name stays readable and only the value is overwritten, up to but not including the
        // terminator: "--ProxyPass=abc" has 15 characters, the prefix 12, so 3 bytes are zeroed.
        std::memset(argv[i] + kSecret.size(), 0, arg.size() - kSecret.size());
      }
    }
    args.push_back(std::move(arg));
  }
  return TCommandLine(args);
}

// Either spelling is enough, and a long switch counts even with a value: "--quiet=no" still reads
// as given.
bool TCommandLine::Has(char shortName, const std::string& longName) const {
  return std::find(shorts_.begin(), shorts_.end(), shortName) != shorts_.end() || longs_.count(longName) != 0;
}

std::string TCommandLine::Value(const std::string& key) const {
  auto it = longs_.find(key);
  return it == longs_.end() ? std::string() : it->second;
}

// Keeps apart what Value merges: "--allow-site=" returns an empty string, a missing option
// nullopt.
std::optional<std::string> TCommandLine::Option(const std::string& longName) const {
  auto it = longs_.find(longName);
  if (it == longs_.end()) return std::nullopt;
  return it->second;
}

// Written by hand, not derived from the parser: a key added to CommandLineConfigKeys appears here
// only when its text is added too.
std::string TCommandLine::HelpText() {
  return "Usage: velm [options]\n"
         "  -c, --reinstall-certificates  install the certificate authority into the trust stores and exit\n"
         "  -q, --quiet                   when another instance runs, say so before exiting\n"
         "  -v, --version                 show the version and exit\n"
         "  -d, --debug                   activate the event log at start-up\n"
         "      --headless                no tray or windows: messages go to the console and the log,\n"
         "                                unknown sites are refused\n"
         "      --verbose                 list the configuration changes made by the options below\n"
         "      --ProxyHost=HOST  --ProxyPort=PORT  --ProxyUser=USER  --ProxyPass=PASSWORD\n"
         "      --ProxyAuth=NTLM|DIGEST|BASIC  --Port=PORT\n"
         "                                store the value in the configuration and exit;\n"
         "                                the value \"delete\" removes the key; --ProxyPass=- reads the\n"
         "                                password from the first line of standard input\n"
         // --- administration modes ---
         "      --allow-site=URL          add the site of URL (host, host:port, *.domain, host:*) to the\n"
         "                                allowed sites and exit (a running agent uses it at once)\n"
         "      --block-site=URL          add the site of URL to the blocked sites and exit\n"
         "      --list-sites              print the allowed and the blocked sites and exit\n"
         "      --allow-site=URL --system as root: allow the site for every user of the machine and\n"
         "                                let it reach the agent in every Chromium-family browser\n"
         "                                (managed policy LocalNetworkAccessAllowedForUrls)\n"
         "      --block-site=URL --system as root: take the site out of the machine's allowed sites and\n"
         "                                out of the browsers' policy\n"
         "      --doctor [--json]         check the port, certificates, trust stores, printers, scanners,\n"
         "                                serial ports and start-up entries, print a table (or JSON) and\n"
         "                                exit with 0 when everything a web page needs works, else 1\n"
         "      --remove-firefox-policy   take the certificate authority out of Firefox's policy file and\n"
         "                                exit (run as root by the package's removal)\n"
         // --- end of the administration modes ---

         "  -h, --help                    show this help and exit\n"
         "\n"
         "The server listens on loopback (127.0.0.1 and ::1) only. The configuration key ListenAddress\n"
         "names another address to listen on, or \"0.0.0.0\" for every IPv4 interface (then other machines\n"
         "can reach it, and any of them can claim the Origin of an approved site).\n";
}

std::vector<std::string> ApplyConfigurationOptions(const TCommandLine& cmd) {
  std::vector<std::string> changes;
  for (const std::string& key : CommandLineConfigKeys()) {
    const std::string value = cmd.Value(key);
    // The word is compared without regard to case, so "--Port=Delete" removes the key and reports
    // "Port<deleted>". An absent or empty option matches neither branch and leaves the stored
    // value alone.
    if (LowerAscii(value) == "delete") {
      TConfigManager::DeleteValue(key);
      changes.push_back(key + "<deleted>");
    } else if (!value.empty()) {
      TConfigManager::WriteString(key, value);
      // The list is shown and logged: proxy values never appear in it.
      changes.push_back(key + "=" + TConfigManager::ShownValue(key, value));
    }
  }
  return changes;
}

}  // namespace velm
