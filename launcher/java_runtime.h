// Finding a Java runtime, loading its jvm.dll and running the main class.
#pragma once

#include <jni.h>

#include <string>

#include "launcher/launch_config.h"
#include "platform/win32.h"

namespace zen {

// Finds the runtime, creates the virtual machine, runs main(String[]) of the
// configured class and destroys the machine; an error code of the launcher.
int runJavaApplication();

bool locateJre(const std::string& requiredRelease, std::string& javaHome,
               std::string& runtimeLibrary);
std::string applicationHome();
HKEY lookupRegisteredJre(const std::string& requiredRelease, std::string& javaHome);
bool queryStringValue(HKEY key, const char* valueName, char* buffer, DWORD bufferSize);
bool jvmLibraryAt(const std::string& base, const std::string& subdirectory, std::string& result);

jclass findMainClass(JNIEnv* env, const std::string& className);
jobjectArray newJavaStringArray(JNIEnv* env, const ArgumentTable& table);
jstring newJavaString(JNIEnv* env, const std::string& bytes);

}  // namespace zen
