// Confinement of a helper program that the agent starts with fork and exec (the office suite): prepared in
// the parent, where allocating and logging are allowed, and applied in the forked child before exec, where
// only async-signal-safe calls are. The child gets no new privileges, a network namespace of its own where
// the kernel lets it create one (no interface but a loopback that is down) with a mount namespace in which
// a private folder stands in for /tmp (programs that make their sockets there), a system call filter that
// refuses sockets of every family but AF_UNIX, and a Landlock view of the file system: reading and running
// only below the given folders, writing only below the writable ones, and no abstract socket or signal
// outside its own domain. A kernel without one of these runs the child with the others (see Notes).
//
// Threads: build and destroy on one thread; ApplyInChild runs in the forked child only.
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

namespace velm {

struct TConfinementRules {
  // Folders (or files) the child may read and run programs from, besides the writable ones.
  std::vector<std::string> Readable;
  // Folders (or files) the child may read, write, create and remove in.
  std::vector<std::string> Writable;
  // A writable folder mounted on /tmp in the child's own mount namespace; the folders of the rules that
  // lie in /tmp are mounted again at their places in it. Where the kernel makes no namespace, the child
  // may only create sockets in the real /tmp (and cannot remove them again).
  std::string PrivateTmp;
};

class TChildConfinement {
 public:
  // Opens the Landlock ruleset and compiles the system call filter. Paths that do not exist are left out.
  // Throws std::runtime_error when a part the kernel has cannot be prepared.
  explicit TChildConfinement(const TConfinementRules& rules);
  ~TChildConfinement();
  TChildConfinement(const TChildConfinement&) = delete;
  TChildConfinement& operator=(const TChildConfinement&) = delete;

  // One text per part that this kernel lacks, for the event log.
  const std::vector<std::string>& Notes() const { return notes_; }

  // In the forked child, before exec: applies everything; answers 0, else the errno of the part that
  // failed (the child should then end without running the program). Async-signal-safe.
  int ApplyInChild() const noexcept;

 private:
  // The Landlock ruleset (-1 when the kernel has no Landlock); closed on exec (O_CLOEXEC).
  int ruleset_ = -1;
  // /tmp opened as a path, for the rule that the child adds when it has no mount namespace (-1: none).
  int systemTmp_ = -1;
  std::string privateTmp_;
  // A folder of the rules below /tmp, shown again at its place once the private folder covers /tmp.
  struct TKeptFolder {
    std::vector<std::string> dirs;  // /tmp/a, /tmp/a/b, ... up to the folder's own path
  };
  std::vector<TKeptFolder> kept_;
  // The compiled filter (empty when the kernel has none).
  std::vector<sock_filter> filter_;
  // Written to /proc/self/{uid,gid}_map in the new user namespace: the same ids inside as outside.
  std::string uidMap_;
  std::string gidMap_;
  std::vector<std::string> notes_;
};

}  // namespace velm
