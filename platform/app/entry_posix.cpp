// The program entry of a framework application on Linux.
#include "platform/app/app.h"

int main() { return zen::AfxWinMain(); }
