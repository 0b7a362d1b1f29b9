// The health check's report and its look-up of the process that holds a port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/Doctor.h"
#include "app/DoctorChecks.h"

namespace velm {
namespace {

// Warning and Info rows leave the report healthy; a single Failed row turns it.
TEST(DoctorReport, OnlyAFailedCheckMakesItUnhealthyInTableAndJson) {
  TDoctorReport report;
  report.checks = {{"port", "25443", CheckStatus::Ok, "held by the agent"},
                   {"scanning", "SANE", CheckStatus::Warning, "no scanner"},
                   {"serial", "devices", CheckStatus::Info, "no serial port found"}};
  EXPECT_TRUE(report.Healthy());
  EXPECT_NE(report.Table().find("Everything a web page needs works."), std::string::npos);

  report.checks.push_back(
      {"printing", "/run/cups/cups.sock", CheckStatus::Failed, "CUPS is not reachable \xff"});
  EXPECT_FALSE(report.Healthy());
  const std::string table = report.Table();
  // Columns are padded to their widest cell plus two spaces. The 19 characters of the socket path
  // set the item column, so "SANE" in the row checked next is followed by 17 spaces.
  EXPECT_NE(table.find("\nFAILED   printing  /run/cups/cups.sock  CUPS is not reachable"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\nwarning  scanning  SANE                 no scanner\n"), std::string::npos)
      << table;

  // Bytes that are not UTF-8 (paths, program output) are replaced, never an error.
  const nlohmann::json json = nlohmann::json::parse(report.Json());
  EXPECT_FALSE(json["healthy"].get<bool>());
  // Stops the test before the constant array is indexed up to 3, which would be undefined
  // behaviour on a shorter one.
  ASSERT_EQ(json["checks"].size(), 4u);
  EXPECT_EQ(json["checks"][3]["status"], "failed");
  EXPECT_EQ(json["checks"][1]["status"], "warning");
  // The lone byte 0xFF comes back as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(json["checks"][3]["detail"], "CUPS is not reachable \xEF\xBF\xBD");
}

TEST(DoctorPort, HolderOfAListeningPortIsThisProcess) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then tells which, in
  // network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  // Bound but not listening: nobody holds the port for a page.
  EXPECT_TRUE(doctor::FindPortHolders(port).empty());
  ASSERT_EQ(::listen(fd, 1), 0);
  const std::vector<doctor::TPortHolder> holders = doctor::FindPortHolders(port);
  // The list must hold one entry before its first element is read.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, ::getpid());
  EXPECT_EQ(holders[0].uid, ::getuid());
  // This is the name of the test executable itself, so renaming that target means changing this
  // text too.
  EXPECT_EQ(holders[0].program, "app_tests");
  ::close(fd);
}

}  // namespace
}  // namespace velm
