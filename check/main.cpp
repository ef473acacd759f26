// zencheck: the support self-check of a workstation.
#include "check/zencheck.h"
#include "platform/debug_trace.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  zen::setDebugTraceProgram("zencheck");
  return zen::zencheckMain(argc, zen::windowsArgv(argc, argv));
}
