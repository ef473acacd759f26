#include "platform/os.h"

namespace zen {

namespace {
Os platformOs;
Os* current = &platformOs;
}  // namespace

Os::~Os() = default;

LONG Os::RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result) {
  return ::RegOpenKeyExA(key, subKey, options, sam, result);
}
LONG Os::RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                          LPDWORD size) {
  return ::RegQueryValueExA(key, valueName, reserved, type, data, size);
}
LONG Os::RegCloseKey(HKEY key) { return ::RegCloseKey(key); }
BOOL Os::GetVersionExA(LPOSVERSIONINFOA info) { return ::GetVersionExA(info); }
DWORD Os::GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  return ::GetModuleFileNameA(module, fileName, size);
}
HMODULE Os::GetModuleHandleA(LPCSTR moduleName) { return ::GetModuleHandleA(moduleName); }
HMODULE Os::LoadLibraryA(LPCSTR fileName) { return ::LoadLibraryA(fileName); }
FARPROC Os::GetProcAddress(HMODULE module, LPCSTR procName) {
  return ::GetProcAddress(module, procName);
}
DWORD Os::GetFileAttributesA(LPCSTR fileName) { return ::GetFileAttributesA(fileName); }
BOOL Os::CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
int Os::WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideCount, LPSTR multi,
                            int multiSize, LPCCH defaultChar, LPBOOL usedDefault) {
  return ::WideCharToMultiByte(codePage, flags, wide, wideCount, multi, multiSize, defaultChar,
                               usedDefault);
}
int Os::MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  return ::MessageBoxA(owner, text, caption, type);
}

Os& os() { return *current; }

OsOverride::OsOverride(Os& replacement) : previous_(current) { current = &replacement; }
OsOverride::~OsOverride() { current = previous_; }

}  // namespace zen
