/*
 * Carries a launch from the filled settings record to the end of the Java program: it loads a
 * runtime, creates the machine from the collected options, resolves the main class, turns the
 * arguments into Java strings and calls main. Options and arguments must be complete beforehand,
 * because the option array and the argument table are released on the way. A failed class or
 * method lookup leaves its Java exception pending for runJavaApplication to print, while the
 * optional charset lookup clears its own.
 */
#include "launcher/java_runtime.h"

#include <jni.h>

#include <cstring>
#include <string>

#include "launcher/class_data.h"
#include "launcher/java_conventions.h"
#include "launcher/launch_config.h"
#include "launcher/launcher_main.h"
#include "launcher/output.h"
#include "launcher/runtime_loading.h"
#include "launcher/runtime_search.h"
#include "platform/os.h"

namespace zen {

namespace {

// JNI forbids most calls while an exception is pending, so the one a failed lookup raises is
// cleared here and the caller can go on with null.
jclass findClassOrClear(JNIEnv* env, const char* name) {
  jclass found = env->FindClass(name);
  if (found == nullptr && env->ExceptionOccurred() != nullptr) env->ExceptionClear();
  return found;
}

// ExceptionDescribe prints the pending exception and also clears it; `line` stands in when a
// lookup failed without raising one.
void describeOr(JNIEnv* env, const char* line) {
  if (env->ExceptionOccurred() != nullptr)
    env->ExceptionDescribe();
  else
    errorLine("%s", line);
}

// FindClass wants slashes for dots: com.example.Main is looked up as com/example/Main. On failure
// the exception stays pending for describeOr.
jclass findMainClass(JNIEnv* env, const std::string& className) {
  std::string internal = className;
  for (char& c : internal)
    if (c == '.') c = '/';
  trace("Searching for class <%s>\n", internal.c_str());
  return env->FindClass(internal.c_str());
}

// The charset that the arguments' bytes are decoded with: the ANSI code
// page's, as the runtime names it; null when the runtime lacks it, and the
// arguments are then decoded with its default charset.
jobject ansiCharset(JNIEnv* env) {
  // Stays null when the name cannot be had; the later steps pass that null on, down to the
  // exception check at the end.
  jstring name = nullptr;
  if (*kAnsiCodePageCharset != '\0') {
    name = env->NewStringUTF(kAnsiCodePageCharset);
  } else {
    // Java 17 and later say which charset the ANSI code page is; before 18 it
    // is also their default, and older runtimes decode with that default in
    // any case.
    jclass system = findClassOrClear(env, "java/lang/System");
    jmethodID getProperty = system == nullptr
                                ? nullptr
                                : env->GetStaticMethodID(system, "getProperty",
                                                         "(Ljava/lang/String;)Ljava/lang/String;");
    jstring key = getProperty == nullptr ? nullptr : env->NewStringUTF("native.encoding");
    // An unset property comes back as null without an exception, which also ends in the default
    // charset.
    if (key != nullptr)
      name = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, key));
  }
  jclass charsetClass =
      name == nullptr ? nullptr : findClassOrClear(env, "java/nio/charset/Charset");
  jmethodID forName =
      charsetClass == nullptr
          ? nullptr
          : env->GetStaticMethodID(charsetClass, "forName",
                                   "(Ljava/lang/String;)Ljava/nio/charset/Charset;");
  jobject charset =
      forName == nullptr ? nullptr : env->CallStaticObjectMethod(charsetClass, forName, name);
  // A runtime without the charset (or without the property) leaves the
  // arguments to its default one.
  if (env->ExceptionOccurred() != nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  return charset;
}

// Goes through a byte array because NewStringUTF expects modified UTF-8 and would misread
// code-page bytes: in Windows-1252 the single byte 0xE9 is a whole letter, e with an acute accent.
// Null means failure.
jstring newJavaString(JNIEnv* env, const std::string& bytes, jobject charset) {
  const jsize length = static_cast<jsize>(std::strlen(bytes.c_str()));
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return nullptr;
  jmethodID constructor = charset != nullptr ? env->GetMethodID(stringClass, "<init>",
                                                                "([BLjava/nio/charset/Charset;)V")
                                             : env->GetMethodID(stringClass, "<init>", "([B)V");
  if (constructor == nullptr) return nullptr;
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes.c_str()));
  jstring result = nullptr;
  if (env->ExceptionOccurred() == nullptr)
    result = static_cast<jstring>(charset != nullptr
                                      ? env->NewObject(stringClass, constructor, array, charset)
                                      : env->NewObject(stringClass, constructor, array));
  // Allowed with an exception pending, so it also runs after a constructor that threw.
  env->DeleteLocalRef(array);
  return result;
}

// An empty table gives an array of length zero, not null; null means that the array or one of its
// strings could not be made.
jobjectArray newJavaStringArray(JNIEnv* env, const ArgumentTable& table, jobject charset) {
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return nullptr;
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(table.size()), stringClass, nullptr);
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < table.size(); ++i) {
    jstring text = newJavaString(env, table[i], charset);
    if (text == nullptr) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
    env->DeleteLocalRef(text);
  }
  return array;
}

}  // namespace

LaunchError runJavaApplication() {
  using GetDefaultArgs = jint(JNICALL*)(void*);
  using CreateVm = jint(JNICALL*)(JavaVM**, void**, void*);
  LaunchSettings& s = settings();

  RuntimeLocation runtime;
  if (!findRuntime(applicationHome(), s.requiredRelease, runtime)) return ERR_NO_JRE;
  HMODULE jvm = loadRuntime(runtime);
  if (jvm == nullptr) return ERR_LOAD_VM;
  prepareClassData(runtime);

  JavaVMInitArgs initArgs;
  std::memset(&initArgs, 0, sizeof initArgs);
  initArgs.version = JNI_VERSION_1_2;
  // Count and pointer are copied, so no option may be added after this: a fifth option moves a
  // full array of four to a new one of eight and frees the old.
  initArgs.nOptions = s.vmOptions.count();
  initArgs.options = s.vmOptions.data();
  initArgs.ignoreUnrecognized = JNI_TRUE;

  // A library without both entry points is no virtual machine of ours; it is
  // reported as one that does not load, never called.
  trace("JNI_GetDefaultJavaVMInitArgs from DLL\n");
  const FARPROC getDefaults = os().GetProcAddress(jvm, "JNI_GetDefaultJavaVMInitArgs");
  if (getDefaults == nullptr) {
    errorLine("Error: JNI_GetDefaultJavaVMInitArgs not found in %s\n", runtime.library.c_str());
    return ERR_LOAD_VM;
  }
  procedureAs<GetDefaultArgs>(getDefaults)(&initArgs);

  trace("JNI_CreateJavaVM from DLL\n");
  const FARPROC create = os().GetProcAddress(jvm, "JNI_CreateJavaVM");
  if (create == nullptr) {
    errorLine("Error: JNI_CreateJavaVM not found in %s\n", runtime.library.c_str());
    return ERR_LOAD_VM;
  }
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  const jint created =
      procedureAs<CreateVm>(create)(&vm, reinterpret_cast<void**>(&env), &initArgs);
  // Only the array goes, whether or not the machine was created; the option texts stay in the
  // record, so string pointers that the machine kept remain valid.
  s.vmOptions.releaseArray();
  if (created != JNI_OK || vm == nullptr || env == nullptr) return ERR_INIT_VM;

  trace("FindClass\n");
  jclass mainClass = findMainClass(env, s.mainClass);
  if (mainClass == nullptr) {
    describeOr(env, "Can't find startup class!\n");
    return ERR_STARTUP_CLASS;
  }

  trace("GetStaticMethodID\n");
  jmethodID mainMethod = env->GetStaticMethodID(mainClass, "main", "([Ljava/lang/String;)V");
  if (mainMethod == nullptr) {
    describeOr(env, "Can't find startup method!\n");
    return ERR_STARTUP_METHOD;
  }

  const ArgumentTable noArguments;
  const ArgumentTable& table = s.appArgs ? *s.appArgs : noArguments;
  // Taken now for the trace below, since the reset frees the table that `table` refers to.
  const size_t argumentCount = table.size();
  jobjectArray arguments = newJavaStringArray(env, table, ansiCharset(env));
  s.appArgs.reset();
  if (arguments == nullptr) {
    env->ExceptionDescribe();
    return ERR_CLASS_ARGUMENTS;
  }

  trace("CallStaticVoidMethod <%s> with %u arg(s)\n\n", "main",
        static_cast<unsigned>(argumentCount));
  trace("===========================================\n\n");
  env->CallStaticVoidMethod(mainClass, mainMethod, arguments);

  LaunchError result = ERR_NONE;
  if (env->ExceptionOccurred() != nullptr) {
    env->ExceptionDescribe();
    result = ERR_JAVA_EXCEPTION;
  }
  // Waits until the application's other non-daemon threads have ended, so the launcher can stay
  // here long after main returns. The result is already settled: an exception in another thread
  // does not change it.
  vm->DestroyJavaVM();
  return result;
}

}  // namespace zen
