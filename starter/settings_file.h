// Where the starter's per-user settings file lives, and the making of the
// agent's own copy of it from the workstation's template.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace zen {

// Where the settings file `fileName` is looked for, worked out without making
// anything: the agent's copy (empty without a data directory or a user name),
// the file used when there is no copy, and the data directory (with its
// backslash; empty when WIN.INI names none).
struct SettingsFilePlaces {
  std::string userCopy;
  std::string fallback;
  std::string dataDir;
};
SettingsFilePlaces SettingsFilePlacesFor(const std::string& fileName);

// The full path of the settings file `fileName`: the agent's copy below the
// terminal emulator's data directory when it exists or can be made, else the
// workstation template there; without a data directory the file in the
// Windows directory, or the bare name. Never fails and shows nothing.
std::string LocateSettingsFile(const std::string& fileName);

// TRUE when the file at `path` exists afterwards: it is left alone when it is
// there already, otherwise made from `dataDir` + "wstn\" + `fileName` with the
// template folder turned to the folder of `path`. `dataDir` ends with a
// backslash. The copy is all or nothing: any read, write or close error leaves
// no file behind and gives FALSE, so that the next start tries again.
BOOL EnsureUserCopy(const std::string& path, const std::string& dataDir,
                    const std::string& fileName);

// One piece of a template line as the agent's copy gets it: unchanged when its
// upper-case form does not hold `key`, else that upper-case form with the
// first `key` turned to `replacement`. `key` is given in upper case.
std::string rewriteTemplatePiece(std::string_view piece, std::string_view key,
                                 std::string_view replacement);

}  // namespace zen
