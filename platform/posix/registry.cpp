// RegOpenKeyExA, RegQueryValueExA and RegCloseKey over the prefix's registry files.
//
// The files are system.reg and user.reg, laid over each other in that order.
// The files are read on first use and read again when one of them has been
// replaced or changed, which is looked at each time a predefined root is
// opened: programs open a root at the start of every look-up, and a stat per
// open is cheap. A handle of an opened key holds its path, not the key, so a
// key that a reload removed simply has no values any more.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/posix/perfdata.h"
#include "platform/posix/prefix.h"
#include "platform/posix/regfile.h"
#include "platform/win32.h"

namespace zen::posix {

namespace {

// The perflib key that performance-data readers look up the counter names in.
// It is there even without any file, and the files may override its value.
constexpr const char* kPerflibKey =
    "hkey_local_machine\\software\\microsoft\\windows nt\\currentversion\\perflib\\009";

struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeSec = 0;
  long mtimeNsec = 0;

  static FileStamp of(const struct stat& st) {
    FileStamp s;
    s.present = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    return s;
  }
  bool operator==(const FileStamp& o) const {
    return present == o.present && device == o.device && inode == o.inode && size == o.size &&
           mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

struct HiveFile {
  explicit HiveFile(const char* fileName) : name(fileName) {}
  const char* name;
  bool loaded = false;
  std::string path;  // as it was when loaded: a new prefix is a new file
  FileStamp stamp;
  RegHive hive;
};

struct OpenKey {
  std::string path;  // folded, as the hive's keys are spelled
};

struct State {
  std::mutex mutex;
  HiveFile files[2] = {HiveFile("system.reg"), HiveFile("user.reg")};
  bool loaded = false;
  RegHive merged;
  std::unordered_set<const OpenKey*> handles;
};

// Never destroyed: other threads may still be using the registry while the
// process exits.
State& state() {
  static State* s = new State;
  return *s;
}

FileStamp stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return FileStamp::of(st);
}

// The file's bytes, or false (with `stamp` describing what was found) when
// there is none to read. A missing file is not an error: it is an empty hive.
bool readFile(const std::string& path, std::string& bytes, FileStamp& stamp) {
  bytes.clear();
  stamp = FileStamp{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      std::fprintf(stderr, "zentrak registry: %s: cannot open: %s\n", path.c_str(),
                   std::strerror(errno));
      stamp = stampOf(path);
    }
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) stamp = FileStamp::of(st);
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!ok) {
    std::fprintf(stderr, "zentrak registry: %s: cannot read: %s\n", path.c_str(),
                 std::strerror(errno));
    bytes.clear();
  }
  ::close(fd);
  return ok;
}

void loadFile(HiveFile& file, const std::string& path) {
  file.loaded = true;
  file.path = path;
  std::string bytes;
  if (!readFile(path, bytes, file.stamp)) {
    file.hive = RegHive{};
    return;
  }
  file.hive = parseRegFile(bytes);
  for (const RegParseError& e : file.hive.errors) {
    std::fprintf(stderr, "zentrak registry: %s:%zu: %s\n", path.c_str(), e.line, e.message.c_str());
  }
}

// Loads what is not loaded yet and, with `checkFiles`, what has changed since.
void refresh(State& s, bool checkFiles) {
  if (s.loaded && !checkFiles) return;
  std::string prefix = prefixDir();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  bool changed = !s.loaded;
  for (HiveFile& file : s.files) {
    std::string path = prefix + file.name;
    if (!file.loaded || file.path != path || file.stamp != stampOf(path)) {
      loadFile(file, path);
      changed = true;
    }
  }
  s.loaded = true;
  if (!changed) return;

  s.merged = s.files[0].hive;
  s.merged.merge(s.files[1].hive);
  RegKey& perflib = s.merged.createKey(kPerflibKey);
  if (perflib.values.count("counters") == 0)
    perflib.values["counters"] = RegValue{REG_MULTI_SZ, perflibCounterNames()};
}

// The folded path of a predefined root, or null for any other handle.
const char* rootPath(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "hkey_local_machine";
  if (key == HKEY_CURRENT_USER) return "hkey_current_user";
  if (key == HKEY_CLASSES_ROOT) return "hkey_classes_root";
  if (key == HKEY_USERS) return "hkey_users";
  return nullptr;
}

bool isRootPath(const std::string& path) { return path.find('\\') == std::string::npos; }

// The path that `key` stands for, or null when it is no handle of ours.
const std::string* keyPath(State& s, HKEY key, std::string& rootStorage) {
  if (const char* root = rootPath(key)) {
    rootStorage = root;
    return &rootStorage;
  }
  auto* open = reinterpret_cast<const OpenKey*>(key);
  if (s.handles.count(open) == 0) return nullptr;
  return &open->path;
}

// Appends the backslash-separated names of `subKey`, folded; false when a name
// is empty. One trailing backslash is let pass: "Software\\" is "Software".
bool appendSubKey(std::string& path, const char* subKey) {
  std::string_view rest(subKey);
  if (rest.back() == '\\') rest.remove_suffix(1);
  for (;;) {
    std::size_t sep = rest.find('\\');
    std::string_view name = rest.substr(0, sep);
    if (name.empty()) return false;
    path += '\\';
    path += regFoldCase(name);
    if (sep == std::string_view::npos) return true;
    rest.remove_prefix(sep + 1);
  }
}

// The machine's keys are the administrator's to change: a key below
// HKEY_LOCAL_MACHINE opened for any change needs the right to write the
// machine's file, which root has and a standard user has not, as Windows
// refuses a standard user such a key.
constexpr REGSAM kChangeRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

bool mayChange(const std::string& path, REGSAM access) {
  if ((access & kChangeRights) == 0 || path.rfind("hkey_local_machine", 0) != 0) return true;
  if (geteuid() == 0) return true;
  std::string file = prefixDir();
  if (!file.empty() && file.back() != '/') file += '/';
  file += "system.reg";
  return faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

}  // namespace zen::posix

using namespace zen::posix;

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                          PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  const bool sameKey = lpSubKey == nullptr || *lpSubKey == '\0';
  if (hKey == HKEY_PERFORMANCE_DATA) {
    if (!sameKey) return ERROR_FILE_NOT_FOUND;
    *phkResult = HKEY_PERFORMANCE_DATA;
    return ERROR_SUCCESS;
  }

  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string rootStorage;
  const std::string* base = keyPath(s, hKey, rootStorage);
  if (base == nullptr) return ERROR_INVALID_HANDLE;
  const bool root = rootPath(hKey) != nullptr;
  refresh(s, root);
  if (!mayChange(*base, samDesired)) return ERROR_ACCESS_DENIED;
  if (sameKey && root) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }

  std::string path = *base;
  if (!sameKey && !appendSubKey(path, lpSubKey)) return ERROR_FILE_NOT_FOUND;
  if (!isRootPath(path) && s.merged.findKey(path) == nullptr) return ERROR_FILE_NOT_FOUND;
  auto* open = new OpenKey{std::move(path)};
  s.handles.insert(open);
  *phkResult = reinterpret_cast<HKEY>(open);
  return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  if (hKey == HKEY_PERFORMANCE_DATA)
    return queryPerformanceData(lpValueName, lpType, lpData, lpcbData);

  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string rootStorage;
  const std::string* path = keyPath(s, hKey, rootStorage);
  if (path == nullptr) return ERROR_INVALID_HANDLE;
  refresh(s, false);

  const RegKey* key = s.merged.findKey(*path);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  auto it = key->values.find(regFoldCase(lpValueName ? lpValueName : ""));
  if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
  const RegValue& value = it->second;

  if (lpType != nullptr) *lpType = value.type;
  const auto needed = static_cast<DWORD>(value.data.size());
  if (lpData != nullptr) {
    if (*lpcbData < needed) {
      *lpcbData = needed;
      return ERROR_MORE_DATA;
    }
    if (needed != 0) std::memcpy(lpData, value.data.data(), needed);
  }
  if (lpcbData != nullptr) *lpcbData = needed;
  return ERROR_SUCCESS;
}

LONG WINAPI RegCloseKey(HKEY hKey) {
  if (rootPath(hKey) != nullptr || hKey == HKEY_PERFORMANCE_DATA) return ERROR_SUCCESS;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* open = reinterpret_cast<const OpenKey*>(hKey);
  if (s.handles.erase(open) == 0) return ERROR_INVALID_HANDLE;
  delete open;
  return ERROR_SUCCESS;
}

// The subkeys of a key in the order of their folded names (Windows keeps its
// own order, which is no order that callers may rely on), spelled as folded:
// the files' spelling is not kept, and names compare without case anyway.
LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                          LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                          PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr)
    return ERROR_INVALID_PARAMETER;
  if (hKey == HKEY_PERFORMANCE_DATA) return ERROR_NO_MORE_ITEMS;

  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string rootStorage;
  const std::string* path = keyPath(s, hKey, rootStorage);
  if (path == nullptr) return ERROR_INVALID_HANDLE;
  refresh(s, false);

  const std::string prefix = *path + '\\';
  DWORD index = 0;
  for (auto it = s.merged.keys.lower_bound(prefix);
       it != s.merged.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;  // deeper down
    if (index++ != dwIndex) continue;
    const std::string name = it->first.substr(prefix.size());
    if (name.size() >= *lpcchName) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
      *lpClass = '\0';
      *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}
