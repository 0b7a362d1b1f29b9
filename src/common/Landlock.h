// The pieces of a Landlock ruleset that every confined child of the agent builds the same way: the rights
// each kernel ABI knows, a ruleset that handles them, and rules for folders and files. Used by the office
// suite's confinement (ChildConfinement, before fork) and by the render worker's own sandbox.
#pragma once

#include <linux/landlock.h>

#include <cstdint>
#include <string>

namespace velm::landlock {

// Rights beyond the first ABI, named here because the system's headers may predate them.
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kRun = LANDLOCK_ACCESS_FS_EXECUTE;

// The kernel's Landlock ABI; below 1 when it has none.
long Abi();
// Every right that changes the file system that abi knows (refer from 2, truncate from 3).
std::uint64_t WriteRights(long abi);
// A ruleset handling the file system rights handledFs, and what no rule then allows: TCP bind and connect
// from ABI 4, abstract unix sockets and signals to processes outside from ABI 6. Throws std::runtime_error
// with the system's reason.
int CreateRuleset(long abi, std::uint64_t handledFs);
// Allows dirAccess beneath a folder, or fileAccess on a file (folder rights on a file are refused); a path
// this machine does not have is skipped. Throws std::runtime_error with the system's reason.
void AddPathRule(int ruleset, const std::string& path, std::uint64_t dirAccess, std::uint64_t fileAccess);

}  // namespace velm::landlock
