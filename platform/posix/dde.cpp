// DDE and thread messages of the Linux stand-in (placeholder: every call fails
// until the socket transport lands).
#include "platform/win32.h"

BOOL WINAPI PeekMessageA(LPMSG, HWND, UINT, UINT, UINT) { return FALSE; }
BOOL WINAPI GetMessageA(LPMSG, HWND, UINT, UINT) { return FALSE; }
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }
LRESULT WINAPI DispatchMessageA(const MSG*) { return 0; }
void WINAPI PostQuitMessage(int) {}
UINT WINAPI DdeInitializeA(LPDWORD, PFNCALLBACK, DWORD, DWORD) { return DMLERR_SYS_ERROR; }
BOOL WINAPI DdeUninitialize(DWORD) { return FALSE; }
HSZ WINAPI DdeCreateStringHandleA(DWORD, LPCSTR, int) { return nullptr; }
BOOL WINAPI DdeFreeStringHandle(DWORD, HSZ) { return FALSE; }
DWORD WINAPI DdeQueryStringA(DWORD, HSZ, LPSTR, DWORD, int) { return 0; }
int WINAPI DdeCmpStringHandles(HSZ, HSZ) { return 0; }
HCONV WINAPI DdeConnect(DWORD, HSZ, HSZ, PCONVCONTEXT) { return nullptr; }
BOOL WINAPI DdeDisconnect(HCONV) { return FALSE; }
HDDEDATA WINAPI DdeClientTransaction(LPBYTE, DWORD, HCONV, HSZ, UINT, UINT, DWORD, LPDWORD) {
  return nullptr;
}
LPBYTE WINAPI DdeAccessData(HDDEDATA, LPDWORD) { return nullptr; }
BOOL WINAPI DdeUnaccessData(HDDEDATA) { return FALSE; }
BOOL WINAPI DdeFreeDataHandle(HDDEDATA) { return FALSE; }
DWORD WINAPI DdeGetData(HDDEDATA, LPBYTE, DWORD, DWORD) { return 0; }
HDDEDATA WINAPI DdeCreateDataHandle(DWORD, LPBYTE, DWORD, DWORD, HSZ, UINT, UINT) { return nullptr; }
HDDEDATA WINAPI DdeNameService(DWORD, HSZ, HSZ, UINT) { return nullptr; }
UINT WINAPI DdeGetLastError(DWORD) { return DMLERR_DLL_NOT_INITIALIZED; }
