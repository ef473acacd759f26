// boxhook.dll: the part of boxwatch that runs inside the watched program.
//
// An icon handle means something only in the process that loaded it, so the
// question "which icon does this box show?" is answered there: boxwatch sets
// this library's procedure as a hook on every thread's sent messages, and the
// system loads the library into each program that receives one. When a box
// receives the query message (wParam: its icon control), the hook compares
// the control's icon with the system icons as that process loads them and
// leaves the answer on the box as the window property "ZenBoxIcon":
// 1 error (hand), 2 question, 3 warning (exclamation), 4 information
// (asterisk), 100 some other icon, 101 no icon.
#include "platform/win32.h"

namespace {

UINT queryMessage() {
  static const UINT message = RegisterWindowMessageA("ZenBoxIconQuery");
  return message;
}

INT_PTR iconKind(HWND iconControl) {
  if (iconControl == nullptr) return 101;
  const HICON shown = reinterpret_cast<HICON>(SendMessageA(iconControl, STM_GETICON, 0, 0));
  if (shown == nullptr) return 101;
  const LPCSTR systemIcons[] = {IDI_HAND, IDI_QUESTION, IDI_EXCLAMATION, IDI_ASTERISK};
  for (INT_PTR i = 0; i < 4; ++i)
    if (LoadIconA(nullptr, systemIcons[i]) == shown) return i + 1;
  return 100;
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK
    ZenBoxHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const CWPSTRUCT* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (sent->message == queryMessage())
      SetPropA(sent->hwnd, "ZenBoxIcon",
               reinterpret_cast<HANDLE>(iconKind(reinterpret_cast<HWND>(sent->wParam))));
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}
