// Finding the runtime and calling the Java main method, against a fake
// registry, fake files and a fake virtual machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "launcher/java_runtime.h"
#include "launcher/launch_config.h"
#include "launcher/launcher_main.h"
#include "tests/support/fake_os.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using test::CapturedOutput;
using test::FakeOs;
using test::sz;

// ---- A fake virtual machine behind the JNI function table ----

struct Obj {
  std::string name;               // classes
  std::string bytes;              // byte arrays and strings
  std::vector<std::string> items; // string arrays
};

struct FakeJvm {
  // What the machine does.
  bool createFails = false;
  bool pendingOnMissingClass = false;
  bool hasMain = true;
  bool mainThrows = false;
  int failNewByteArrayAt = -1;  // the n-th NewByteArray returns null
  bool objectArrayFails = false;
  std::set<std::string> classes{"java/lang/String", "com/acme/Main"};
  // What it saw.
  std::vector<std::string> options;
  jint version = 0;
  jboolean ignoreUnrecognized = JNI_FALSE;
  std::vector<std::string> lookedUp;
  std::vector<std::string> mainArgs;
  bool mainCalled = false;
  int describes = 0;
  bool destroyed = false;
  int defaultsCalls = 0;
  int byteArrays = 0;
  bool pending = false;
  std::deque<Obj> objects;
};
FakeJvm* jvm = nullptr;

Obj* obj(void* p) { return static_cast<Obj*>(p); }
Obj* make() {
  jvm->objects.emplace_back();
  return &jvm->objects.back();
}

jclass JNICALL findClass(JNIEnv*, const char* name) {
  jvm->lookedUp.push_back(name);
  if (jvm->classes.count(name) == 0) {
    jvm->pending = jvm->pendingOnMissingClass;
    return nullptr;
  }
  Obj* c = make();
  c->name = name;
  return reinterpret_cast<jclass>(c);
}
jthrowable JNICALL exceptionOccurred(JNIEnv*) {
  static Obj throwable;
  return jvm->pending ? reinterpret_cast<jthrowable>(&throwable) : nullptr;
}
void JNICALL exceptionDescribe(JNIEnv*) {
  ++jvm->describes;
  jvm->pending = false;
}
jmethodID JNICALL getMethodID(JNIEnv*, jclass, const char* name, const char* sig) {
  static int constructor;
  return std::string(name) == "<init>" && std::string(sig) == "([B)V"
             ? reinterpret_cast<jmethodID>(&constructor)
             : nullptr;
}
jmethodID JNICALL getStaticMethodID(JNIEnv*, jclass, const char* name, const char* sig) {
  static int mainMethod;
  if (!jvm->hasMain || std::string(name) != "main" || std::string(sig) != "([Ljava/lang/String;)V")
    return nullptr;
  return reinterpret_cast<jmethodID>(&mainMethod);
}
jbyteArray JNICALL newByteArray(JNIEnv*, jsize length) {
  if (jvm->byteArrays++ == jvm->failNewByteArrayAt) {
    jvm->pending = true;  // an OutOfMemoryError
    return nullptr;
  }
  Obj* a = make();
  a->bytes.assign(static_cast<size_t>(length), '\0');
  return reinterpret_cast<jbyteArray>(a);
}
void JNICALL setByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length,
                                const jbyte* bytes) {
  std::memcpy(&obj(array)->bytes[static_cast<size_t>(start)], bytes, static_cast<size_t>(length));
}
jobject JNICALL newObjectV(JNIEnv*, jclass, jmethodID, va_list args) {
  jbyteArray array = va_arg(args, jbyteArray);
  Obj* s = make();
  s->bytes = obj(array)->bytes;
  return reinterpret_cast<jobject>(s);
}
void JNICALL deleteLocalRef(JNIEnv*, jobject) {}
jobjectArray JNICALL newObjectArray(JNIEnv*, jsize length, jclass, jobject) {
  if (jvm->objectArrayFails) return nullptr;
  Obj* a = make();
  a->items.resize(static_cast<size_t>(length));
  return reinterpret_cast<jobjectArray>(a);
}
void JNICALL setObjectArrayElement(JNIEnv*, jobjectArray array, jsize index, jobject value) {
  obj(array)->items.at(static_cast<size_t>(index)) = obj(value)->bytes;
}
void JNICALL callStaticVoidMethodV(JNIEnv*, jclass, jmethodID, va_list args) {
  jobjectArray array = va_arg(args, jobjectArray);
  jvm->mainCalled = true;
  jvm->mainArgs = obj(array)->items;
  jvm->pending = jvm->mainThrows;
}
jint JNICALL destroyJavaVM(JavaVM*) {
  jvm->destroyed = true;
  return JNI_OK;
}

JNINativeInterface_ envTable;
JNIInvokeInterface_ vmTable;
JNIEnv_ env;
JavaVM_ vm;

jint JNICALL getDefaultArgs(void*) {
  ++jvm->defaultsCalls;
  return JNI_OK;
}
jint JNICALL createJavaVM(JavaVM** pvm, void** penv, void* initArgs) {
  auto* args = static_cast<JavaVMInitArgs*>(initArgs);
  jvm->version = args->version;
  jvm->ignoreUnrecognized = args->ignoreUnrecognized;
  for (jint i = 0; i < args->nOptions; ++i) jvm->options.push_back(args->options[i].optionString);
  if (jvm->createFails) return JNI_ERR;
  std::memset(&envTable, 0, sizeof envTable);
  envTable.FindClass = findClass;
  envTable.ExceptionOccurred = exceptionOccurred;
  envTable.ExceptionDescribe = exceptionDescribe;
  envTable.GetMethodID = getMethodID;
  envTable.GetStaticMethodID = getStaticMethodID;
  envTable.NewByteArray = newByteArray;
  envTable.SetByteArrayRegion = setByteArrayRegion;
  envTable.NewObjectV = newObjectV;
  envTable.DeleteLocalRef = deleteLocalRef;
  envTable.NewObjectArray = newObjectArray;
  envTable.SetObjectArrayElement = setObjectArrayElement;
  envTable.CallStaticVoidMethodV = callStaticVoidMethodV;
  std::memset(&vmTable, 0, sizeof vmTable);
  vmTable.DestroyJavaVM = destroyJavaVM;
  env.functions = &envTable;
  vm.functions = &vmTable;
  *pvm = &vm;
  *penv = &env;
  return JNI_OK;
}

template <typename F>
FARPROC proc(F f) {
  FARPROC p;
  std::memcpy(&p, &f, sizeof p);
  return p;
}

// ---- The fixture: a launcher in C:\Tramvolo and a registered runtime ----

const char kJreKey[] = "Software\\JavaSoft\\Java Runtime Environment";

class JavaRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    jvm = &fakeJvm_;
    resetLaunchSettings();
    createArgumentTable();
    fake_.moduleFileName = "C:\\Tramvolo\\zenjrun.exe";
  }
  void TearDown() override {
    resetLaunchSettings();
    jvm = nullptr;
  }

  // The runtime `release` registered with its home, and its library present.
  void registerJre(const std::string& current, const std::string& release,
                   const std::string& home, const std::string& runtimeLib = "") {
    if (!current.empty()) fake_.key(kJreKey)["CurrentVersion"] = sz(current);
    else fake_.key(kJreKey);
    auto& values = fake_.key(std::string(kJreKey) + "\\" + release);
    values["JavaHome"] = sz(home);
    values["MicroVersion"] = sz("7");
    if (!runtimeLib.empty()) values["RuntimeLib"] = sz(runtimeLib);
  }
  void provideLibrary(const std::string& path) {
    fake_.files.insert(path);
    fake_.libraries[path] = {{"JNI_GetDefaultJavaVMInitArgs", proc(&getDefaultArgs)},
                             {"JNI_CreateJavaVM", proc(&createJavaVM)}};
  }
  void standardSetup() {
    registerJre("1.3", "1.3", "C:\\Java", "");
    provideLibrary("C:\\Java\\bin\\client\\jvm.dll");
    settings().mainClass = "com.acme.Main";
  }
  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  Outcome launch() {
    OsOverride use(fake_);
    CapturedOutput captured;
    const int code = runJavaApplication();
    return {code, captured.out(), captured.err()};
  }

  FakeOs fake_;
  FakeJvm fakeJvm_;
};

TEST_F(JavaRuntime, PrivateRuntimeCandidatesInOrder) {
  fake_.moduleFileName = "D:\\app\\bin\\zenjrun.exe";
  fake_.files.insert("D:\\app\\jre\\bin\\java.dll");
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NO_JRE);
  EXPECT_EQ(r.out,
            "Application Home is D:\\app\n"
            "JRE found at D:\\app\\jre\n"
            "no JVM found at D:\\app\\jre\\bin\\hotspot\\jvm.dll\n"
            "no JVM found at D:\\app\\jre\\bin\\classic\\jvm.dll\n"
            "no JVM found at D:\\app\\jre\\bin\\client\\jvm.dll\n"
            "no JVM found at D:\\app\\jre\\bin\\jvm.dll\n");
  EXPECT_EQ(fake_.openKeys, 0);
  EXPECT_TRUE(fake_.loaded.empty());
}

TEST_F(JavaRuntime, ApplicationHomeCutsAtTheFirstBin) {
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\binaries\\zenjrun.exe", "D:"},
      {"D:\\app\\bin\\x\\zenjrun.exe", "D:\\app"},
      {"D:\\app\\Bin\\zenjrun.exe", "D:\\app\\Bin"},
      {"zenjrun.exe", "zenjrun.exe"},
  };
  OsOverride use(fake_);
  for (const auto& [module, home] : cases) {
    fake_.moduleFileName = module;
    EXPECT_EQ(applicationHome(), home) << module;
  }
  fake_.moduleFileName = "C:\\" + std::string(300, 'd') + "\\zenjrun.exe";
  CapturedOutput captured;
  EXPECT_EQ(applicationHome(), "");
  EXPECT_NE(captured.err().find("longer than 259"), std::string::npos);
}

TEST_F(JavaRuntime, RuntimeBesideTheLauncherNeedsNoRegistry) {
  fake_.files.insert("C:\\Tramvolo\\bin\\java.dll");
  provideLibrary("C:\\Tramvolo\\bin\\jvm.dll");
  settings().mainClass = "com.acme.Main";
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NONE);
  EXPECT_NE(r.out.find("JRE found at C:\\Tramvolo\n"), std::string::npos);
  EXPECT_EQ(fake_.loaded, (std::vector<std::string>{"C:\\Tramvolo\\bin\\jvm.dll"}));
}

TEST_F(JavaRuntime, ReleaseComparisonIsPlainText) {
  struct Case {
    const char* registered;
    const char* required;
    const char* used;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"1.6", "1.3", "1.6",
       "Registry key 'Software\\JavaSoft\\Java Runtime Environment\\CurrentVersion'\n"
       "has value '1.6', but '1.3' is expected.\nTrying to use '1.6'.\n",
       ""},
      {"1.2", "1.3", "1.3", "",
       "Registry key 'Software\\JavaSoft\\Java Runtime Environment\\CurrentVersion'\n"
       "has value '1.2', but '1.3' or greater is required.\nTrying to find 1.3 nevertheless.\n"},
      {"1.10", "1.3", "1.3", "",
       "Registry key 'Software\\JavaSoft\\Java Runtime Environment\\CurrentVersion'\n"
       "has value '1.10', but '1.3' or greater is required.\nTrying to find 1.3 nevertheless.\n"},
      {"", "1.3", "1.3", "",
       "Failed reading value of registry key:\n"
       "\tSoftware\\JavaSoft\\Java Runtime Environment\\CurrentVersion\n"
       "Trying version 1.3 instead.\n"},
      {"1.3", "1.3", "1.3", "", ""},
  };
  for (const Case& c : cases) {
    fake_ = FakeOs();
    registerJre(c.registered, c.used, std::string("C:\\Java") + c.used);
    std::string home;
    OsOverride use(fake_);
    CapturedOutput captured;
    HKEY key = lookupRegisteredJre(c.required, home);
    ASSERT_NE(key, nullptr) << c.registered;
    fake_.RegCloseKey(key);
    EXPECT_EQ(home, std::string("C:\\Java") + c.used);
    EXPECT_EQ(captured.out(), std::string(c.out) + "Version major.minor.micro = " + c.used + ".7\n");
    EXPECT_EQ(captured.err(), c.err);
    EXPECT_EQ(fake_.openKeys, 0);
  }
}

TEST_F(JavaRuntime, RegistryFailuresAreReportedAndClosed) {
  {
    const Outcome r = launch();  // no JavaSoft key at all
    EXPECT_EQ(r.code, ERR_NO_JRE);
    EXPECT_EQ(r.err,
              "Error opening registry key 'Software\\JavaSoft\\Java Runtime Environment'\n"
              "Error: could not find java.dll\n");
  }
  fake_.key(kJreKey)["CurrentVersion"] = sz("1.2");
  {
    const Outcome r = launch();  // neither 1.2 nor the required 1.3 has a key
    EXPECT_EQ(r.code, ERR_NO_JRE);
    EXPECT_NE(r.err.find("Error opening registry key "
                         "'Software\\JavaSoft\\Java Runtime Environment\\1.3'\n"
                         "Error: could not find java.dll\n"),
              std::string::npos);
  }
  fake_.key(std::string(kJreKey) + "\\1.3")["MicroVersion"] = sz("1");
  {
    const Outcome r = launch();  // the release key has no JavaHome
    EXPECT_EQ(r.code, ERR_NO_JRE);
    EXPECT_NE(r.err.find("Failed reading value of registry key:\n"
                         "\tSoftware\\JavaSoft\\Java Runtime Environment\\1.3\\JavaHome\n"),
              std::string::npos);
  }
  EXPECT_EQ(fake_.openKeys, 0);
}

TEST_F(JavaRuntime, StringValuesMustBeTextsThatFit) {
  auto& values = fake_.key("k");
  values["fits"] = sz(std::string(258, 'a'));       // 259 bytes with its NUL
  values["full"] = sz(std::string(259, 'a'));       // 260 bytes: no room
  values["number"] = {REG_DWORD, std::string(4, '\1')};
  values["unended"] = {REG_SZ, "C:\\Java"};          // stored without its NUL
  OsOverride use(fake_);
  HKEY key;
  ASSERT_EQ(fake_.RegOpenKeyExA(HKEY_LOCAL_MACHINE, "k", 0, KEY_READ, &key), ERROR_SUCCESS);
  char buffer[MAX_PATH];
  EXPECT_TRUE(queryStringValue(key, "fits", buffer, sizeof buffer));
  EXPECT_EQ(std::strlen(buffer), 258u);
  EXPECT_FALSE(queryStringValue(key, "full", buffer, sizeof buffer));
  EXPECT_FALSE(queryStringValue(key, "number", buffer, sizeof buffer));
  EXPECT_FALSE(queryStringValue(key, "absent", buffer, sizeof buffer));
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_TRUE(queryStringValue(key, "unended", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "C:\\Java");
}

TEST_F(JavaRuntime, RuntimeLibFromTheRegistryComesFirst) {
  struct Case {
    const char* runtimeLib;
    const char* loaded;
  };
  const Case cases[] = {
      {"C:\\Other\\jvm.dll", "C:\\Other\\jvm.dll"},
      {"C:\\Other", "C:\\Other\\bin\\jvm.dll"},
      {"C:\\Other\\jvm.dll.old", "C:\\Java\\bin\\client\\jvm.dll"},
  };
  for (const Case& c : cases) {
    fake_ = FakeOs();
    fakeJvm_ = FakeJvm();
    standardSetup();
    registerJre("1.3", "1.3", "C:\\Java", c.runtimeLib);
    provideLibrary("C:\\Other\\jvm.dll");
    provideLibrary("C:\\Other\\bin\\jvm.dll");
    const Outcome r = launch();
    EXPECT_EQ(r.code, ERR_NONE) << c.runtimeLib;
    EXPECT_EQ(fake_.loaded, (std::vector<std::string>{c.loaded})) << c.runtimeLib;
    EXPECT_NE(r.out.find(std::string("Found RuntimeLib path in registry: ") + c.runtimeLib),
              std::string::npos);
  }
}

TEST_F(JavaRuntime, OverlongPathsAreRefusedNotCut) {
  const std::string home = "C:\\" + std::string(245, 'j');  // 248 characters
  registerJre("1.3", "1.3", home);
  provideLibrary(home + "\\bin\\jvm.dll");                   // 260 characters
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NO_JRE);
  EXPECT_NE(r.err.find("Error: path longer than 259 characters: " + home + "\\bin\\jvm.dll\n"),
            std::string::npos);
  EXPECT_TRUE(fake_.loaded.empty());
}

TEST_F(JavaRuntime, NormalRunPassesOptionsAndArgumentsAndDestroysTheMachine) {
  standardSetup();
  {
    CapturedOutput quiet;
    addOption("-Djava.class.path=.;");
    addOption("-noverbose");
    addOption("-Dx=1");
  }
  settings().appArgs->assign({"ABC1", "JS", "", "\xE4\xF6\xFC"});
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NONE);
  EXPECT_EQ(fakeJvm_.options, (std::vector<std::string>{"-Djava.class.path=.;", "-noverbose", "-Dx=1"}));
  EXPECT_EQ(fakeJvm_.version, JNI_VERSION_1_2);
  EXPECT_EQ(fakeJvm_.ignoreUnrecognized, JNI_TRUE);
  EXPECT_EQ(fakeJvm_.defaultsCalls, 1);
  EXPECT_EQ(fakeJvm_.mainArgs, (std::vector<std::string>{"ABC1", "JS", "", "\xE4\xF6\xFC"}));
  EXPECT_TRUE(fakeJvm_.destroyed);
  EXPECT_EQ(settings().vmOptions.data(), nullptr);  // the array is released
  EXPECT_EQ(settings().appArgs, nullptr);
  EXPECT_NE(r.out.find("JNI_GetDefaultJavaVMInitArgs from DLL\n"
                       "JNI_CreateJavaVM from DLL\n"
                       "FindClass\n"
                       "Searching for class <com/acme/Main>\n"
                       "GetStaticMethodID\n"
                       "CallStaticVoidMethod <main> with 4 arg(s)\n\n"
                       "===========================================\n\n"),
            std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(JavaRuntime, NoArgumentsGiveAnEmptyArray) {
  standardSetup();
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NONE);
  EXPECT_TRUE(fakeJvm_.mainCalled);
  EXPECT_TRUE(fakeJvm_.mainArgs.empty());
  EXPECT_NE(r.out.find("CallStaticVoidMethod <main> with 0 arg(s)\n"), std::string::npos);
}

TEST_F(JavaRuntime, EachJniFailureHasItsCode) {
  struct Case {
    const char* what;
    void (*spoil)(FakeJvm&, FakeOs&);
    int code;
    const char* err;
    int describes;
    bool destroyed;
  };
  const Case cases[] = {
      {"library does not load", [](FakeJvm&, FakeOs& os) { os.libraries.clear(); },
       ERR_LOAD_VM, "Error loading: C:\\Java\\bin\\client\\jvm.dll\n", 0, false},
      {"no creation export",
       [](FakeJvm&, FakeOs& os) { os.libraries.begin()->second.erase("JNI_CreateJavaVM"); },
       ERR_LOAD_VM, "Error: JNI_CreateJavaVM not found in C:\\Java\\bin\\client\\jvm.dll\n", 0, false},
      {"no defaults export",
       [](FakeJvm&, FakeOs& os) { os.libraries.begin()->second.erase("JNI_GetDefaultJavaVMInitArgs"); },
       ERR_LOAD_VM,
       "Error: JNI_GetDefaultJavaVMInitArgs not found in C:\\Java\\bin\\client\\jvm.dll\n", 0, false},
      {"creation fails", [](FakeJvm& j, FakeOs&) { j.createFails = true; }, ERR_INIT_VM, "", 0, false},
      {"class missing", [](FakeJvm& j, FakeOs&) { j.classes.erase("com/acme/Main"); },
       ERR_STARTUP_CLASS, "Can't find startup class!\n", 0, false},
      {"class missing with exception",
       [](FakeJvm& j, FakeOs&) { j.classes.erase("com/acme/Main"); j.pendingOnMissingClass = true; },
       ERR_STARTUP_CLASS, "", 1, false},
      {"no main", [](FakeJvm& j, FakeOs&) { j.hasMain = false; }, ERR_STARTUP_METHOD,
       "Can't find startup method!\n", 0, false},
      {"string class missing", [](FakeJvm& j, FakeOs&) { j.classes.erase("java/lang/String"); },
       ERR_CLASS_ARGUMENTS, "", 1, false},
      {"array fails", [](FakeJvm& j, FakeOs&) { j.objectArrayFails = true; }, ERR_CLASS_ARGUMENTS,
       "", 1, false},
      {"second argument fails", [](FakeJvm& j, FakeOs&) { j.failNewByteArrayAt = 1; },
       ERR_CLASS_ARGUMENTS, "", 1, false},
      {"main throws", [](FakeJvm& j, FakeOs&) { j.mainThrows = true; }, ERR_JAVA_EXCEPTION, "", 1,
       true},
  };
  for (const Case& c : cases) {
    fake_ = FakeOs();
    fakeJvm_ = FakeJvm();
    resetLaunchSettings();
    createArgumentTable();
    standardSetup();
    settings().appArgs->assign({"a", "b", "c"});
    c.spoil(fakeJvm_, fake_);
    const Outcome r = launch();
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(fakeJvm_.describes, c.describes) << c.what;
    EXPECT_EQ(fakeJvm_.destroyed, c.destroyed) << c.what;
    EXPECT_EQ(fakeJvm_.mainCalled, c.code == ERR_JAVA_EXCEPTION) << c.what;
  }
}

TEST_F(JavaRuntime, StringClassIsLookedUpForEveryArgument) {
  standardSetup();
  settings().appArgs->assign({"a", "b"});
  launch();
  const auto strings = std::count(fakeJvm_.lookedUp.begin(), fakeJvm_.lookedUp.end(),
                                  std::string("java/lang/String"));
  EXPECT_EQ(strings, 3);  // once for the array, once per argument
}

}  // namespace
}  // namespace zen
