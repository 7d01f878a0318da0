#pragma once

// The file-management tools: reading, listing and inspecting files, and copying, moving,
// removing, creating directories and changing permissions and owners without a shell.

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// read_file: a text file with line numbers, a window of lines at a time.
std::unique_ptr<Tool> newReadFileTool();
// copy_file: copies a regular file atomically with its permissions (restores backups).
std::unique_ptr<Tool> newCopyFileTool();
// move_file: renames a file or directory (a regular file also across file systems).
std::unique_ptr<Tool> newMoveFileTool();
// remove_file: deletes a file, link or directory tree (needs ALLOW_DELETE).
std::unique_ptr<Tool> newRemoveFileTool();
// mkdir: creates a directory, with its parents on request.
std::unique_ptr<Tool> newMkdirTool();
// list_dir: one line per entry with type, permissions, owner, size, time and name.
std::unique_ptr<Tool> newListDirTool();
// stat: a path's metadata, also for a path that does not exist.
std::unique_ptr<Tool> newStatTool();
// chmod: sets a path's permission bits.
std::unique_ptr<Tool> newChmodTool();
// chown: sets a path's owner and group by name or numeric id.
std::unique_ptr<Tool> newChownTool();

}  // namespace tidewell::tools
