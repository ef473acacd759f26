// Running the main class: the virtual machine created through JNI, the
// arguments handed over as Java strings, the main method called.
#pragma once

#include "launcher/launcher_main.h"

namespace zen {

// Finds the runtime, creates the virtual machine, runs main(String[]) of the
// configured class and destroys the machine; an error code of the launcher.
LaunchError runJavaApplication();

}  // namespace zen
