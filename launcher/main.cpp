// zenjrun: runs the configured Java class in a virtual machine of its own
// process.
#include "launcher/launcher_main.h"
#include "platform/os.h"

int main(int argc, char** argv) { return zen::launcherMain(argc, zen::windowsArgv(argc, argv)); }
