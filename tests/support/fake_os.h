// A replaceable platform for unit tests: a registry, files, the program's own
// path, libraries and message boxes held in memory, each able to fail.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/os.h"

namespace zen::test {

// How a stream fails, as a full disk, a quota or a broken device makes it
// fail: a budget of -1 never runs out.
struct StreamFault {
  long readBudget = -1;   // bytes read before every further read fails
  long writeBudget = -1;  // bytes written before the rest of a write fails
  bool closeFails = false;
  bool unbuffered = false;  // each write reaches the device at once
};

// `real` behind a stream that fails as `fault` says; closing it closes `real`.
inline FILE* faultyStream(FILE* real, const char* mode, StreamFault fault) {
  struct Cookie {
    FILE* real;
    StreamFault fault;
    long read = 0;
    long written = 0;
  };
  static const cookie_io_functions_t functions = {
      [](void* c, char* buffer, size_t size) -> ssize_t {
        Cookie& k = *static_cast<Cookie*>(c);
        if (k.fault.readBudget >= 0) {
          if (k.read >= k.fault.readBudget) return -1;
          size = std::min<size_t>(size, static_cast<size_t>(k.fault.readBudget - k.read));
        }
        const size_t got = std::fread(buffer, 1, size, k.real);
        k.read += static_cast<long>(got);
        return got == 0 && std::ferror(k.real) ? -1 : static_cast<ssize_t>(got);
      },
      [](void* c, const char* buffer, size_t size) -> ssize_t {
        Cookie& k = *static_cast<Cookie*>(c);
        if (k.fault.writeBudget >= 0)
          size = std::min<size_t>(
              size, static_cast<size_t>(std::max(0L, k.fault.writeBudget - k.written)));
        const size_t put = std::fwrite(buffer, 1, size, k.real);
        k.written += static_cast<long>(put);
        return static_cast<ssize_t>(put);  // short: the stream's error indicator is set
      },
      nullptr,
      [](void* c) -> int {
        Cookie* k = static_cast<Cookie*>(c);
        const bool failed = std::fclose(k->real) != 0 || k->fault.closeFails;
        delete k;
        return failed ? -1 : 0;
      },
  };
  if (real == nullptr) return nullptr;
  FILE* stream = fopencookie(new Cookie{real, fault}, mode, functions);
  if (stream != nullptr && fault.unbuffered) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

struct FakeValue {
  DWORD type = REG_SZ;
  std::string data;  // the bytes as RegQueryValueExA returns them
};

// A text value as a REG_SZ with its NUL.
inline FakeValue sz(const std::string& text) {
  return {REG_SZ, std::string(text.c_str(), text.size() + 1)};
}

struct MessageBoxCall {
  std::string text;
  std::string caption;
  UINT type;
};

class FakeOs : public Os {
 public:
  // Registry: keys by lower-case path below HKEY_LOCAL_MACHINE, values by name.
  std::map<std::string, std::map<std::string, FakeValue>> keys;
  std::function<LONG(LPCSTR name, LPBYTE data, LPDWORD size)> perfData;
  int openKeys = 0;                // opened and not yet closed
  std::vector<REGSAM> openedWith;  // the access asked for, each key opened
  int perfDataCloses = 0;

  std::set<std::string> files;  // Windows paths that exist
  std::string moduleFileName = "C:\\Tramvolo\\zenjrun.exe";
  OSVERSIONINFOA version{};
  bool versionFails = false;

  std::map<std::string, std::map<std::string, FARPROC>> libraries;  // path -> exports
  std::vector<std::string> loaded;
  DWORD loadError = ERROR_MOD_NOT_FOUND;  // GetLastError after a library that does not load
  DWORD lastError = ERROR_SUCCESS;
  std::vector<std::string> dllDirectories;          // each SetDllDirectoryA, in order
  std::map<std::string, std::string> fileContents;  // what OpenStream reads, by Windows path
  std::map<std::string, std::string> environment;
  std::map<std::string, FARPROC> kernel32;  // toolhelp exports; empty: no KERNEL32.DLL
  std::vector<MessageBoxCall> boxes;
  std::vector<std::string> debugLines;  // each OutputDebugStringA, as given
  std::map<DWORD, DWORD> sessions;      // by process id; one not listed has none that can be read
  DWORD currentProcessId = 4242;
  // The server's process list as WTSEnumerateProcessesW gives it; a refusal
  // fails the call with that error.
  struct ServerProcess {
    DWORD pid;
    DWORD session;
    std::u16string name;
  };
  std::vector<ServerProcess> serverProcesses;
  DWORD serverListRefusal = ERROR_SUCCESS;
  int serverListsOut = 0;  // lists handed out and not yet freed

  FakeOs() { version.dwPlatformId = VER_PLATFORM_WIN32_NT; }

  LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) override {
    openedWith.push_back(access);
    std::string path;
    if (key == HKEY_LOCAL_MACHINE) {
      path = lower(subKey);
    } else {
      const auto* parent = handleName(key);
      if (parent == nullptr) return ERROR_INVALID_HANDLE;
      path = *parent + "\\" + lower(subKey);
    }
    if (keys.count(path) == 0) return ERROR_FILE_NOT_FOUND;
    handles_.push_back(std::make_unique<std::string>(path));
    *result = reinterpret_cast<HKEY>(handles_.back().get());
    ++openKeys;
    return ERROR_SUCCESS;
  }

  LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data,
                        LPDWORD size) override {
    if (key == HKEY_PERFORMANCE_DATA)
      return perfData ? perfData(name, data, size) : ERROR_FILE_NOT_FOUND;
    const auto* path = handleName(key);
    if (path == nullptr) return ERROR_INVALID_HANDLE;
    auto& values = keys[*path];
    auto it = values.find(name);
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = it->second.type;
    const DWORD needed = static_cast<DWORD>(it->second.data.size());
    if (data == nullptr) {
      if (size != nullptr) *size = needed;
      return ERROR_SUCCESS;
    }
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, it->second.data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
  }

  LONG RegCloseKey(HKEY key) override {
    if (key == HKEY_PERFORMANCE_DATA) {
      ++perfDataCloses;
      return ERROR_SUCCESS;
    }
    if (handleName(key) == nullptr) return ERROR_INVALID_HANDLE;
    --openKeys;
    return ERROR_SUCCESS;
  }

  BOOL ProcessIdToSessionId(DWORD pid, DWORD* session) override {
    const auto it = sessions.find(pid);
    if (it == sessions.end()) {
      lastError = ERROR_ACCESS_DENIED;
      return FALSE;
    }
    *session = it->second;
    return TRUE;
  }
  DWORD GetCurrentProcessId() override { return currentProcessId; }

  BOOL WTSEnumerateProcessesW(HANDLE, DWORD, DWORD, PWTS_PROCESS_INFOW* list,
                              DWORD* count) override {
    if (serverListRefusal != ERROR_SUCCESS) {
      lastError = serverListRefusal;
      return FALSE;
    }
    auto* entries = new WTS_PROCESS_INFOW[serverProcesses.size() + 1];
    for (size_t i = 0; i < serverProcesses.size(); ++i)
      entries[i] = {serverProcesses[i].session, serverProcesses[i].pid,
                    const_cast<LPWSTR>(serverProcesses[i].name.c_str()), nullptr};
    *list = entries;
    *count = static_cast<DWORD>(serverProcesses.size());
    ++serverListsOut;
    return TRUE;
  }
  void WTSFreeMemory(LPVOID memory) override {
    delete[] static_cast<WTS_PROCESS_INFOW*>(memory);
    --serverListsOut;
  }

  BOOL GetVersionExA(LPOSVERSIONINFOA info) override {
    if (versionFails) return FALSE;
    const DWORD size = info->dwOSVersionInfoSize;
    *info = version;
    info->dwOSVersionInfoSize = size;
    return TRUE;
  }

  DWORD GetModuleFileNameA(HMODULE, LPSTR name, DWORD size) override {
    if (moduleFileName.size() >= size) {
      std::memcpy(name, moduleFileName.data(), size - 1);
      name[size - 1] = '\0';
      return size;
    }
    std::memcpy(name, moduleFileName.c_str(), moduleFileName.size() + 1);
    return static_cast<DWORD>(moduleFileName.size());
  }

  HMODULE GetModuleHandleA(LPCSTR name) override {
    if (kernel32.empty() || std::string(name) != "KERNEL32.DLL") return nullptr;
    return reinterpret_cast<HMODULE>(&kernel32);
  }

  HMODULE LoadLibraryA(LPCSTR name) override {
    loaded.push_back(name);
    auto it = libraries.find(name);
    if (it == libraries.end()) lastError = loadError;
    return it == libraries.end() ? nullptr : reinterpret_cast<HMODULE>(&it->second);
  }

  BOOL SetDllDirectoryA(LPCSTR path) override {
    dllDirectories.push_back(path != nullptr ? path : "(null)");
    return TRUE;
  }

  DWORD GetLastError() override { return lastError; }

  // "Text of error N." with the system's line end.
  DWORD FormatMessageA(DWORD, LPCVOID, DWORD id, DWORD, LPSTR buffer, DWORD size,
                       va_list*) override {
    const std::string text = "Text of error " + std::to_string(id) + ".\r\n";
    if (text.size() >= size) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
  }

  DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) override {
    auto it = environment.find(name);
    if (it == environment.end()) return 0;
    if (it->second.size() >= size) return static_cast<DWORD>(it->second.size() + 1);
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return static_cast<DWORD>(it->second.size());
  }

  FILE* OpenStream(const char* path, const char* mode) override {
    auto it = fileContents.find(path);
    if (it == fileContents.end()) return Os::OpenStream(path, mode);
    FILE* file = std::tmpfile();
    if (file == nullptr) return nullptr;
    std::fwrite(it->second.data(), 1, it->second.size(), file);
    std::rewind(file);
    return file;
  }
  // A file of fileContents is a regular file of its own, known by its path.
  FILE* OpenRegularStream(const char* path, const char* mode,
                          LPBY_HANDLE_FILE_INFORMATION info) override {
    if (fileContents.count(path) == 0) return Os::OpenRegularStream(path, mode, info);
    if (info != nullptr) {
      *info = BY_HANDLE_FILE_INFORMATION{};
      info->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
      info->nFileSizeLow = static_cast<DWORD>(fileContents[path].size());
      info->dwVolumeSerialNumber = 0xFA4E;
      info->nFileIndexLow = static_cast<DWORD>(std::hash<std::string>()(path));
    }
    return OpenStream(path, mode);
  }

  // Subkeys in the order of their lower-case names.
  LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPSTR, LPDWORD,
                     PFILETIME) override {
    const auto* parent = handleName(key);
    if (parent == nullptr) return ERROR_INVALID_HANDLE;
    const std::string prefix = *parent + "\\";
    DWORD seen = 0;
    for (const auto& [path, values] : keys) {
      if (path.compare(0, prefix.size(), prefix) != 0 ||
          path.find('\\', prefix.size()) != std::string::npos)
        continue;
      if (seen++ != index) continue;
      const std::string child = path.substr(prefix.size());
      if (child.size() >= *nameSize) return ERROR_MORE_DATA;
      std::memcpy(name, child.c_str(), child.size() + 1);
      *nameSize = static_cast<DWORD>(child.size());
      return ERROR_SUCCESS;
    }
    return ERROR_NO_MORE_ITEMS;
  }

  FARPROC GetProcAddress(HMODULE module, LPCSTR name) override {
    auto* exports = reinterpret_cast<std::map<std::string, FARPROC>*>(module);
    auto it = exports->find(name);
    return it == exports->end() ? nullptr : it->second;
  }

  DWORD GetFileAttributesA(LPCSTR name) override {
    return files.count(name) != 0 ? FILE_ATTRIBUTE_NORMAL : INVALID_FILE_ATTRIBUTES;
  }

  void OutputDebugStringA(LPCSTR text) override { debugLines.push_back(text); }

  int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) override {
    boxes.push_back({text, caption, type});
    return IDOK;
  }

  // Adds a key (and nothing else) below HKEY_LOCAL_MACHINE.
  std::map<std::string, FakeValue>& key(const std::string& path) {
    return keys[lower(path.c_str())];
  }

 private:
  static std::string lower(LPCSTR text) {
    std::string s = text != nullptr ? text : "";
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  const std::string* handleName(HKEY key) const {
    for (const auto& h : handles_)
      if (reinterpret_cast<HKEY>(h.get()) == key) return h.get();
    return nullptr;
  }
  std::vector<std::unique_ptr<std::string>> handles_;
};

}  // namespace zen::test
