/*
 * Gathers the findings of a health report on a Linux desktop: it reads /proc, the certificate
 * vault, browser NSS databases, CUPS, fonts, SANE, serial device files, the session bus and
 * autostart entries, and turns each finding into a row with a status and an advice text. The
 * checks share no state beyond the row vector, with one exception: CheckCertificates returns the
 * CA it read, and CheckTrustStores needs that store, so it has to run after it. The port check
 * works in two steps, first finding listening sockets by inode, then finding the processes that
 * hold those inodes.
 */
#include "app/DoctorChecks.h"

#include <grp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/main.h"
#include "certs/CertificateAuthority.h"
#include "certs/ExternalCommand.h"
#include "certs/TrustStores.h"
#include "certs/Vault.h"
#include "common/HarUtils.h"
#include "common/SerialPorts.h"
#include "config/ConfigManager.h"
#include "devices/sane/SaneScanners.h"
#include "printing/Fonts.h"
#include "printing/cups/CupsSpooler.h"

namespace velm::doctor {
namespace {

// Counted in days: a certificate with 10 days left gives a Warning, one with 90 days left is Ok.
constexpr int kExpiryWarningDays = 30;

void Add(std::vector<TDoctorCheck>& out, std::string area, std::string item, CheckStatus status,
         std::string detail) {
  out.push_back({std::move(area), std::move(item), status, std::move(detail)});
}

// The agent's command as the user types it.
std::string AgentCommand() { return GetExecutablePath().filename().string(); }

// Falls back to the number, such as "uid 1001", when the user database has no entry. The name is
// copied into a string at once because getpwuid returns storage that a later call may overwrite.
std::string UserName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : "uid " + std::to_string(uid);
}

std::string HomeRelative(const std::filesystem::path& path) {
  const char* home = std::getenv("HOME");
  const std::string text = path.string();
  // The slash added to HOME keeps a sibling directory from matching: with HOME=/home/u,
  // "/home/user2/x" stays as it is. substr drops only the HOME part, so "/home/u/.pki/nssdb"
  // becomes "~/.pki/nssdb".
  if (home && *home && StartsWith(text, std::string(home) + "/")) return "~" + text.substr(std::strlen(home));
  return text;
}

// ---- port ----

// Socket inodes listening on port, with their owners, from one /proc/net table.
void ListeningSockets(const char* table, std::uint16_t port, std::map<unsigned long, uid_t>& found) {
  // A table that cannot be opened, such as tcp6 on a kernel without IPv6, makes the loop end at
  // once and leaves found unchanged.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    // The order of these reads follows the columns of the table. The two queue sizes are joined by
    // a colon, as are the timer fields, so each pair is read as one word. A line too short to
    // reach the inode is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (state != "0A") continue;  // LISTEN
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 1F90, which is
    // 8080.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    found.emplace(inode, static_cast<uid_t>(uid));
  }
}

// Prefers the target of the exe link, since CheckPort compares this name with the agent's own file
// name. The link of another user's process is normally unreadable; then the command name is used,
// which the kernel cuts to 15 characters. The result is empty when neither can be read.
std::string ProgramOf(int pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(proc / "exe", ec).filename().string();
  if (!ec && !exe.empty()) {
    // The kernel adds this suffix when the program file was removed or replaced while it runs, for
    // example by a package upgrade. Left in place, it would make a running agent look like another
    // program.
    if (const std::size_t deleted = exe.find(" (deleted)"); deleted != std::string::npos) exe.erase(deleted);
    return exe;
  }
  std::ifstream comm(proc / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<TPortHolder> FindPortHolders(std::uint16_t port) {
  // Maps each listening socket's inode to its owner's uid. The inode is the link between the
  // network tables and the descriptors under /proc/PID/fd.
  std::map<unsigned long, uid_t> sockets;
  ListeningSockets("/proc/net/tcp", port, sockets);
  ListeningSockets("/proc/net/tcp6", port, sockets);
  std::vector<TPortHolder> holders;
  std::set<unsigned long> matched;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    // Only all-digit entries of /proc are processes. This test also protects the stoi below from a
    // name that is no number.
    if (sockets.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdError;
    // With the error code passed in, a descriptor directory this user may not open gives an empty
    // loop instead of an exception; its sockets then remain unmatched and are reported by owner
    // below.
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
      if (linkError || !StartsWith(target, "socket:[")) continue;
      // Skips the 8 characters of "socket:[" and stops at the bracket: "socket:[48213]" gives
      // 48213.
      const unsigned long inode = std::strtoul(target.c_str() + 8, nullptr, 10);
      const auto it = sockets.find(inode);
      if (it == sockets.end()) continue;
      const int pid = std::stoi(name);
      // A process that listens on both IPv4 and IPv6 holds two matching sockets but is listed
      // once. The second inode is still marked as matched, or it would come back below as an
      // unknown holder.
      if (std::none_of(holders.begin(), holders.end(), [&](const TPortHolder& h) { return h.pid == pid; }))
        holders.push_back({it->second, pid, ProgramOf(pid)});
      matched.insert(inode);
    }
  }
  // Sockets of processes this user may not look into: only their owner is known.
  for (const auto& [inode, uid] : sockets)
    if (!matched.count(inode)) holders.push_back({uid, 0, {}});
  return holders;
}

void CheckPort(std::vector<TDoctorCheck>& out) {
  // The default stays in force when the configuration cannot be read: the failure gets its own
  // row, and the port check goes on with this value.
  std::uint16_t port = GetBranding().DefaultPort;
  try {
    TConfigManager::Open();
    port = TMainForm::ReadConfiguredPort(port);
  } catch (const std::exception& e) {
    Add(out, "configuration", "settings", CheckStatus::Failed, e.what());
  }
  const std::string item = std::to_string(port);
  // Handled before the search, because 0 is a request for a system-chosen port and not a number a
  // socket could be found under.
  if (port == 0) {
    Add(out, "port", item, CheckStatus::Warning,
        "the configured port 0 lets the system choose one: pages reach this agent only through the agent "
        "on the default port; remove the setting with --Port=delete");
    return;
  }
  const std::vector<TPortHolder> holders = FindPortHolders(port);
  if (holders.empty()) {
    Add(out, "port", item, CheckStatus::Failed,
        "nothing listens on this port: the agent is not running (start " + AgentCommand() + ")");
    return;
  }
  const std::string self = GetExecutablePath().filename().string();
  for (const TPortHolder& holder : holders) {
    const std::string who = (holder.program.empty() ? std::string("a process") : holder.program) +
                            (holder.pid ? " (pid " + std::to_string(holder.pid) + ")" : std::string()) +
                            " of user " + UserName(holder.uid);
    // Three cases. A visible process with the agent's file name is Ok. A hidden process of another
    // user is only a Warning, because its program cannot be told: for a user with uid 1000, a
    // holder with pid 0 and uid 1001 lands there. The rest is Failed, including a hidden process
    // of this same user.
    if (holder.pid != 0 && holder.program == self) {
      Add(out, "port", item, CheckStatus::Ok, "held by the agent: " + who);
    } else if (holder.pid == 0 && holder.uid != ::getuid()) {
      Add(out, "port", item, CheckStatus::Warning,
          "held by " + who +
              ", perhaps that user's agent: this user's agent runs on a port the system "
              "chooses and announces itself to it");
    } else {
      Add(out, "port", item, CheckStatus::Failed,
          "taken by another program: " + who + "; stop it, or move the agent with --Port=PORT");
    }
  }
}

// ---- certificates ----

namespace {

std::string CommonName(const X509* certificate) {
  // Starts out empty, so a certificate without a common name yields an empty string.
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

std::string NotAfterText(const X509* certificate) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &tm) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// Failed when expired, Warning when it expires within the warning period.
CheckStatus ExpiryStatus(const X509* certificate) {
  // X509_cmp_current_time returns a negative value for a time that has passed and 0 for one it
  // cannot read, so an unreadable end date counts as Failed too. Testing this first leaves Warning
  // to certificates that are still valid.
  if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) return CheckStatus::Failed;
  if (ExpiresWithin(certificate, kExpiryWarningDays)) return CheckStatus::Warning;
  return CheckStatus::Ok;
}

X509Ptr ReadPemFile(const std::filesystem::path& file) {
  const std::string pem = ReadWholeFile(file);
  // The BIO reads straight from pem without copying it, so pem must outlive it; declaring pem
  // first ensures that. Content that is not a PEM certificate gives a null pointer, which the
  // caller has to test.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

TCertificateStore CheckCertificates(std::vector<TDoctorCheck>& out) {
  TCertificateStore ca;
  const std::filesystem::path vault = GetVaultFilePath();
  std::error_code ec;
  if (!std::filesystem::exists(vault, ec)) {
    Add(out, "certificate", "CA", CheckStatus::Failed,
        "no vault at " + vault.string() + ": start the agent once, or run " + AgentCommand() + " -c");
  } else {
    try {
      EnsureLegacyProvider();
      ca = ReadVault(vault, GetVaultPassword());
      const X509* certificate = ca.First().certificate.get();
      const CheckStatus status = ExpiryStatus(certificate);
      Add(out, "certificate", "CA", status,
          "\"" + CommonName(certificate) + "\" in " + vault.string() +
              (status == CheckStatus::Failed ? ", expired on " : ", valid until ") +
              NotAfterText(certificate) +
              (status == CheckStatus::Ok ? "" : ": the agent renews it at its next start"));
    } catch (const std::exception& e) {
      // The exception may come after the store was filled, for instance while the certificate is
      // examined. Emptying it makes the checks that follow treat the CA as unavailable.
      ca = TCertificateStore();
      Add(out, "certificate", "CA", CheckStatus::Failed,
          "the vault " + vault.string() + " cannot be opened: " + e.what());
    }
  }

  const std::filesystem::path serverFile = GetServerCertificateCopyPath();
  try {
    const X509Ptr server = ReadPemFile(serverFile);
    // Leads a null certificate into the catch below, so that nothing after this line has to deal
    // with null.
    if (!server) throw std::runtime_error("not a PEM certificate");
    CheckStatus status = ExpiryStatus(server.get());
    std::string detail =
        (status == CheckStatus::Failed ? "expired on " : "valid until ") + NotAfterText(server.get());
    // Without a CA, only the dates of the server certificate are judged.
    if (!ca.Empty()) {
      // This key is borrowed from the CA certificate and must not be freed here.
      EVP_PKEY* caKey = X509_get0_pubkey(ca.First().certificate.get());
      // X509_verify tests only the signature against the key, not dates or names, which is why
      // ExpiryStatus is asked separately. A failed signature overrides an Ok or Warning from the
      // dates.
      if (X509_verify(server.get(), caKey) != 1) {
        status = CheckStatus::Failed;
        detail += ", but not issued by the current CA: restart the agent";
      }
    }
    Add(out, "certificate", "server", status, detail + " (" + serverFile.string() + ")");
  } catch (const std::exception& e) {
    Add(out, "certificate", "server", CheckStatus::Failed,
        "no server certificate at " + serverFile.string() + ": the agent has not started yet");
  }
  return ca;
}

// ---- trust stores ----

namespace {

std::string StoreLabel(const std::filesystem::path& dir) {
  const std::string text = dir.string();
  // Firefox has to be tested before snap: a profile under ~/snap/firefox/common/.mozilla/firefox/
  // contains both patterns and should be labelled by its profile.
  if (text.find("/.mozilla/firefox/") != std::string::npos)
    return "Firefox profile " + dir.filename().string();
  if (text.find("/snap/") != std::string::npos) return "snap browser (NSS)";
  return "Chromium (NSS)";
}

// Whether the NSS database holds ca under its nickname (the common name the installation uses).
bool NssHolds(const std::filesystem::path& certutil, const std::filesystem::path& dir, const X509* ca,
              std::string& error) {
  // Asks certutil for the certificates stored under this nickname in PEM form (-a). The "sql:"
  // prefix selects the cert9.db format, the one whose file CheckTrustStores looks for.
  const TCommandResult listed =
      RunCommand(certutil, {"-L", "-d", "sql:" + dir.string(), "-n", CommonName(ca), "-a"}, 30);
  if (listed.exitCode != 0) {
    // A missing nickname is an ordinary answer, so error stays empty for it. Other failures, such
    // as a damaged database, pass their text on for the report row.
    if (listed.output.find("could not find") == std::string::npos &&
        listed.output.find("not found") == std::string::npos)
      error = Trim(listed.output);
    return false;
  }
  BioPtr bio(BIO_new_mem_buf(listed.output.data(), static_cast<int>(listed.output.size())));
  // One nickname can stand for several certificates, so the whole PEM output is read until no
  // block is left. X509_cmp compares the certificates themselves: a former CA with the same common
  // name does not count as the current one.
  while (X509Ptr found{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
    if (X509_cmp(found.get(), ca) == 0) return true;
  return false;
}

}  // namespace

void CheckTrustStores(const TCertificateStore& caStore, std::vector<TDoctorCheck>& out) {
  if (caStore.Empty()) {
    Add(out, "trust store", "all", CheckStatus::Warning, "not checked: the CA cannot be read (see above)");
    return;
  }
  const X509* ca = caStore.First().certificate.get();
  const std::string fix = "run " + AgentCommand() + " -c";
  const TTrustStoreLocations where = TTrustStoreLocations::FromEnvironment();

  const std::filesystem::path certutil = FindProgram("certutil");
  // Set for a database that exists even when certutil is missing, so the "browsers" row below
  // appears only if there is no database at all.
  bool any = false;
  for (const TNssDatabase& db : FindUserNssDatabases(where.Home)) {
    std::error_code ec;
    if (!std::filesystem::exists(db.Dir / "cert9.db", ec)) continue;
    any = true;
    const std::string item = HomeRelative(db.Dir);
    if (certutil.empty()) {
      Add(out, "trust store", item, CheckStatus::Warning, "not checked: certutil is missing (libnss3-tools)");
      continue;
    }
    std::string error;
    if (NssHolds(certutil, db.Dir, ca, error))
      Add(out, "trust store", item, CheckStatus::Ok, StoreLabel(db.Dir) + ": trusts the current CA");
    else
      Add(out, "trust store", item, CheckStatus::Failed,
          StoreLabel(db.Dir) + ": lacks the current CA, pages opened in it see a certificate warning; " +
              fix + (error.empty() ? "" : " (certutil: " + error + ")"));
  }
  if (!any)
    Add(out, "trust store", "browsers", CheckStatus::Warning,
        "no browser certificate database found for this user: start the browser once, then " + fix);

  // Each user trusts their own CA; one in the machine-wide store is the shared CA of an older build, whose
  // key every local user could read.
  const std::vector<std::filesystem::path> shared = AgentCAsInSystemStore(where);
  // The conditionals evaluate just one branch, so shared.front() is not reached when the list is
  // empty. With several files found, the row names the first.
  Add(out, "trust store", where.LocalCertificatesDir().string(),
      shared.empty() ? CheckStatus::Ok : CheckStatus::Warning,
      shared.empty() ? "system store: holds no CA of the agent (each user trusts their own)"
                     : "system store: still holds " + shared.front().filename().string() +
                           ", the CA an older version shared between all users; reinstall the package or "
                           "remove the file and run update-ca-certificates as root");
}

// ---- printing ----

void CheckPrintServer(std::vector<TDoctorCheck>& out) {
  const std::string server = PrintServerAddress();
  try {
    const std::vector<TExtendedInfoPrinter> printers = QueryPrinterRecords({}, TRecordDetail::Basic);
    if (printers.empty()) {
      Add(out, "printing", server, CheckStatus::Warning, "CUPS answers but has no printer queue");
      return;
    }
    // Builds a list such as "Office (default), Label"; a queue without a name appears as "?".
    std::string names;
    for (const TExtendedInfoPrinter& printer : printers) {
      const bool isDefault = printer.IsDefault.HasValue() && printer.IsDefault.Value();
      names += (names.empty() ? "" : ", ") +
               (printer.Name.HasValue() ? printer.Name.Value() : std::string("?")) +
               (isDefault ? " (default)" : "");
    }
    Add(out, "printing", server, CheckStatus::Ok,
        "CUPS answers with " + std::to_string(printers.size()) + " queue" +
            (printers.size() == 1 ? "" : "s") + ": " + names);
  } catch (const std::exception& e) {
    Add(out, "printing", server, CheckStatus::Failed,
        std::string(e.what()) + ": pages cannot list printers or print");
  }
}

// ---- fonts ----

void CheckFonts(std::vector<TDoctorCheck>& out) {
  // The scripts a printed text file or web page most often holds, each with a language that stands for
  // it and the Debian package that covers it (the package recommends both).
  struct TScript {
    const char* name;
    const char* language;
    const char* package;
  };
  static const TScript kScripts[] = {
      {"Latin", "en", "fonts-dejavu-core"},    {"Greek", "el", "fonts-dejavu-core"},
      {"Cyrillic", "ru", "fonts-dejavu-core"}, {"Arabic", "ar", "fonts-dejavu-core"},
      {"Hebrew", "he", "fonts-dejavu-core"},   {"Chinese", "zh-cn", "fonts-noto-cjk"},
      {"Japanese", "ja", "fonts-noto-cjk"},    {"Korean", "ko", "fonts-noto-cjk"},
  };
  std::vector<std::string> covered, missing;
  // A set, so a package that covers several missing scripts is named once: without Chinese and
  // Korean the command holds a single fonts-noto-cjk.
  std::set<std::string> packages;
  for (const TScript& script : kScripts) {
    if (FontCoversLanguage(script.language)) {
      covered.push_back(script.name);
    } else {
      missing.push_back(script.name);
      packages.insert(script.package);
    }
  }
  auto listed = [](const std::vector<std::string>& names) {
    std::string text;
    // Puts commas between the names and "and" before the last: three names give "Latin, Greek and
    // Arabic", two give "Latin and Greek", one stands alone.
    for (std::size_t i = 0; i < names.size(); ++i)
      text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
  };
  if (missing.empty()) {
    Add(out, "fonts", "scripts", CheckStatus::Ok, "installed fonts cover " + listed(covered) + " text");
    return;
  }
  std::string install;
  // The space goes in front of each package because the text is appended directly after "apt
  // install".
  for (const std::string& package : packages) install += " " + package;
  Add(out, "fonts", "scripts", CheckStatus::Warning,
      "no installed font covers " + listed(missing) +
          " text: its characters print as boxes of their codes (sudo apt install" + install + ")");
}

// ---- scanning ----

// Through the agent's own scanner worker, so the check sees what pages see.
void CheckScanners(std::vector<TDoctorCheck>& out) {
  const std::filesystem::path worker = TSaneScanners::InstalledWorker();
  std::error_code ec;
  // Also false when the path cannot be examined, since the error goes into ec; both cases are
  // reported as a missing worker.
  if (!std::filesystem::is_regular_file(worker, ec)) {
    Add(out, "scanning", "SANE", CheckStatus::Failed, "the scanner worker is missing: " + worker.string());
    return;
  }
  const std::vector<std::string> devices = TSaneScanners(worker).ListScanners();
  if (devices.empty()) {
    Add(out, "scanning", "SANE", CheckStatus::Warning, "no scanner found by the SANE backends");
  } else {
    std::string names;
    for (const std::string& device : devices) names += (names.empty() ? "" : ", ") + device;
    Add(out, "scanning", "SANE", CheckStatus::Ok, std::to_string(devices.size()) + " scanner(s): " + names);
  }
}

// ---- serial devices ----

void CheckSerialDevices(std::vector<TDoctorCheck>& out) {
  // The ports the agent offers to pages (the same list as "serial_ports_list" and the serial target).
  const std::vector<std::string> devices = ListSerialPorts();
  if (devices.empty()) {
    Add(out, "serial", "devices", CheckStatus::Info, "no serial port found");
    return;
  }
  for (const std::string& device : devices) {
    // access tests the permission without opening the device, so a connected device is not
    // disturbed by the check. It uses the groups this process already has; a newly added group
    // therefore shows only after a new login, as the advice below says.
    if (::access(device.c_str(), R_OK | W_OK) == 0) {
      Add(out, "serial", device, CheckStatus::Ok, "this user may open it");
      continue;
    }
    struct stat st {};
    std::string groupName;
    // Group 0 is left out, so the advice never proposes adding the user to root's group. The name
    // also stays empty when stat fails or the group has no entry, and the row then says that only
    // root may open the device.
    if (::stat(device.c_str(), &st) == 0 && st.st_gid != 0)
      if (const struct group* entry = ::getgrgid(st.st_gid)) groupName = entry->gr_name;
    Add(out, "serial", device, CheckStatus::Warning,
        groupName.empty()
            ? std::string("this user may not open it: only root may")
            : "this user may not open it: add the user to the group " + groupName + " (sudo adduser " +
                  GetCurrentUserName() + " " + groupName + "), then log in again");
  }
}

// ---- secret service ----

namespace {
struct SdBusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SdBusMessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
}  // namespace

void CheckSecretService(std::vector<TDoctorCheck>& out) {
  const char* name = "org.freedesktop.secrets";
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) {
    Add(out, "secrets", "Secret Service", CheckStatus::Warning,
        "no session bus: passwords stay in the private configuration file");
    return;
  }
  std::unique_ptr<sd_bus, SdBusDeleter> bus(raw);
  // Calls a method of the bus daemon itself, not of the secret service, so asking does not start
  // that service. The arguments go on as C variadic arguments and must match the signature: "s"
  // needs a const char*. On failure the first value is negative and the reply is null, so callers
  // test the number before they use the reply.
  auto ask = [&](const char* method, const char* signature, auto... args) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, &error, &reply, signature, args...);
    sd_bus_error_free(&error);
    return std::make_pair(r, std::unique_ptr<sd_bus_message, SdBusMessageDeleter>(reply));
  };
  auto [r, reply] = ask("NameHasOwner", "s", name);
  // An int because sd-bus writes a D-Bus boolean as an int; a C++ bool would be too small for it.
  int owned = 0;
  if (r >= 0 && sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned) {
    Add(out, "secrets", "Secret Service", CheckStatus::Ok, "running on the session bus");
    return;
  }
  // A service without an owner may still be startable by the bus at its first use, which counts as
  // Ok.
  bool activatable = false;
  auto [r2, names] = ask("ListActivatableNames", "");
  if (r2 >= 0 && sd_bus_message_enter_container(names.get(), 'a', "s") >= 0) {
    // Points into the reply message and is valid only while names holds it. The read returns 0 at
    // the end of the array, which ends the loop.
    const char* each = nullptr;
    while (sd_bus_message_read(names.get(), "s", &each) > 0)
      if (std::string(each) == name) activatable = true;
  }
  Add(out, "secrets", "Secret Service", activatable ? CheckStatus::Ok : CheckStatus::Warning,
      activatable ? "starts on demand on the session bus"
                  : "not on the session bus: passwords stay in the private configuration file (install "
                    "gnome-keyring or "
                    "KeePassXC)");
}

// ---- autostart ----

void CheckAutostart(std::vector<TDoctorCheck>& out) {
  const std::string file = LowerAscii(GetBranding().InternalName) + ".desktop";
  // Filled in order of precedence, the user's directory first and then the system ones. When
  // XDG_CONFIG_HOME is set, ~/.config is not looked at.
  std::vector<std::filesystem::path> places;
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (configHome && *configHome)
    places.push_back(std::filesystem::path(configHome) / "autostart" / file);
  else if (home && *home)
    places.push_back(std::filesystem::path(home) / ".config/autostart" / file);
  const char* configDirs = std::getenv("XDG_CONFIG_DIRS");
  // An empty variable counts as unset. A value such as "/etc/xdg/custom:/etc/xdg" is split at the
  // colons into two places, searched from left to right.
  std::istringstream dirs(configDirs && *configDirs ? configDirs : "/etc/xdg");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty()) places.push_back(std::filesystem::path(dir) / "autostart" / file);

  // The first file found decides (a user's file hides the machine's of the same name).
  for (const std::filesystem::path& place : places) {
    std::ifstream in(place);
    // A place without a readable file is passed over, and the next one is tried.
    if (!in) continue;
    bool enabled = true;
    for (std::string line; std::getline(in, line);) {
      line = Trim(line);
      // Either line alone switches the entry off, and no later line switches it on again.
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") enabled = false;
    }
    Add(out, "autostart", place.string(), enabled ? CheckStatus::Ok : CheckStatus::Warning,
        enabled ? "the agent starts with the desktop session"
                : "switched off: the agent does not start with the desktop session");
    return;
  }
  Add(out, "autostart", file, CheckStatus::Warning,
      "no autostart entry: the agent does not start with the desktop session");
}

}  // namespace velm::doctor
