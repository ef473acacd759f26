// jvm.dll for the Wine suite: a virtual machine that runs nothing but writes
// down everything the launcher asks of it.
//
// It exports the two entry points the launcher calls and hands out a JNI
// environment whose functions record each request. Objects are plain records
// of this library (classes, strings, byte and object arrays, exceptions).
//
// ZEN_JVM_RECORD names the file the record goes to (appended, one line per
// event, bytes escaped as in escape.h):
//   loaded PATH                     this library's own path
//   cmdline TEXT / cwd PATH         the launcher's command line and folder
//   defaults VERSION                JNI_GetDefaultJavaVMInitArgs
//   create VERSION OPTIONS IGNORE   JNI_CreateJavaVM, then one line per option:
//   option TEXT                     (-XX:DumpLoadedClassList=FILE: one class
//                                   listed there)
//   findclass NAME                  every FindClass
//   static-method CLASS NAME SIG    GetStaticMethodID
//   main CLASS NAME SIG COUNT       CallStaticVoidMethod, then one line per
//   arg BYTES                       String argument (its bytes)
//   describe CLASS                  ExceptionDescribe of a pending exception
//   charset NAME                    Charset.forName, which the launcher asks
//                                   for the charset of the native encoding
//   destroy                         DestroyJavaVM
//   unexpected table SLOT           a JNI function it does not provide (the
//                                   process then ends with status 70)
// System.getProperty("native.encoding") answers ZEN_JVM_NATIVE_ENCODING, or
// Cp1252 when that is not set; "-" makes it answer null, as runtimes before
// Java 17 do. Charset.forName knows Cp1252 and windows-1252 only. Strings
// made with a charset record the bytes they were made of, as the others.
//
// Built with ZEN_JVM_NEEDS_HELPER, it imports a function of zenjvmdep.dll,
// as a runtime's jvm.dll imports the C runtime in its bin folder.
//
// ZEN_JVM_HOLD names a file: main records "holding" and returns only once
// that file is gone (or after a minute), so that a test can keep a launcher
// running while it starts another.
//
// ZEN_JVM_WINDOW=MS: main opens a visible top-level window of its process
// MS milliseconds after it was called, as an application shows its first
// window once it has started, keeps it a second (its messages handled), closes
// it and returns. The window lies in the screen's top left corner, 320 x 200,
// away from the centre, where a splash would be. Records "window shown" and
// "window closed".
//
// ZEN_JVM_WINDOW_LATER=MS: the same window, opened by a thread of its own,
// as a window application's main schedules its first window on its event
// thread: main starts the thread, records "main returned" and returns at
// once; DestroyJavaVM waits for the thread, as a runtime waits for the
// application's threads.
//
// ZEN_JVM_STAMP names a file: main appends "main N", N the milliseconds from
// the process's creation to the call of main (what a benchmark compares of
// launches with and without a splash). Kept out of the record, whose lines the
// tests compare whole.
//
// ZEN_JVM_FAIL makes one step fail: "create" (JNI_CreateJavaVM returns
// JNI_ERR), "findclass" (the main class is not found), "method" (no static
// main), "args" (the argument array cannot be made) or "exception" (main
// throws).
#define _JNI_IMPLEMENTATION_  // the entry points are this library's exports
#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "tests/wine/escape.h"

namespace {

using zen::winetest::escapeBytes;

#ifdef ZEN_JVM_NEEDS_HELPER
extern "C" __declspec(dllimport) int zenJvmHelper(void);
#endif

std::string environment(const char* name) {
  char value[1024];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

void record(const std::string& line) {
  const std::string path = environment("ZEN_JVM_RECORD");
  if (path.empty()) return;
  FILE* out = std::fopen(path.c_str(), "ab");
  if (out == nullptr) return;
  std::fprintf(out, "%s\n", line.c_str());
  std::fclose(out);
}

bool failing(const char* step) { return environment("ZEN_JVM_FAIL") == step; }

// Every object handed out is one of these; a handle is its address.
struct Object {
  enum Kind { kClass, kString, kByteArray, kObjectArray, kThrowable, kMethod, kCharset } kind;
  std::string name;  // class name, exception class, method name
  std::string signature;
  std::string bytes;  // string and byte array contents
  std::vector<Object*> elements;
  Object* owner = nullptr;  // a method's class
};

Object* make(Object::Kind kind, std::string name = std::string()) {
  Object* object = new Object();  // never freed: the process is short
  object->kind = kind;
  object->name = std::move(name);
  return object;
}

template <typename Handle>
Object* as(Handle handle) {
  return reinterpret_cast<Object*>(handle);
}

Object* pending = nullptr;

void throwNew(const char* className) { pending = make(Object::kThrowable, className); }

bool stringClass(const Object* cls) { return cls != nullptr && cls->name == "java/lang/String"; }

// The environment's functions.

jclass JNICALL FindClass(JNIEnv*, const char* name) {
  record("findclass " + escapeBytes(name, std::strlen(name)));
  if (failing("findclass") && std::strcmp(name, "java/lang/String") != 0) {
    throwNew("java/lang/NoClassDefFoundError");
    return nullptr;
  }
  return reinterpret_cast<jclass>(make(Object::kClass, name));
}

jthrowable JNICALL ExceptionOccurred(JNIEnv*) { return reinterpret_cast<jthrowable>(pending); }

void JNICALL ExceptionDescribe(JNIEnv*) {
  if (pending == nullptr) return;
  record("describe " + pending->name);
  pending = nullptr;
}

void JNICALL ExceptionClear(JNIEnv*) { pending = nullptr; }

jmethodID method(jclass cls, const char* name, const char* signature) {
  Object* m = make(Object::kMethod, name);
  m->signature = signature;
  m->owner = as(cls);
  return reinterpret_cast<jmethodID>(m);
}

jmethodID JNICALL GetMethodID(JNIEnv*, jclass cls, const char* name, const char* signature) {
  return method(cls, name, signature);
}

jmethodID JNICALL GetStaticMethodID(JNIEnv*, jclass cls, const char* name, const char* signature) {
  record("static-method " + as(cls)->name + " " + name + " " + signature);
  if (failing("method")) {
    throwNew("java/lang/NoSuchMethodError");
    return nullptr;
  }
  return method(cls, name, signature);
}

jbyteArray JNICALL NewByteArray(JNIEnv*, jsize length) {
  Object* array = make(Object::kByteArray);
  array->bytes.assign(static_cast<size_t>(length), '\0');
  return reinterpret_cast<jbyteArray>(array);
}

void JNICALL SetByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length,
                                const jbyte* bytes) {
  Object* a = as(array);
  if (start < 0 || length < 0 || static_cast<size_t>(start) + length > a->bytes.size()) {
    throwNew("java/lang/ArrayIndexOutOfBoundsException");
    return;
  }
  std::memcpy(&a->bytes[start], bytes, static_cast<size_t>(length));
}

jstring JNICALL NewStringUTF(JNIEnv*, const char* text) {
  Object* string = make(Object::kString, "java/lang/String");
  string->bytes = text;
  return reinterpret_cast<jstring>(string);
}

jobject JNICALL CallStaticObjectMethodV(JNIEnv*, jclass cls, jmethodID id, va_list args) {
  const Object* m = as(id);
  const Object* argument = as(va_arg(args, jstring));
  const std::string text = argument != nullptr ? argument->bytes : std::string();
  if (as(cls)->name == "java/lang/System" && m->name == "getProperty") {
    std::string answer = text == "native.encoding" ? environment("ZEN_JVM_NATIVE_ENCODING") : "-";
    if (answer.empty()) answer = "Cp1252";
    return answer == "-" ? nullptr
                         : reinterpret_cast<jobject>(NewStringUTF(nullptr, answer.c_str()));
  }
  if (as(cls)->name == "java/nio/charset/Charset" && m->name == "forName") {
    record("charset " + escapeBytes(text));
    if (text != "Cp1252" && text != "windows-1252") {
      throwNew("java/nio/charset/UnsupportedCharsetException");
      return nullptr;
    }
    return reinterpret_cast<jobject>(make(Object::kCharset, text));
  }
  record("unexpected static call " + as(cls)->name + " " + m->name);
  throwNew("java/lang/NoSuchMethodError");
  return nullptr;
}

jobject JNICALL NewObjectV(JNIEnv*, jclass cls, jmethodID constructor, va_list args) {
  const Object* m = as(constructor);
  if (!stringClass(as(cls)) || m->name != "<init>" ||
      (m->signature != "([B)V" && m->signature != "([BLjava/nio/charset/Charset;)V")) {
    record("unexpected constructor " + as(cls)->name + " " + m->name + " " + m->signature);
    throwNew("java/lang/InstantiationError");
    return nullptr;
  }
  Object* text = make(Object::kString, "java/lang/String");
  text->bytes = as(va_arg(args, jbyteArray))->bytes;
  return reinterpret_cast<jobject>(text);
}

void JNICALL DeleteLocalRef(JNIEnv*, jobject) {}

jobjectArray JNICALL NewObjectArray(JNIEnv*, jsize length, jclass cls, jobject initial) {
  if (failing("args")) {
    throwNew("java/lang/OutOfMemoryError");
    return nullptr;
  }
  Object* array = make(Object::kObjectArray, as(cls)->name);
  array->elements.assign(static_cast<size_t>(length), as(initial));
  return reinterpret_cast<jobjectArray>(array);
}

void JNICALL SetObjectArrayElement(JNIEnv*, jobjectArray array, jsize index, jobject value) {
  Object* a = as(array);
  if (index < 0 || static_cast<size_t>(index) >= a->elements.size()) {
    throwNew("java/lang/ArrayIndexOutOfBoundsException");
    return;
  }
  a->elements[index] = as(value);
}

// Milliseconds since this process was created, from its creation time
// and the system's time, both in 100-ns units.
unsigned long long millisecondsSinceCreation() {
  FILETIME created, exited, kernel, user, now;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& t) {
    return static_cast<unsigned long long>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
  };
  return ticks(now) > ticks(created) ? (ticks(now) - ticks(created)) / 10000 : 0;
}

void stampMain() {
  const std::string path = environment("ZEN_JVM_STAMP");
  if (path.empty()) return;
  const unsigned long long at = millisecondsSinceCreation();
  FILE* out = std::fopen(path.c_str(), "ab");
  if (out == nullptr) return;
  std::fprintf(out, "main %llu\n", at);
  std::fclose(out);
}

// Handles the window's messages for `milliseconds`.
void pumpMessages(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  for (DWORD spent = 0; spent < milliseconds; spent = GetTickCount() - start) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds - spent, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

// The application's first window, as ZEN_JVM_WINDOW asks for it.
void showApplicationWindow(DWORD after) {
  Sleep(after);
  WNDCLASSA type{};
  type.lpfnWndProc = DefWindowProcA;
  type.hInstance = GetModuleHandleA(nullptr);
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  type.lpszClassName = "ZenJvmApplication";
  RegisterClassA(&type);
  HWND window = CreateWindowExA(0, type.lpszClassName, "Tramvolo", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                0, 0, 320, 200, nullptr, nullptr, type.hInstance, nullptr);
  if (window == nullptr) {
    record("window failed " + std::to_string(GetLastError()));
    return;
  }
  UpdateWindow(window);
  record("window shown");
  pumpMessages(1000);
  DestroyWindow(window);
  record("window closed");
}

HANDLE windowThread = nullptr;

DWORD WINAPI laterWindow(LPVOID after) {
  showApplicationWindow(static_cast<DWORD>(reinterpret_cast<uintptr_t>(after)));
  return 0;
}

void JNICALL CallStaticVoidMethodV(JNIEnv*, jclass cls, jmethodID id, va_list args) {
  stampMain();
  const Object* m = as(id);
  const Object* array = as(va_arg(args, jobjectArray));
  record("main " + as(cls)->name + " " + m->name + " " + m->signature + " " +
         std::to_string(array != nullptr ? array->elements.size() : 0));
  if (array != nullptr)
    for (const Object* element : array->elements)
      record(element != nullptr ? "arg " + escapeBytes(element->bytes) : "arg-null");
  if (failing("exception")) throwNew("java/lang/IllegalStateException");
  const std::string window = environment("ZEN_JVM_WINDOW");
  if (!window.empty())
    showApplicationWindow(static_cast<DWORD>(std::strtoul(window.c_str(), nullptr, 10)));
  const std::string later = environment("ZEN_JVM_WINDOW_LATER");
  if (!later.empty()) {
    const uintptr_t after = std::strtoul(later.c_str(), nullptr, 10);
    windowThread =
        CreateThread(nullptr, 0, laterWindow, reinterpret_cast<LPVOID>(after), 0, nullptr);
    record("main returned");
  }
  const std::string hold = environment("ZEN_JVM_HOLD");
  if (!hold.empty()) {
    record("holding");
    const DWORD start = GetTickCount();
    while (GetFileAttributesA(hold.c_str()) != INVALID_FILE_ATTRIBUTES &&
           GetTickCount() - start < 60000)
      Sleep(20);
  }
}

jint JNICALL DestroyJavaVM(JavaVM*) {
  if (windowThread != nullptr) WaitForSingleObject(windowThread, INFINITE);
  record("destroy");
  return JNI_OK;
}

// Every slot not provided ends the process, saying which one it was.
template <size_t Slot>
void JNICALL unexpected() {
  record("unexpected table " + std::to_string(Slot));
  ExitProcess(70);
}

template <size_t... Slots>
void fillUnexpected(void** table, std::index_sequence<Slots...>) {
  ((table[Slots] = reinterpret_cast<void*>(&unexpected<Slots>)), ...);
}

template <typename Table>
Table unexpectedTable() {
  Table table;
  constexpr size_t slots = sizeof(Table) / sizeof(void*);
  static_assert(sizeof(Table) == slots * sizeof(void*), "a function table holds pointers only");
  void* entries[slots];
  fillUnexpected(entries, std::make_index_sequence<slots>());
  std::memcpy(&table, entries, sizeof table);
  return table;
}

JNINativeInterface_ makeEnvTable() {
  JNINativeInterface_ t = unexpectedTable<JNINativeInterface_>();
  t.FindClass = FindClass;
  t.ExceptionOccurred = ExceptionOccurred;
  t.ExceptionDescribe = ExceptionDescribe;
  t.ExceptionClear = ExceptionClear;
  t.GetMethodID = GetMethodID;
  t.GetStaticMethodID = GetStaticMethodID;
  t.NewByteArray = NewByteArray;
  t.SetByteArrayRegion = SetByteArrayRegion;
  t.NewObjectV = NewObjectV;
  t.DeleteLocalRef = DeleteLocalRef;
  t.NewObjectArray = NewObjectArray;
  t.SetObjectArrayElement = SetObjectArrayElement;
  t.CallStaticVoidMethodV = CallStaticVoidMethodV;
  t.NewStringUTF = NewStringUTF;
  t.CallStaticObjectMethodV = CallStaticObjectMethodV;
  return t;
}

JNIInvokeInterface_ makeVmTable() {
  JNIInvokeInterface_ t = unexpectedTable<JNIInvokeInterface_>();
  t.DestroyJavaVM = DestroyJavaVM;
  return t;
}

const JNINativeInterface_ envTable = makeEnvTable();
const JNIInvokeInterface_ vmTable = makeVmTable();
JNIEnv theEnv{&envTable};
JavaVM theVm{&vmTable};

std::string hexVersion(jint version) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(version));
  return text;
}

HMODULE thisLibrary() {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&thisLibrary), &module);
  return module;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void* args) {
#ifdef ZEN_JVM_NEEDS_HELPER
  record("helper " + std::to_string(zenJvmHelper()));
#endif
  char path[MAX_PATH] = "";
  GetModuleFileNameA(thisLibrary(), path, sizeof path);
  record("loaded " + escapeBytes(path, std::strlen(path)));
  const char* commandLine = GetCommandLineA();
  record("cmdline " + escapeBytes(commandLine, std::strlen(commandLine)));
  char folder[MAX_PATH] = "";
  GetCurrentDirectoryA(sizeof folder, folder);
  record("cwd " + escapeBytes(folder, std::strlen(folder)));
  record("defaults " + hexVersion(static_cast<JavaVMInitArgs*>(args)->version));
  return JNI_OK;
}

extern "C" JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM** vm, void** env, void* args) {
  const JavaVMInitArgs* init = static_cast<const JavaVMInitArgs*>(args);
  record("create " + hexVersion(init->version) + " " + std::to_string(init->nOptions) + " " +
         std::to_string(static_cast<int>(init->ignoreUnrecognized)));
  const char kClassList[] = "-XX:DumpLoadedClassList=";
  for (jint i = 0; i < init->nOptions; ++i) {
    const char* text = init->options[i].optionString;
    record("option " + escapeBytes(text, std::strlen(text)));
    // Asked to list the classes it loads, it lists the one it has.
    if (std::strncmp(text, kClassList, sizeof kClassList - 1) == 0) {
      if (FILE* list = std::fopen(text + sizeof kClassList - 1, "wb")) {
        std::fputs("java/lang/Object id: 0\n", list);
        std::fclose(list);
      }
    }
  }
  if (failing("create")) return JNI_ERR;
  *vm = &theVm;
  *env = &theEnv;
  return JNI_OK;
}
