// The health check against a real agent, the private print server and the agent's own trust stores, each
// piece then broken in turn: the CA taken out of a browser database, the print server gone, the port taken
// by another program.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "server/ServerFixture.h"
#include "support/TestSupport.h"

namespace velm::test {
namespace {

bool WaitRunning(const ChildProcess& agent, std::uint16_t port) {
  const std::string line = "WebSocket server running on " + std::to_string(port) + " (";
  return ChildProcess::WaitFor([&] { return agent.Out().find(line) != std::string::npos; }, 120000);
}

struct Doctor {
  int exitCode = -1;
  nlohmann::json checks;
  std::string text;
  // The rows of an area, as "status item: detail" lines.
  std::vector<std::string> Rows(const std::string& area) const {
    std::vector<std::string> rows;
    for (const auto& c : checks)
      if (c["area"] == area)
        rows.push_back(c["status"].get<std::string>() + " " + c["item"].get<std::string>() + ": " +
                       c["detail"].get<std::string>());
    return rows;
  }
  std::vector<std::string> Failed() const {
    std::vector<std::string> failed;
    for (const auto& c : checks)
      if (c["status"] == "failed")
        failed.push_back(c["area"].get<std::string>() + " " + c["item"].get<std::string>());
    return failed;
  }
};

// The agent's environment with the SANE test backend alone (no scanner of this machine is probed) and no
// autostart entry of the machine.
std::vector<std::string> DoctorEnv(const AgentEnvironment& env, const std::vector<std::string>& extra = {}) {
  const std::filesystem::path sane = env.Root() / "sane";
  if (!std::filesystem::exists(sane / "dll.conf")) {
    std::filesystem::create_directories(sane);
    WriteFileText(sane / "dll.conf", "test\n");
    std::filesystem::copy_file("/etc/sane.d/test.conf", sane / "test.conf");
  }
  std::vector<std::string> vars = env.Env();
  vars.push_back("SANE_CONFIG_DIR=" + sane.string());
  vars.push_back("XDG_CONFIG_DIRS=" + (env.Root() / "xdg").string());  // not the machine's autostart entries
  vars.insert(vars.end(), extra.begin(), extra.end());
  return vars;
}

Doctor RunDoctor(const AgentEnvironment& env, const std::vector<std::string>& extra = {}) {
  const RunResult run = RunProgram(VELM_EXECUTABLE, {"--doctor", "--json"}, DoctorEnv(env, extra), 120);
  Doctor doctor;
  doctor.exitCode = run.exitCode;
  doctor.text = run.out + run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  if (!report.is_discarded()) {
    doctor.checks = report["checks"];
    EXPECT_EQ(report["healthy"].get<bool>(), run.exitCode == 0) << run.out;
  } else {
    ADD_FAILURE() << "not JSON: " << run.out << run.err;
  }
  return doctor;
}

bool AnyContains(const std::vector<std::string>& rows, const std::string& text) {
  for (const std::string& row : rows)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

std::string CommonNameOfPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[256] = "";
  if (certificate)
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  X509_free(certificate);
  return name;
}

TEST(Doctor, HealthyAgentPassesAndEachBrokenPieceIsNamed) {
  AgentEnvironment env;
  const std::uint16_t port = FreePort();
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='" + std::to_string(port) + "'/>");
  auto agent = std::make_unique<ChildProcess>(VELM_EXECUTABLE, std::vector<std::string>{}, env.Env());
  ASSERT_TRUE(WaitRunning(*agent, port)) << agent->Out() << agent->Err();

  // Everything a page needs works: the agent on its port, its certificates, the browser databases of this
  // home, and the print server with its queues.
  {
    const Doctor doctor = RunDoctor(env);
    EXPECT_EQ(doctor.exitCode, 0) << doctor.text;
    EXPECT_TRUE(AnyContains(doctor.Rows("port"), "ok " + std::to_string(port) +
                                                     ": held by the agent: velm (pid " +
                                                     std::to_string(agent->Pid()) + ")"))
        << Joined(doctor.Rows("port"));
    EXPECT_TRUE(AnyContains(doctor.Rows("certificate"), "ok CA: \"")) << Joined(doctor.Rows("certificate"));
    EXPECT_TRUE(AnyContains(doctor.Rows("certificate"), "ok server: valid until "))
        << Joined(doctor.Rows("certificate"));
    EXPECT_TRUE(
        AnyContains(doctor.Rows("trust store"), "ok ~/.local/share/pki/nssdb: Chromium (NSS): trusts"))
        << Joined(doctor.Rows("trust store"));
    EXPECT_TRUE(AnyContains(doctor.Rows("printing"), "ok ")) << Joined(doctor.Rows("printing"));
    EXPECT_EQ(doctor.Rows("scanning"), std::vector<std::string>{"ok SANE: 2 scanner(s): test:0, test:1"});
    EXPECT_TRUE(AnyContains(doctor.Rows("autostart"), "warning velmdebug.desktop: no autostart entry"))
        << doctor.text;
    for (const char* area : {"serial", "secrets"})
      EXPECT_FALSE(doctor.Rows(area).empty()) << area << " missing:\n" << doctor.text;
  }

  // The CA taken out of one browser database: that store is named, the other one still trusts the CA.
  {
    const std::string cn = CommonNameOfPem(ReadFileText(env.DataDir() / "ca" / "velmdebug_ca.cer"));
    ASSERT_FALSE(cn.empty());
    const std::string db = "sql:" + (env.Home() / ".local/share/pki/nssdb").string();
    const RunResult removed = RunProgram("/usr/bin/certutil", {"-D", "-d", db, "-n", cn});
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    const Doctor doctor = RunDoctor(env);
    EXPECT_EQ(doctor.exitCode, 1);
    EXPECT_EQ(doctor.Failed(), std::vector<std::string>{"trust store ~/.local/share/pki/nssdb"})
        << doctor.text;
    EXPECT_TRUE(AnyContains(doctor.Rows("trust store"), "lacks the current CA")) << doctor.text;
    EXPECT_TRUE(AnyContains(doctor.Rows("trust store"), "ok ~/.pki/nssdb")) << doctor.text;
    EXPECT_TRUE(AnyContains(doctor.Rows("trust store"), "ok " + (env.Root() / "system-trust").string()))
        << doctor.text;
    const RunResult reinstalled = RunProgram(VELM_EXECUTABLE, {"-c"}, env.Env(), 120);
    ASSERT_EQ(reinstalled.exitCode, 0) << reinstalled.out << reinstalled.err;
  }

  // An older version's shared CA still in the system store: a warning that names it.
  {
    const auto local = env.Root() / "system-trust/usr/local/share/ca-certificates";
    std::filesystem::create_directories(local);
    WriteFileText(local / "velmdebug_0123456789abcdef.crt", ReadFileText(env.DataDir() / "ca" / "velmdebug_ca.cer"));
    const Doctor doctor = RunDoctor(env);
    EXPECT_TRUE(AnyContains(doctor.Rows("trust store"),
                            "warning " + local.string() + ": system store: still holds velmdebug_0123456789abcdef.crt"))
        << doctor.text;
    std::filesystem::remove(local / "velmdebug_0123456789abcdef.crt");
  }

  // The print server gone, on a port or a socket: the printing row names the address it could not reach
  // (libcups's own text for it was a stray "Bad file descriptor").
  for (const std::string nowhere :
       {"127.0.0.1:" + std::to_string(FreePort()), std::string("/nonexistent/cups.sock")}) {
    const Doctor doctor = RunDoctor(env, {"CUPS_SERVER=" + nowhere});
    EXPECT_EQ(doctor.exitCode, 1);
    EXPECT_EQ(doctor.Failed(), std::vector<std::string>{"printing " + nowhere}) << doctor.text;
    EXPECT_TRUE(AnyContains(doctor.Rows("printing"), "The print server is not reachable at " + nowhere))
        << doctor.text;
    EXPECT_FALSE(AnyContains(doctor.Rows("printing"), "descriptor")) << doctor.text;
  }

  // The agent stopped: nothing listens. Then another program takes the port and is named.
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30), 0);
  agent.reset();
  {
    const Doctor doctor = RunDoctor(env);
    EXPECT_EQ(doctor.exitCode, 1);
    EXPECT_TRUE(AnyContains(doctor.Rows("port"), "failed " + std::to_string(port) + ": nothing listens"))
        << doctor.text;
  }
  ChildProcess squatter("/usr/bin/python3",
                        {"-c",
                         "import socket,sys,time\n"
                         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                         "s.bind(('0.0.0.0', int(sys.argv[1]))); s.listen(); print('listening', flush=True)\n"
                         "time.sleep(600)\n",
                         std::to_string(port)});
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return squatter.Out().find("listening") != std::string::npos; }, 30000))
      << squatter.Err();
  {
    const Doctor doctor = RunDoctor(env);
    EXPECT_EQ(doctor.exitCode, 1);
    EXPECT_EQ(doctor.Failed(), std::vector<std::string>{"port " + std::to_string(port)}) << doctor.text;
    EXPECT_TRUE(AnyContains(doctor.Rows("port"), "taken by another program: python3")) << doctor.text;
    EXPECT_TRUE(AnyContains(doctor.Rows("port"), "(pid " + std::to_string(squatter.Pid()) + ")"))
        << doctor.text;
  }
  // The table names the same failure for a reader.
  const RunResult table = RunProgram(VELM_EXECUTABLE, {"--doctor"}, DoctorEnv(env), 120);
  EXPECT_EQ(table.exitCode, 1);
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nFAILED +port +" + std::to_string(port) +
                                                      " +taken by another program: python3")))
      << table.out;
}

// The font files that fontconfig of this machine says cover the language, one a line.
std::set<std::string> FontFilesFor(const std::string& language) {
  const RunResult run = RunProgram("/usr/bin/fc-list", {"-f", "%{file}\\n", ":lang=" + language});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::set<std::string> files;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) files.insert(line);
  return files;
}

TEST(Doctor, FontsWarnForTheScriptsNoInstalledFontCovers) {
  // Private font configurations of a folder each: no font, DejaVu Sans alone, and DejaVu Sans with a font
  // of the machine that covers Chinese, Japanese and Korean.
  AgentEnvironment env;
  std::set<std::string> cjk = FontFilesFor("zh-cn");
  for (const char* language : {"ja", "ko"}) {
    const std::set<std::string> more = FontFilesFor(language);
    std::erase_if(cjk, [&](const std::string& file) { return !more.count(file); });
  }
  ASSERT_FALSE(cjk.empty()) << "no font of this machine covers CJK text (scripts/install-deps installs one)";
  const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(std::filesystem::exists(dejavu));
  auto configure = [&](const std::string& name, const std::vector<std::filesystem::path>& fonts) {
    const std::filesystem::path folder = env.Root() / "fonts" / name;
    std::filesystem::create_directories(folder);
    for (const auto& font : fonts) std::filesystem::create_symlink(font, folder / font.filename());
    const std::filesystem::path file = env.Root() / "fonts" / (name + ".conf");
    const std::string cache = (env.Root() / "fonts" / "cache").string();
    WriteFileText(file, std::string("<?xml version=\"1.0\"?>\n") + "<fontconfig><dir>" + folder.string() +
                            "</dir><cachedir>" + cache + "</cachedir></fontconfig>\n");
    return "FONTCONFIG_FILE=" + file.string();
  };
  struct Case {
    std::string config;
    std::string row;
  } cases[] = {
      {configure("none", {}),
       "warning scripts: no installed font covers Latin, Greek, Cyrillic, Arabic, Hebrew, Chinese, Japanese "
       "and Korean text: its characters print as boxes of their codes (sudo apt install fonts-dejavu-core "
       "fonts-noto-cjk)"},
      {configure("dejavu", {dejavu}),
       "warning scripts: no installed font covers Chinese, Japanese and Korean text: its characters print "
       "as boxes of their codes (sudo apt install fonts-noto-cjk)"},
      {configure("cjk", {dejavu, *cjk.begin()}),
       "ok scripts: installed fonts cover Latin, Greek, Cyrillic, Arabic, Hebrew, Chinese, Japanese and "
       "Korean text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const Doctor doctor = RunDoctor(env, {c.config});
    EXPECT_EQ(doctor.Rows("fonts"), std::vector<std::string>{c.row}) << doctor.text;
    EXPECT_FALSE(AnyContains(doctor.Failed(), "fonts")) << "missing fonts only warn";
  }
}

}  // namespace
}  // namespace velm::test
