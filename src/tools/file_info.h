#pragma once

// The texts the file-management tools show for a file's metadata, and the look-ups behind them.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/tool.h"

namespace tidewell::tools {

// "user:group" of the file's ids, each a name from the user or group database or, when the
// look-up fails, the decimal id.
std::string ownerText(const struct stat& st);

// The file-type letters in the order d L D p S u g c t ("-" when none), then rwxrwxrwx with "-"
// for every bit not set: "drwxr-xr-x", "Lrwxrwxrwx", "Dcrw-rw----".
std::string modeText(mode_t mode);

// The id named by name: a decimal number is the id itself, anything else is looked up in the
// group database (group true) or the user database. Fails with "unknown group <q>: <cause>" or
// "unknown user <q>: <cause>". Reads /etc/passwd, /etc/group or NSS.
tidewell::Result<unsigned> lookupID(std::string_view name, bool group);

// The target of the symbolic link at path, or "" when it cannot be read.
std::string linkTarget(const std::string& path);

// The guarded mode's refusal of a permission or ownership change whose real location is
// outside PROJECT_ROOT, with the given reason; nothing in the other modes.
tidewell::Result<void> checkGuardedInside(const Env& env, const std::string& path,
                                          std::string_view reason);

// Where src lands for copy_file and move_file when given dst: inside dst under src's base name
// when dst is an existing directory (links followed), else dst. An existing non-directory there
// is replaced only with overwrite, else the failure "<path> exists; set overwrite=true to
// replace it"; a critical system path is denied ("<path> is a critical system path and can never
// be overwritten"). Does file-system look-ups.
tidewell::Result<std::string> destinationOf(const std::string& src, const std::string& dst,
                                            bool overwrite);

}  // namespace tidewell::tools
