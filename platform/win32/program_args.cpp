// The program's arguments, native on Windows, and where its report goes there.
#include "platform/os.h"

namespace zen {

const bool kReportOnConsole = false;

char** windowsArgv(int, char** argv) { return argv; }

}  // namespace zen
