// Running the main class: the virtual machine created through JNI, the
// arguments handed over as Java strings, the main method called.
#pragma once

#include <jni.h>

#include <string>

#include "launcher/launch_config.h"
#include "launcher/launcher_main.h"

namespace zen {

// Finds the runtime, creates the virtual machine, runs main(String[]) of the
// configured class and destroys the machine; an error code of the launcher.
LaunchError runJavaApplication();

jclass findMainClass(JNIEnv* env, const std::string& className);
// The charset that the arguments' bytes are decoded with: the ANSI code
// page's, as the runtime names it; null when the runtime lacks it, and the
// arguments are then decoded with its default charset.
jobject ansiCharset(JNIEnv* env);
jobjectArray newJavaStringArray(JNIEnv* env, const ArgumentTable& table, jobject charset = nullptr);
jstring newJavaString(JNIEnv* env, const std::string& bytes, jobject charset = nullptr);

}  // namespace zen
