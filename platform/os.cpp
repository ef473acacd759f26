/*
 * Passes Win32 calls through a replaceable object: the Os methods here hand their arguments
 * unchanged to the global function of the same name and return its result unchanged. Callers reach
 * them through os(), which follows one file-wide pointer that starts at the built-in Os and is
 * switched and restored by OsOverride. Since nothing is checked, cached or released on the way,
 * the buffer, ownership and error rules of Win32 apply to the callers as they stand.
 */
#include "platform/os.h"

namespace zen {

namespace {
Os platformOs;
// This plain pointer is shared by all threads without a lock, so an override has to be installed
// and removed while no other thread is calling os().
Os* current = &platformOs;
}  // namespace

// Defined out of line so that, under ABIs that place the virtual table with the first non-inline
// virtual function, the table is emitted once, with this file.
Os::~Os() = default;

// The leading :: matters here and in the forwarders below: without it the name would find the
// member itself and the call would recurse until the stack ran out. The registry functions return
// their error code directly, so GetLastError is not the place to look after a failure.
LONG Os::RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result) {
  return ::RegOpenKeyExA(key, subKey, options, sam, result);
}
// On entry size holds the capacity of data in bytes, on return the bytes stored or needed. String
// data may come back without a terminating NUL, so the caller has to add one.
LONG Os::RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                          LPDWORD size) {
  return ::RegQueryValueExA(key, valueName, reserved, type, data, size);
}
LONG Os::RegCloseKey(HKEY key) { return ::RegCloseKey(key); }
// nameSize counts characters and is overwritten by the call, so it must be reset for each index.
// With a 256-character buffer, the name "Run" leaves 3 there, and the next call would then find no
// room for a name of three letters and its terminator.
LONG Os::RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                       LPSTR className, LPDWORD classSize, PFILETIME lastWriteTime) {
  return ::RegEnumKeyExA(key, index, name, nameSize, reserved, className, classSize, lastWriteTime);
}
// The caller fills in the structure's size member first; the call fails without it.
BOOL Os::GetVersionExA(LPOSVERSIONINFOA info) { return ::GetVersionExA(info); }
// The count wraps after about 49.7 days, so intervals are taken by unsigned subtraction: from
// 0xFFFFFFF0 to 0x10 gives 0x20, or 32 ms.
DWORD Os::GetTickCount() { return ::GetTickCount(); }
DWORD Os::GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  return ::GetModuleFileNameA(module, fileName, size);
}
// This adds no reference to the module, unlike LoadLibraryA, so the handle must not be released
// with FreeLibrary.
HMODULE Os::GetModuleHandleA(LPCSTR moduleName) { return ::GetModuleHandleA(moduleName); }
HMODULE Os::LoadLibraryA(LPCSTR fileName) { return ::LoadLibraryA(fileName); }
// Changes the search path of the whole process, so it has to run before the LoadLibraryA calls it
// is meant to affect.
BOOL Os::SetDllDirectoryA(LPCSTR pathName) { return ::SetDllDirectoryA(pathName); }
// NULL means that the export was not found. Test for it before calling through the result, since
// procedureAs copies the pointer bits as they are.
FARPROC Os::GetProcAddress(HMODULE module, LPCSTR procName) {
  return ::GetProcAddress(module, procName);
}
// Compare with INVALID_FILE_ATTRIBUTES before testing a flag: that value has all bits set, so a
// missing file would otherwise pass for a directory.
DWORD Os::GetFileAttributesA(LPCSTR fileName) { return ::GetFileAttributesA(fileName); }
BOOL Os::CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
BOOL Os::ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  return ::ProcessIdToSessionId(processId, sessionId);
}
DWORD Os::GetCurrentProcessId() { return ::GetCurrentProcessId(); }
// On success the callee allocates the array, and the caller gives it back with one WTSFreeMemory
// call, which also covers the strings inside it.
BOOL Os::WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version,
                                PWTS_PROCESS_INFOW* processInfo, DWORD* count) {
  return ::WTSEnumerateProcessesW(server, reserved, version, processInfo, count);
}
void Os::WTSFreeMemory(LPVOID memory) { ::WTSFreeMemory(memory); }
// The value belongs to the calling thread and later API calls may overwrite it, so read it
// directly after the failure, before any logging or cleanup.
DWORD Os::GetLastError() { return ::GetLastError(); }
DWORD Os::FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                         LPSTR buffer, DWORD size, va_list* arguments) {
  return ::FormatMessageA(flags, source, messageId, languageId, buffer, size, arguments);
}
// When the value fits, the result is its length without the terminator, otherwise the size needed
// with it: "abc" gives 3 in a buffer of 4, but 4 in a buffer of 3.
DWORD Os::GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  return ::GetEnvironmentVariableA(name, buffer, size);
}
DWORD Os::ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
  return ::ExpandEnvironmentStringsA(source, destination, size);
}
DWORD Os::ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  return ::ExpandEnvironmentStringsW(source, destination, size);
}
// A multiCount of -1 converts up to and including the NUL, so the result counts it; with an
// explicit length no terminator is added unless the input holds one.
int Os::MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multi, int multiCount, LPWSTR wide,
                            int wideCount) {
  return ::MultiByteToWideChar(codePage, flags, multi, multiCount, wide, wideCount);
}
// For CP_UTF8 both defaultChar and usedDefault must be NULL, or the call fails.
int Os::WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideCount, LPSTR multi,
                            int multiSize, LPCCH defaultChar, LPBOOL usedDefault) {
  return ::WideCharToMultiByte(codePage, flags, wide, wideCount, multi, multiSize, defaultChar,
                               usedDefault);
}
DWORD Os::CharUpperBuffA(LPSTR text, DWORD length) { return ::CharUpperBuffA(text, length); }
BOOL Os::IsDBCSLeadByte(BYTE byte) { return ::IsDBCSLeadByte(byte); }
void Os::OutputDebugStringA(LPCSTR text) { ::OutputDebugStringA(text); }
int Os::MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  return ::MessageBoxA(owner, text, caption, type);
}

DWORD Os::GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                            DWORD size) {
  return ::GetProfileStringA(section, key, defaultValue, buffer, size);
}
UINT Os::GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  return ::GetWindowsDirectoryA(buffer, size);
}

HFILE Os::OpenFile(LPCSTR fileName, LPOFSTRUCT info, UINT style) {
  return ::OpenFile(fileName, info, style);
}
// With unique at 0 the call also creates an empty file to claim the name, which the caller has to
// delete when done; any other value only forms the name.
UINT Os::GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
  return ::GetTempFileNameA(pathName, prefix, unique, tempFileName);
}
BOOL Os::MoveFileA(LPCSTR existingFileName, LPCSTR newFileName) {
  return ::MoveFileA(existingFileName, newFileName);
}
BOOL Os::DeleteFileA(LPCSTR fileName) { return ::DeleteFileA(fileName); }
BOOL Os::CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES attributes) {
  return ::CreateDirectoryA(pathName, attributes);
}
BOOL Os::CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes) {
  return ::CreateDirectoryW(pathName, attributes);
}
// On success processInfo carries two handles, the process's and its first thread's, and both need
// CloseHandle.
BOOL Os::CreateProcessA(LPCSTR application, LPSTR commandLine,
                        LPSECURITY_ATTRIBUTES processAttributes,
                        LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                        DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                        LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInfo) {
  return ::CreateProcessA(application, commandLine, processAttributes, threadAttributes,
                          inheritHandles, creationFlags, environment, currentDirectory, startupInfo,
                          processInfo);
}
int Os::LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
  return ::LoadStringA(instance, id, buffer, size);
}
// S_FALSE means already initialized on this thread and counts as success, so test the result with
// SUCCEEDED rather than against S_OK.
HRESULT Os::OleInitialize(LPVOID reserved) { return ::OleInitialize(reserved); }

BOOL Os::PeekMessageA(LPMSG msg, HWND window, UINT first, UINT last, UINT remove) {
  return ::PeekMessageA(msg, window, first, last, remove);
}
BOOL Os::TranslateMessage(const MSG* msg) { return ::TranslateMessage(msg); }
LRESULT Os::DispatchMessageA(const MSG* msg) { return ::DispatchMessageA(msg); }
// A result of WAIT_OBJECT_0 + count reports waiting input, not a handle: with two handles, 0 and 1
// name them and 2 means messages. Drain the queue then, since messages already looked at but left
// there do not wake the next wait.
DWORD Os::MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds, DWORD wakeMask) {
  return ::MsgWaitForMultipleObjects(count, handles, waitAll, milliseconds, wakeMask);
}

HANDLE Os::CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                        LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                        LPDWORD threadId) {
  return ::CreateThread(attributes, stackSize, start, parameter, flags, threadId);
}
HANDLE Os::CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                        LPCSTR name) {
  return ::CreateEventA(attributes, manualReset, initialState, name);
}
BOOL Os::SetEvent(HANDLE event) { return ::SetEvent(event); }
DWORD Os::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

ATOM Os::RegisterClassA(const WNDCLASSA* windowClass) { return ::RegisterClassA(windowClass); }
// The window procedure already runs during this call, for WM_CREATE among others, so it must cope
// with state that the caller sets only after receiving the handle.
HWND Os::CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                         int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                         LPVOID parameter) {
  return ::CreateWindowExA(exStyle, className, windowName, style, x, y, width, height, parent, menu,
                           instance, parameter);
}
BOOL Os::DestroyWindow(HWND window) { return ::DestroyWindow(window); }
BOOL Os::ShowWindow(HWND window, int command) { return ::ShowWindow(window, command); }
BOOL Os::UpdateWindow(HWND window) { return ::UpdateWindow(window); }
LRESULT Os::DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcA(window, message, wParam, lParam);
}
UINT_PTR Os::SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc) {
  return ::SetTimer(window, id, elapse, timerProc);
}
BOOL Os::KillTimer(HWND window, UINT_PTR id) { return ::KillTimer(window, id); }
// The result has three cases: 0 for WM_QUIT, -1 for an error and nonzero otherwise, so a loop that
// tests only for nonzero keeps spinning on an error.
BOOL Os::GetMessageA(LPMSG msg, HWND window, UINT first, UINT last) {
  return ::GetMessageA(msg, window, first, last);
}
BOOL Os::PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageA(window, message, wParam, lParam);
}
void Os::PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }
BOOL Os::EnumWindows(WNDENUMPROC enumProc, LPARAM lParam) {
  return ::EnumWindows(enumProc, lParam);
}
DWORD Os::GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  return ::GetWindowThreadProcessId(window, processId);
}
BOOL Os::IsWindowVisible(HWND window) { return ::IsWindowVisible(window); }
// Returns the previous value, so 0 can mean a failure or simply that 0 was stored before; clearing
// the last error first tells them apart.
LONG_PTR Os::SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  return ::SetWindowLongPtrA(window, index, value);
}
LONG_PTR Os::GetWindowLongPtrA(HWND window, int index) {
  return ::GetWindowLongPtrA(window, index);
}
// Pair with EndPaint while handling WM_PAINT; BeginPaint validates the update region, without
// which WM_PAINT keeps coming.
HDC Os::BeginPaint(HWND window, LPPAINTSTRUCT paint) { return ::BeginPaint(window, paint); }
BOOL Os::EndPaint(HWND window, const PAINTSTRUCT* paint) { return ::EndPaint(window, paint); }
BOOL Os::GetCursorPos(LPPOINT point) { return ::GetCursorPos(point); }
HMONITOR Os::MonitorFromPoint(POINT point, DWORD flags) { return ::MonitorFromPoint(point, flags); }
BOOL Os::GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info) {
  return ::GetMonitorInfoA(monitor, info);
}

HANDLE Os::LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height,
                      UINT flags) {
  return ::LoadImageA(instance, name, type, width, height, flags);
}
int Os::GetObjectA(HANDLE object, int size, LPVOID buffer) {
  return ::GetObjectA(object, size, buffer);
}
BOOL Os::DeleteObject(HGDIOBJ object) { return ::DeleteObject(object); }
HDC Os::CreateCompatibleDC(HDC dc) { return ::CreateCompatibleDC(dc); }
BOOL Os::DeleteDC(HDC dc) { return ::DeleteDC(dc); }
// Returns the object selected before. Select it back before deleting the new one or the DC, since
// a bitmap still selected into a DC cannot be deleted.
HGDIOBJ Os::SelectObject(HDC dc, HGDIOBJ object) { return ::SelectObject(dc, object); }
BOOL Os::BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                DWORD rop) {
  return ::BitBlt(dc, x, y, width, height, source, sourceX, sourceY, rop);
}

// The instance must be 0 on the first call and receives the id that the other DDE calls take. The
// result is an error code, so zero is success here.
UINT Os::DdeInitializeA(LPDWORD instance, PFNCALLBACK callback, DWORD commands, DWORD reserved) {
  return ::DdeInitializeA(instance, callback, commands, reserved);
}
BOOL Os::DdeUninitialize(DWORD instance) { return ::DdeUninitialize(instance); }
HSZ Os::DdeCreateStringHandleA(DWORD instance, LPCSTR text, int codePage) {
  return ::DdeCreateStringHandleA(instance, text, codePage);
}
BOOL Os::DdeFreeStringHandle(DWORD instance, HSZ handle) {
  return ::DdeFreeStringHandle(instance, handle);
}
HCONV Os::DdeConnect(DWORD instance, HSZ service, HSZ topic, PCONVCONTEXT context) {
  return ::DdeConnect(instance, service, topic, context);
}
BOOL Os::DdeDisconnect(HCONV conversation) { return ::DdeDisconnect(conversation); }
// Data returned by a request is the caller's to free with DdeFreeDataHandle; for an execute or
// poke the result is only a success flag, not a handle.
HDDEDATA Os::DdeClientTransaction(LPBYTE data, DWORD size, HCONV conversation, HSZ item,
                                  UINT format, UINT type, DWORD timeout, LPDWORD result) {
  return ::DdeClientTransaction(data, size, conversation, item, format, type, timeout, result);
}
// The pointer is valid until DdeUnaccessData, which has to come before the handle is freed.
LPBYTE Os::DdeAccessData(HDDEDATA data, LPDWORD size) { return ::DdeAccessData(data, size); }
BOOL Os::DdeUnaccessData(HDDEDATA data) { return ::DdeUnaccessData(data); }
BOOL Os::DdeFreeDataHandle(HDDEDATA data) { return ::DdeFreeDataHandle(data); }
// Reading the error also resets it, so keep the value if it is needed twice.
UINT Os::DdeGetLastError(DWORD instance) { return ::DdeGetLastError(instance); }
UINT Os::DdeQueryConvInfo(HCONV conversation, DWORD transaction, PCONVINFO info) {
  return ::DdeQueryConvInfo(conversation, transaction, info);
}

// Looks the pointer up on each call; a reference kept by a caller would miss an override installed
// later.
Os& os() { return *current; }

// The initializer saves the old target before the body replaces it, which lets overrides nest.
// Only the address is kept, so the replacement must outlive this object.
OsOverride::OsOverride(Os& replacement) : previous_(current) { current = &replacement; }
// Restores what this object found, so nested overrides must end in reverse order; otherwise
// current could point back to a replacement that is already gone.
OsOverride::~OsOverride() { current = previous_; }

}  // namespace zen
