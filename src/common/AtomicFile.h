// Replacing a file as a whole: the new content goes to a new, exclusively created temporary file in the same
// directory, which is then renamed over the target. A crash never leaves half a file, and nothing that
// another user or an earlier run left under a predictable name (a ".tmp" file with wider rights, a symbolic
// link to somewhere else) is ever opened or followed.
#pragma once

#include <filesystem>
#include <string_view>

namespace velm {

// Writes bytes to a new file "<file>.XXXXXX" (mkostemp: O_CREAT | O_EXCL, never following a link), gives it
// mode, flushes it to disk and renames it to file. Any thread; blocks on the disk. Throws
// std::runtime_error naming file and the system's reason; the temporary file is removed on failure.
void ReplaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode);

}  // namespace velm
