// The program entry of a framework application on Windows (GUI subsystem).
#include "platform/app/app.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return zen::AfxWinMain(); }
