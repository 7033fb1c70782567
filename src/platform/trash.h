#pragma once
// The desktop's trash: a file or folder moved there can be put back from the
// file manager, or by korvel with what moveToTrash returned. POSIX follows
// the freedesktop.org trash layout ($XDG_DATA_HOME/Trash, or a
// .Trash/$uid or .Trash-$uid folder at the top of another file system);
// Windows uses the Recycle Bin.
#include <string>

#include "platform/error.h"

namespace korvel::platform {

// Where a trashed path went, and what putting it back needs.
struct TrashedItem {
  std::string original;  // the absolute path it had
  std::string trashed;   // where it is now; empty when that could not be told
  std::string info;      // its record in the trash (a .trashinfo file, or the
                         // Recycle Bin's $I file); empty when none was found
};

// Moves `path` (a file or a whole folder, links not followed) to the trash.
// The path must be absolute. Never deletes: a path that cannot be moved to
// the trash is left where it is and an error returned.
Error moveToTrash(const std::string& path, TrashedItem& out);

// Puts a trashed item back at its original path and drops its record. Fails,
// leaving everything as it is, when something else now has that path or the
// item is no longer in the trash.
Error restoreFromTrash(const TrashedItem& item);

// The home trash folder: $XDG_DATA_HOME/Trash ($XDG_DATA_HOME when set to an
// absolute path, else ~/.local/share). Empty on Windows and without a home.
std::string homeTrashDir();

}  // namespace korvel::platform
