#include "starter/settings_file.h"

#include <cstdio>
#include <cstring>

#include "platform/debug_trace.h"
#include "platform/os.h"
#include "terminal/terminal_link.h"

namespace zen {

namespace {

// Buffer sizes of the profile and Windows-directory reads, terminator
// included: a longer user name is cut to its first 12 characters.
constexpr DWORD kDataDirSize = 128;
constexpr DWORD kUserNameSize = 13;
constexpr UINT kWindowsDirSize = 130;
// A template line is copied in pieces of at most 255 characters.
constexpr int kPieceSize = 256;
// Far beyond any real settings template: a longer one (a file that never
// ends) makes no copy.
constexpr size_t kMaxTemplateBytes = 4 * 1024 * 1024;

// Upper case of the workstation's ANSI code page, character by character, as
// the system's own upper-casing gives it (multibyte characters included).
std::string upperAnsi(std::string text) {
  os().CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// Where `key` first occurs in `text` at a character boundary of the ANSI
// code page, or npos. The text is walked by characters: in a double-byte code
// page the trail byte of a character may equal the key's first byte, and a
// match starting there would cut the character in two.
size_t findAnsi(const std::string& text, std::string_view key) {
  for (size_t at = 0; at + key.size() <= text.size();) {
    if (text.compare(at, key.size(), key) == 0) return at;
    const bool lead = os().IsDBCSLeadByte(static_cast<BYTE>(text[at])) != FALSE;
    at += lead && at + 1 < text.size() ? 2 : 1;
  }
  return std::string::npos;
}

// The drive and directory of a path, as a path split gives them: "X:" when it
// starts with a drive letter, then everything up to and including the last
// backslash or slash.
std::string driveAndDirectory(const std::string& path) {
  const size_t lastSeparator = path.find_last_of("\\/");
  if (lastSeparator != std::string::npos) return path.substr(0, lastSeparator + 1);
  const bool hasDrive = path.size() >= 2 && path[1] == ':';
  return hasDrive ? path.substr(0, 2) : std::string();
}

}  // namespace

std::string rewriteTemplatePiece(std::string_view piece, std::string_view key,
                                 std::string_view replacement) {
  const std::string upper = upperAnsi(std::string(piece));
  const size_t at = findAnsi(upper, key);
  if (at == std::string::npos) return std::string(piece);
  std::string rewritten = upper.substr(0, at);
  rewritten.append(replacement);
  rewritten.append(upper, at + key.size());
  return rewritten;
}

BOOL EnsureUserCopy(const std::string& path, const std::string& dataDir,
                    const std::string& fileName) {
  // An existing copy is the agent's own: it is never read or made anew, even
  // when the template has changed since.
  OFSTRUCT existing{};
  if (os().OpenFile(path.c_str(), &existing, OF_EXIST) != HFILE_ERROR) {
    debugTrace("settings file: the agent's copy exists, none made");
    return TRUE;
  }

  const std::string templatePath = dataDir + "wstn\\" + fileName;
  // A pipe or a device in the template's place is no template: it may never
  // end, or never answer at all.
  FILE* in = os().OpenRegularStream(templatePath.c_str(), "r", nullptr);
  if (in == nullptr) {
    debugTrace("settings file: no copy made, template %s not read", templatePath.c_str());
    return FALSE;
  }

  // The copy is made under a name of its own in the user folder and takes its
  // real name only when it is whole: a copy cut short (a full disk, a quota,
  // a killed run) must never pass for the agent's file, since an existing
  // copy is never made again. No folder is created: an agent without a user
  // folder works with the workstation template.
  std::string folder = driveAndDirectory(path);
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  char partial[MAX_PATH] = "";
  if (os().GetTempFileNameA(folder.empty() ? "." : folder.c_str(), "zen", 0, partial) == 0) {
    debugTrace("settings file: no copy made, no file in %s", folder.c_str());
    std::fclose(in);
    return FALSE;
  }
  FILE* out = os().OpenStream(partial, "w+");
  if (out == nullptr) {
    debugTrace("settings file: no copy made, %s not opened", partial);
    std::fclose(in);
    os().DeleteFileA(partial);
    return FALSE;
  }

  // The key has no trailing backslash, so it also matches the start of a
  // longer folder name such as "wstn2"; that is how the template has always
  // been rewritten.
  const std::string key = upperAnsi(dataDir + "wstn");
  const std::string replacement = upperAnsi(folder);

  // Both sides are compared in upper case, so the template may name its folder
  // in any case; a piece that holds it is written wholly in upper case, and
  // only its first occurrence is replaced.
  bool whole = true;
  bool tooLarge = false;
  size_t copied = 0;
  char piece[kPieceSize];
  while (whole && std::fgets(piece, kPieceSize, in) != nullptr) {
    copied += std::strlen(piece);
    if (copied > kMaxTemplateBytes) {
      tooLarge = true;
      break;
    }
    whole = std::fputs(rewriteTemplatePiece(piece, key, replacement).c_str(), out) >= 0;
  }
  // A failed read ends the loop as the end of the file does: only the error
  // indicator tells the two apart. The close writes what is still buffered.
  if (std::ferror(in) || tooLarge) whole = false;
  std::fclose(in);
  if (std::fclose(out) != 0) whole = false;
  if (!whole) {
    if (tooLarge)
      debugTrace("settings file: no copy made, template %s larger than %u bytes",
                 templatePath.c_str(), static_cast<unsigned>(kMaxTemplateBytes));
    else
      debugTrace("settings file: no copy made, reading or writing failed");
    os().DeleteFileA(partial);
    return FALSE;
  }

  // The rename never replaces: when another start of the starter has made
  // the copy in the meantime, its copy stands and this one goes.
  if (os().MoveFileA(partial, path.c_str())) {
    debugTrace("settings file: copy made from %s", templatePath.c_str());
    return TRUE;
  }
  os().DeleteFileA(partial);
  const bool made = os().OpenFile(path.c_str(), &existing, OF_EXIST) != HFILE_ERROR;
  debugTrace("settings file: %s", made ? "copy made meanwhile by another start, none made"
                                       : "no copy made, not renamed");
  return made ? TRUE : FALSE;
}

SettingsFilePlaces SettingsFilePlacesFor(const std::string& fileName) {
  SettingsFilePlaces places;
  char dataDirText[kDataDirSize] = "";
  os().GetProfileStringA(kEmulatorSection, "datadir", "", dataDirText, kDataDirSize);
  std::string dataDir = dataDirText;

  if (dataDir.empty()) {
    // A length that does not fit leaves the buffer unwritten: as good as no
    // Windows directory at all.
    char windowsDir[kWindowsDirSize] = "";
    const UINT length = os().GetWindowsDirectoryA(windowsDir, kWindowsDirSize);
    if (length == 0 || length >= kWindowsDirSize || windowsDir[0] == '\0') {
      places.fallback = fileName;
      return places;
    }
    std::string dir = windowsDir;
    if (dir.back() != '\\') dir += '\\';
    places.fallback = dir + fileName;
    return places;
  }

  if (dataDir.back() != '\\') dataDir += '\\';
  places.dataDir = dataDir;
  places.fallback = dataDir + "wstn\\" + fileName;

  char userName[kUserNameSize] = "";
  os().GetProfileStringA(kEmulatorSection, "username", "", userName, kUserNameSize);
  if (userName[0] != '\0') places.userCopy = dataDir + "users\\" + userName + "\\" + fileName;
  return places;
}

std::string LocateSettingsFile(const std::string& fileName) {
  const SettingsFilePlaces places = SettingsFilePlacesFor(fileName);
  if (places.userCopy.empty()) return places.fallback;
  return EnsureUserCopy(places.userCopy, places.dataDir, fileName) ? places.userCopy
                                                                   : places.fallback;
}

}  // namespace zen
