// Names that a page or an archive chooses for files inside a folder of the agent (a job folder, a group's
// member folder): checked to stay inside, and their folders made and opened without following a link, so
// that no name and no planted link reaches outside the folder.
#pragma once

#include <string>

namespace velm {

// Whether name is a relative name that stays inside its folder: not empty, not absolute, no NUL, no empty,
// "." or ".." segment.
bool IsConfinedName(const std::string& name);

// Opens, below the folder root (a directory descriptor), the folders of name, creating them (0700) as
// needed and never through a link. Answers the last folder's descriptor (close-on-exec; the caller closes
// it) and sets leaf to the name's last segment; -1 with errno set when a folder cannot be made or opened
// (ELOOP or ENOTDIR: a segment is a link or not a folder). name must be confined.
int OpenConfinedParent(int root, const std::string& name, std::string& leaf);

}  // namespace velm
