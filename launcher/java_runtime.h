// Running the main class: the virtual machine created through JNI, the
// arguments handed over as Java strings, the main method called.
#pragma once

namespace zen {

// Finds the runtime, creates the virtual machine, runs main(String[]) of the
// configured class and destroys the machine; an error code of the launcher.
int runJavaApplication();

}  // namespace zen
