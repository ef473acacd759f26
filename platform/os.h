// The platform boundary as the system calls it.
//
// Every Win32 call of the system goes through os(), an object whose methods
// have the documented names and signatures. By default they are the platform's
// own functions (the real API on Windows, the stand-in on Linux); a unit test
// installs a subclass with OsOverride to replace any of them, for instance to
// make one fail on demand.
#pragma once

#include <cstdio>
#include <cstring>

#include "platform/win32.h"

namespace zen {

class Os {
 public:
  virtual ~Os();

  // Registry.
  virtual LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
  virtual LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD size);
  virtual LONG RegCloseKey(HKEY key);
  virtual LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                             LPSTR className, LPDWORD classSize, PFILETIME lastWriteTime);

  // System, modules and files.
  virtual BOOL GetVersionExA(LPOSVERSIONINFOA info);
  virtual DWORD GetTickCount();
  virtual DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
  virtual HMODULE GetModuleHandleA(LPCSTR moduleName);
  virtual HMODULE LoadLibraryA(LPCSTR fileName);
  virtual BOOL SetDllDirectoryA(LPCSTR pathName);
  virtual FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
  virtual DWORD GetFileAttributesA(LPCSTR fileName);
  virtual BOOL CloseHandle(HANDLE handle);
  virtual BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
  virtual DWORD GetCurrentProcessId();
  virtual BOOL WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version,
                                      PWTS_PROCESS_INFOW* processInfo, DWORD* count);
  virtual void WTSFreeMemory(LPVOID memory);
  virtual DWORD GetLastError();
  virtual DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                               LPSTR buffer, DWORD size, va_list* arguments);
  virtual DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
  virtual DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);
  virtual DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
  virtual void OutputDebugStringA(LPCSTR text);

  // Character conversion and letter case.
  virtual int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multi, int multiCount,
                                  LPWSTR wide, int wideCount);
  virtual int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideCount,
                                  LPSTR multi, int multiSize, LPCCH defaultChar,
                                  LPBOOL usedDefault);
  virtual DWORD CharUpperBuffA(LPSTR text, DWORD length);
  virtual BOOL IsDBCSLeadByte(BYTE byte);

  // WIN.INI and the Windows directory.
  virtual DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                  DWORD size);
  virtual UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);

  // Files, processes, resources and COM.
  virtual HFILE OpenFile(LPCSTR fileName, LPOFSTRUCT info, UINT style);
  virtual UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName);
  virtual BOOL MoveFileA(LPCSTR existingFileName, LPCSTR newFileName);
  virtual BOOL DeleteFileA(LPCSTR fileName);
  virtual BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES attributes);
  virtual BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes);
  virtual BOOL CreateProcessA(LPCSTR application, LPSTR commandLine,
                              LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                              DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                              LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInfo);
  virtual int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size);
  virtual HRESULT OleInitialize(LPVOID reserved);

  // User interface and the thread's messages.
  virtual int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
  virtual BOOL PeekMessageA(LPMSG msg, HWND window, UINT first, UINT last, UINT remove);
  virtual BOOL TranslateMessage(const MSG* msg);
  virtual LRESULT DispatchMessageA(const MSG* msg);
  virtual DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                          DWORD milliseconds, DWORD wakeMask);

  // Threads and events.
  virtual HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                              LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                              LPDWORD threadId);
  virtual HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                              LPCSTR name);
  virtual BOOL SetEvent(HANDLE event);
  virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

  // Windows of the process's own and the screen they are on.
  virtual ATOM RegisterClassA(const WNDCLASSA* windowClass);
  virtual HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style,
                               int x, int y, int width, int height, HWND parent, HMENU menu,
                               HINSTANCE instance, LPVOID parameter);
  virtual BOOL DestroyWindow(HWND window);
  virtual BOOL ShowWindow(HWND window, int command);
  virtual BOOL UpdateWindow(HWND window);
  virtual LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  virtual UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc);
  virtual BOOL KillTimer(HWND window, UINT_PTR id);
  virtual BOOL GetMessageA(LPMSG msg, HWND window, UINT first, UINT last);
  virtual BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  virtual void PostQuitMessage(int exitCode);
  virtual BOOL EnumWindows(WNDENUMPROC enumProc, LPARAM lParam);
  virtual DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
  virtual BOOL IsWindowVisible(HWND window);
  // A window's own value (GWLP_USERDATA), which its procedure keeps its state in.
  virtual LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
  virtual LONG_PTR GetWindowLongPtrA(HWND window, int index);
  virtual HDC BeginPaint(HWND window, LPPAINTSTRUCT paint);
  virtual BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
  virtual BOOL GetCursorPos(LPPOINT point);
  virtual HMONITOR MonitorFromPoint(POINT point, DWORD flags);
  virtual BOOL GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info);

  // Bitmaps and device contexts.
  virtual HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height,
                            UINT flags);
  virtual int GetObjectA(HANDLE object, int size, LPVOID buffer);
  virtual BOOL DeleteObject(HGDIOBJ object);
  virtual HDC CreateCompatibleDC(HDC dc);
  virtual BOOL DeleteDC(HDC dc);
  virtual HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
  virtual BOOL BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int sourceX,
                      int sourceY, DWORD rop);

  // DDE, the client side.
  virtual UINT DdeInitializeA(LPDWORD instance, PFNCALLBACK callback, DWORD commands,
                              DWORD reserved);
  virtual BOOL DdeUninitialize(DWORD instance);
  virtual HSZ DdeCreateStringHandleA(DWORD instance, LPCSTR text, int codePage);
  virtual BOOL DdeFreeStringHandle(DWORD instance, HSZ handle);
  virtual HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, PCONVCONTEXT context);
  virtual BOOL DdeDisconnect(HCONV conversation);
  virtual HDDEDATA DdeClientTransaction(LPBYTE data, DWORD size, HCONV conversation, HSZ item,
                                        UINT format, UINT type, DWORD timeout, LPDWORD result);
  virtual LPBYTE DdeAccessData(HDDEDATA data, LPDWORD size);
  virtual BOOL DdeUnaccessData(HDDEDATA data);
  virtual BOOL DdeFreeDataHandle(HDDEDATA data);
  virtual UINT DdeGetLastError(DWORD instance);
  virtual UINT DdeQueryConvInfo(HCONV conversation, DWORD transaction, PCONVINFO info);

  // C streams on Windows paths: the path is mapped to the host file system
  // where the platform needs it (a no-op on Windows). A mode without "b" is a
  // text stream with Windows' line ends on every platform: "\n" is written as
  // CR LF, CR LF reads as "\n" and Ctrl-Z ends the reading.
  virtual FILE* OpenStream(const char* path, const char* mode);
  virtual FILE* ReopenStream(const char* path, const char* mode, FILE* stream);
  // Opens an existing regular file for reading ("r", or "rb") as OpenStream
  // does, and nothing else: a pipe, a device or a folder is refused without
  // waiting on it (NULL, last error ERROR_BAD_FILE_TYPE). `info`, when given,
  // receives what GetFileInformationByHandle tells of the file that was
  // opened.
  virtual FILE* OpenRegularStream(const char* path, const char* mode,
                                  LPBY_HANDLE_FILE_INFORMATION info);
  // What GetFileInformationByHandle tells of the file that `path` names now,
  // links followed, without reading or writing it; FALSE when it names none.
  virtual BOOL GetPathFileInformation(const char* path, LPBY_HANDLE_FILE_INFORMATION info);
  // Creates a regular file, or empties the one there, and opens it for
  // writing ("w" or "wb") as OpenStream does; whatever else the name stands
  // for (a pipe, a device, a folder) is refused without waiting on it and
  // left as it is (NULL, last error ERROR_BAD_FILE_TYPE).
  virtual FILE* CreateRegularStream(const char* path, const char* mode);

  // The same three on a wide path, for a name that the ANSI code page cannot
  // hold (a folder below a profile whose user name is outside it). The mode
  // is as above, in ASCII.
  virtual FILE* OpenStreamW(LPCWSTR path, const char* mode);
  virtual FILE* ReopenStreamW(LPCWSTR path, const char* mode, FILE* stream);
  virtual BOOL GetPathFileInformationW(LPCWSTR path, LPBY_HANDLE_FILE_INFORMATION info);
  // Makes `to` write through `from`'s own handle: its descriptor becomes a
  // duplicate of from's, so that the two share one file position and one
  // append. FALSE, with `to` as it was, when that cannot be done.
  virtual BOOL ShareStream(FILE* from, FILE* to);
};

// The boundary in force: the platform's own unless a test replaced it.
Os& os();

// Replaces the boundary for the lifetime of this object (tests only).
class OsOverride {
 public:
  explicit OsOverride(Os& replacement);
  ~OsOverride();
  OsOverride(const OsOverride&) = delete;
  OsOverride& operator=(const OsOverride&) = delete;

 private:
  Os* previous_;
};

// An exported procedure as the function type it really has.
template <typename F>
F procedureAs(FARPROC proc) {
  F f;
  static_assert(sizeof f == sizeof proc, "procedure pointers differ in size");
  std::memcpy(&f, &proc, sizeof f);
  return f;
}

// Where a program's report to its user goes: its standard output where
// programs run in a terminal (the Linux build), a message box where they have
// no console (the Windows build's GUI programs).
extern const bool kReportOnConsole;

// The program's arguments as a Windows program sees them: on Windows they are
// passed through; on Linux a program path given in host syntax (with '/') is
// shown as its Windows path, as if the program had been started by name.
char** windowsArgv(int argc, char** argv);

}  // namespace zen
