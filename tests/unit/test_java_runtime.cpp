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

#include "launcher/java_conventions.h"
#include "launcher/java_runtime.h"
#include "launcher/launch_config.h"
#include "launcher/launcher_main.h"
#include "launcher/runtime_loading.h"
#include "launcher/runtime_search.h"
#include "launcher/runtime_search_detail.h"
#include "tests/support/fake_os.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using detail::compareReleases;
using detail::lookupRegisteredJre;
using detail::queryStringValue;
using detail::registryFamilies;
using detail::RegistryFamily;
using test::CapturedOutput;
using test::FakeOs;
using test::sz;

// ---- A fake virtual machine behind the JNI function table ----

struct Obj {
  std::string name;                // classes, charsets
  std::string bytes;               // byte arrays and strings
  std::vector<std::string> items;  // string arrays
};

// The first group of fields is set by a test before the launch, the second is written by the fake
// JNI functions below. A launch does not clear either group: options, for one, are appended. A
// test that launches again and checks them must first assign a new FakeJvm().
struct FakeJvm {
  // What the machine does.
  bool createFails = false;
  // Separates the two ways a lookup can fail. With false, FindClass returns null and nothing is
  // pending, and the launcher prints its own message; with true it describes the exception
  // instead.
  bool pendingOnMissingClass = false;
  bool hasMain = true;
  bool mainThrows = false;
  // Counted from zero, so 1 spoils the second array. The default -1 never equals the counter,
  // which starts at 0.
  int failNewByteArrayAt = -1;  // the n-th NewByteArray returns null
  bool objectArrayFails = false;
  // FindClass takes names with slashes, so the setting com.acme.Main has to arrive here as
  // com/acme/Main.
  std::set<std::string> classes{"java/lang/String", "com/acme/Main", "java/lang/System",
                                "java/nio/charset/Charset"};
  std::set<std::string> charsets{"windows-1252"};  // what Charset.forName knows
  // What it saw.
  std::vector<std::string> options;
  jint version = 0;
  jboolean ignoreUnrecognized = JNI_FALSE;
  std::vector<std::string> lookedUp;
  std::vector<std::string> mainArgs;
  std::vector<std::string> decodedWith;  // per String made: its charset, or "default"
  std::vector<std::string> charsetsAskedFor;
  bool mainCalled = false;
  int describes = 0;
  bool destroyed = false;
  int defaultsCalls = 0;
  int byteArrays = 0;
  // One flag stands for the thread's pending exception. Failing functions set it,
  // ExceptionDescribe and ExceptionClear reset it.
  bool pending = false;
  // Handles given to the launcher are plain pointers to these elements. A deque keeps them valid
  // while emplace_back adds more; a vector would move its elements when it grows. The objects live
  // until the FakeJvm is replaced or destroyed.
  std::deque<Obj> objects;
};
// JNI functions are plain function pointers with no room for a test's own context, so they reach
// the current test's machine through this pointer. It must be set before a launch.
FakeJvm* jvm = nullptr;

// Casts any JNI reference back to the object behind it. This holds because the references that
// reach it were made from an Obj* by the functions below.
Obj* obj(void* p) { return static_cast<Obj*>(p); }
Obj* make() {
  jvm->objects.emplace_back();
  return &jvm->objects.back();
}

jclass JNICALL findClass(JNIEnv*, const char* name) {
  // Recorded before the check, so lookups that fail are counted too.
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
  // The launcher needs a non-null reference to see that something is pending; the object itself
  // stays empty.
  static Obj throwable;
  return jvm->pending ? reinterpret_cast<jthrowable>(&throwable) : nullptr;
}
void JNICALL exceptionDescribe(JNIEnv*) {
  ++jvm->describes;
  // Describing an exception also clears it, as in a real machine, so a later ExceptionOccurred
  // returns null.
  jvm->pending = false;
}
void JNICALL exceptionClear(JNIEnv*) { jvm->pending = false; }
// The addresses of these three variables serve as method IDs. Their values are not used.
int byteConstructor;
int charsetConstructor;
int forNameMethod;
// Knows the two String constructors that the launcher may choose between, told apart by signature
// alone. The choice comes back as the constructor argument of newObjectV.
jmethodID JNICALL getMethodID(JNIEnv*, jclass, const char* name, const char* sig) {
  if (std::string(name) != "<init>") return nullptr;
  if (std::string(sig) == "([B)V") return reinterpret_cast<jmethodID>(&byteConstructor);
  if (std::string(sig) == "([BLjava/nio/charset/Charset;)V")
    return reinterpret_cast<jmethodID>(&charsetConstructor);
  return nullptr;
}
jstring JNICALL newStringUTF(JNIEnv*, const char* text) {
  Obj* s = make();
  s->bytes = text;
  return reinterpret_cast<jstring>(s);
}
// Plays Charset.forName. A known name gives an object that carries the name, which newObjectV
// later notes in decodedWith; an unknown one gives null with an exception pending.
jobject JNICALL callStaticObjectMethodV(JNIEnv*, jclass, jmethodID method, va_list args) {
  if (method != reinterpret_cast<jmethodID>(&forNameMethod)) return nullptr;
  const std::string name = obj(va_arg(args, jstring))->bytes;
  jvm->charsetsAskedFor.push_back(name);
  if (jvm->charsets.count(name) == 0) {
    jvm->pending = true;  // UnsupportedCharsetException
    return nullptr;
  }
  Obj* charset = make();
  charset->name = name;
  return reinterpret_cast<jobject>(charset);
}
jmethodID JNICALL getStaticMethodID(JNIEnv*, jclass cls, const char* name, const char* sig) {
  // Answered ahead of the hasMain test, so a machine without a main method can still offer its
  // charsets.
  if (obj(cls)->name == "java/nio/charset/Charset" && std::string(name) == "forName" &&
      std::string(sig) == "(Ljava/lang/String;)Ljava/nio/charset/Charset;")
    return reinterpret_cast<jmethodID>(&forNameMethod);
  static int mainMethod;
  if (!jvm->hasMain || std::string(name) != "main" || std::string(sig) != "([Ljava/lang/String;)V")
    return nullptr;
  return reinterpret_cast<jmethodID>(&mainMethod);
}
jbyteArray JNICALL newByteArray(JNIEnv*, jsize length) {
  // The counter is compared before it is raised. With failNewByteArrayAt at 1, the first call
  // compares 0 and succeeds, the second compares 1 and fails.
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
  // The range must lie inside the array. An empty argument gives length 0, where index 0 of the
  // empty string is still valid and nothing is copied.
  std::memcpy(&obj(array)->bytes[static_cast<size_t>(start)], bytes, static_cast<size_t>(length));
}
// Makes a String without decoding it: the bytes are kept as they came, so mainArgs can be compared
// byte for byte, and the charset that would have been used is noted in decodedWith.
jobject JNICALL newObjectV(JNIEnv*, jclass, jmethodID constructor, va_list args) {
  jbyteArray array = va_arg(args, jbyteArray);
  Obj* s = make();
  s->bytes = obj(array)->bytes;
  // The second variable argument is read just for the constructor that takes a charset. The other
  // one passes the array alone, and reading further would be undefined. The array has to be taken
  // first, since va_arg follows the order of the call.
  jvm->decodedWith.push_back(constructor == reinterpret_cast<jmethodID>(&charsetConstructor)
                                 ? obj(va_arg(args, jobject))->name
                                 : "default");
  return reinterpret_cast<jobject>(s);
}
// Nothing to release here: the objects belong to the deque, not to the reference.
void JNICALL deleteLocalRef(JNIEnv*, jobject) {}
jobjectArray JNICALL newObjectArray(JNIEnv*, jsize length, jclass, jobject) {
  // Leaves no exception pending. The "array fails" case still expects one call of
  // ExceptionDescribe, so the launcher must not make that call depend on the flag.
  if (jvm->objectArrayFails) return nullptr;
  Obj* a = make();
  a->items.resize(static_cast<size_t>(length));
  return reinterpret_cast<jobjectArray>(a);
}
void JNICALL setObjectArrayElement(JNIEnv*, jobjectArray array, jsize index, jobject value) {
  // Stores the text rather than the reference, so mainArgs is a plain list of strings. An index
  // beyond the array makes at() throw.
  obj(array)->items.at(static_cast<size_t>(index)) = obj(value)->bytes;
}
void JNICALL callStaticVoidMethodV(JNIEnv*, jclass, jmethodID, va_list args) {
  jobjectArray array = va_arg(args, jobjectArray);
  jvm->mainCalled = true;
  // Copied at the moment of the call, so the tests see what main was given, whatever happens to
  // the references afterwards.
  jvm->mainArgs = obj(array)->items;
  jvm->pending = jvm->mainThrows;
}
jint JNICALL destroyJavaVM(JavaVM*) {
  jvm->destroyed = true;
  return JNI_OK;
}

// These four have static storage, so the pointers handed out by createJavaVM stay valid after it
// returns. They are shared by all tests, and each successful creation fills the tables anew.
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
  // Copied into strings, because the launcher releases its option array before the test looks at
  // them.
  for (jint i = 0; i < args->nOptions; ++i) jvm->options.push_back(args->options[i].optionString);
  // The arguments are already recorded at this point, while the caller's two pointers are left
  // untouched.
  if (jvm->createFails) return JNI_ERR;
  // Slots not filled below stay null. A launcher that starts to use another JNI function will
  // crash on the call instead of passing unnoticed, and needs a fake added here.
  std::memset(&envTable, 0, sizeof envTable);
  envTable.FindClass = findClass;
  envTable.ExceptionOccurred = exceptionOccurred;
  envTable.ExceptionDescribe = exceptionDescribe;
  envTable.ExceptionClear = exceptionClear;
  envTable.NewStringUTF = newStringUTF;
  // In C++, jni.h implements the variadic calls, such as CallStaticObjectMethod and NewObject,
  // through the functions ending in V. Those are therefore the slots to fill.
  envTable.CallStaticObjectMethodV = callStaticObjectMethodV;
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

// Turns a typed function pointer into the FARPROC that a library export is looked up as, by
// copying its bits. F must be a function pointer as large as FARPROC.
template <typename F>
FARPROC proc(F f) {
  FARPROC p;
  std::memcpy(&p, &f, sizeof p);
  return p;
}

// ---- The fixture: a launcher in C:\Tramvolo and a registered runtime ----

const char kJreKey[] = "Software\\JavaSoft\\Java Runtime Environment";

// Holds one fake system and one fake machine per test. The helpers only describe the world; the
// fake system is put in place during launch(), or by a test that makes its own OsOverride.
class JavaRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    jvm = &fakeJvm_;
    resetLaunchSettings();
    // Tests write to settings().appArgs directly, so the table has to exist before they start. It
    // is made after the reset, the order used wherever a test starts over.
    createArgumentTable();
    // There is no folder named bin in this path, so the application home is C:\Tramvolo.
    fake_.moduleFileName = "C:\\Tramvolo\\zenjrun.exe";
  }
  void TearDown() override {
    resetLaunchSettings();
    jvm = nullptr;
  }

  // The runtime `release` registered with its home, and its library present.
  void registerJre(const std::string& current, const std::string& release, const std::string& home,
                   const std::string& runtimeLib = "") {
    // With an empty current release the key exists but lacks CurrentVersion. That gives a failed
    // read of the value, not a failed opening of the key.
    if (!current.empty())
      fake_.key(kJreKey)["CurrentVersion"] = sz(current);
    else
      fake_.key(kJreKey);
    auto& values = fake_.key(std::string(kJreKey) + "\\" + release);
    values["JavaHome"] = sz(home);
    // Becomes the last part of the reported version: release 1.3 is printed as 1.3.7.
    values["MicroVersion"] = sz("7");
    if (!runtimeLib.empty()) values["RuntimeLib"] = sz(runtimeLib);
  }
  // Makes a library both present on disk, for the search, and loadable with its two exports, for
  // the load. Tests that clear only the libraries get a file that is found but does not load.
  void provideLibrary(const std::string& path) {
    fake_.files.insert(path);
    fake_.libraries[path] = {{"JNI_GetDefaultJavaVMInitArgs", proc(&getDefaultArgs)},
                             {"JNI_CreateJavaVM", proc(&createJavaVM)}};
  }
  // The smallest world in which a launch succeeds. No java.dll is put there: a home from the old
  // registry key is accepted without one, unlike the homes from the newer key families.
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
  // Runs the launcher with the fake system and captured output in place for just this call. A
  // completed run releases the options and leaves appArgs null, so a test that launches again with
  // arguments must reset the settings and create the table again.
  Outcome launch() {
    OsOverride use(fake_);
    CapturedOutput captured;
    const int code = runJavaApplication();
    return {code, captured.out(), captured.err()};
  }

  // Tests reset these by assignment, which keeps their addresses, so jvm still points to the right
  // machine. A new FakeOs also drops the module path set in SetUp.
  FakeOs fake_;
  FakeJvm fakeJvm_;
};

TEST_F(JavaRuntime, PrivateRuntimeCandidatesInOrder) {
  fake_.moduleFileName = "D:\\app\\bin\\zenjrun.exe";
  // The java.dll settles that this is the runtime to use. With no jvm.dll in any candidate folder
  // the launch then fails, and the exact output shows that no registry step follows.
  fake_.files.insert("D:\\app\\jre\\bin\\java.dll");
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NO_JRE);
  EXPECT_EQ(r.out,
            "Application Home is D:\\app\n"
            "JRE found at D:\\app\\jre\n"
            "no JVM found at D:\\app\\jre\\bin\\hotspot\\jvm.dll\n"
            "no JVM found at D:\\app\\jre\\bin\\classic\\jvm.dll\n"
            "no JVM found at D:\\app\\jre\\bin\\client\\jvm.dll\n"
            "no JVM found at D:\\app\\jre\\bin\\jvm.dll\n"
            "no JVM found at D:\\app\\jre\\bin\\server\\jvm.dll\n");
  EXPECT_EQ(fake_.openKeys, 0);
  EXPECT_TRUE(fake_.loaded.empty());
}

TEST_F(JavaRuntime, ApplicationHomeCutsAtTheFirstFolderNamedBin) {
  // The name must be bin as a whole, in any case: cabin and binx do not count. The first match
  // wins, so D:\bin\app\bin gives D:. Without a match the home is the module's folder, and a bare
  // file name comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\binaries\\zenjrun.exe", "D:\\binaries"},
      {"C:\\binaries\\Tramvolo\\zenjrun.exe", "C:\\binaries\\Tramvolo"},
      {"D:\\app\\cabin\\zenjrun.exe", "D:\\app\\cabin"},
      {"D:\\app\\bin\\x\\zenjrun.exe", "D:\\app"},
      {"D:\\app\\Bin\\zenjrun.exe", "D:\\app"},
      {"D:\\app\\BIN\\zenjrun.exe", "D:\\app"},
      {"D:\\bin\\app\\bin\\zenjrun.exe", "D:"},
      {"D:\\binx\\bin\\zenjrun.exe", "D:\\binx"},
      {"D:\\app\\zenjrun.exe", "D:\\app"},
      {"zenjrun.exe", "zenjrun.exe"},
  };
  OsOverride use(fake_);
  for (const auto& [module, home] : cases) {
    fake_.moduleFileName = module;
    EXPECT_EQ(applicationHome(), home) << module;
  }
  // This path has 3 + 300 + 12 = 315 characters. It is refused with a message and an empty home,
  // not cut to fit.
  fake_.moduleFileName = "C:\\" + std::string(300, 'd') + "\\zenjrun.exe";
  CapturedOutput captured;
  EXPECT_EQ(applicationHome(), "");
  EXPECT_NE(captured.err().find("longer than 259"), std::string::npos);
}

// Installed into C:\\binaries\\Tramvolo with a runtime planted in C:\\jre, which
// any user may create: the registered runtime is the one loaded.
TEST_F(JavaRuntime, ARuntimePlantedAboveABinLikeFolderIsNotLoaded) {
  fake_.moduleFileName = "C:\\binaries\\Tramvolo\\zenjrun.exe";
  fake_.files.insert("C:\\jre\\bin\\java.dll");
  // The runtime in C:\jre is complete, so only the right home keeps it out. Cutting at the letters
  // "bin" in binaries would give the home C: and find it there.
  provideLibrary("C:\\jre\\bin\\jvm.dll");
  standardSetup();
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NONE);
  EXPECT_NE(r.out.find("Application Home is C:\\binaries\\Tramvolo\n"), std::string::npos);
  EXPECT_EQ(fake_.loaded, (std::vector<std::string>{"C:\\Java\\bin\\client\\jvm.dll"}));
  // The launcher reads the registry in its own view.
  for (const REGSAM access : fake_.openedWith) EXPECT_EQ(access, static_cast<REGSAM>(KEY_READ));
}

TEST_F(JavaRuntime, RuntimeBesideTheLauncherNeedsNoRegistry) {
  fake_.files.insert("C:\\Tramvolo\\bin\\java.dll");
  // The plain bin folder is the fourth candidate, after hotspot, classic and client, so three
  // misses come before this library.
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
  // Text order puts 1.10 below 1.3, since '1' sorts before '3', so the launcher falls back to 1.3.
  // A higher release is used with a note on standard output; a lower or missing one gives a
  // message on standard error.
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
    // Only the release in c.used gets a key, so a lookup that picks another release finds nothing
    // and the key below is not open.
    registerJre(c.registered, c.used, std::string("C:\\Java") + c.used);
    std::string home;
    OsOverride use(fake_);
    CapturedOutput captured;
    RegistryKey key = lookupRegisteredJre(c.required, home);
    ASSERT_TRUE(key.isOpen()) << c.registered;
    // The open key is handed to the caller. It is closed here so that the count below shows
    // whether the lookup left any other key open.
    key.close();
    EXPECT_EQ(home, std::string("C:\\Java") + c.used);
    EXPECT_EQ(captured.out(),
              std::string(c.out) + "Version major.minor.micro = " + c.used + ".7\n");
    EXPECT_EQ(captured.err(), c.err);
    EXPECT_EQ(fake_.openKeys, 0);
  }
}

// The three stages build on each other: each adds one thing to the registry and so moves the
// failure one step further. Their order matters.
TEST_F(JavaRuntime, RegistryFailuresAreReportedAndClosed) {
  {
    const Outcome r = launch();  // no JavaSoft key at all
    EXPECT_EQ(r.code, ERR_NO_JRE);
    EXPECT_EQ(r.err,
              "Error opening registry key 'Software\\JavaSoft\\Java Runtime Environment'\n"
              "Error: could not find java.dll\n");
  }
  // Release 1.2 is below the required 1.3, so the launcher goes on to look for 1.3. Its message
  // about that comes first, which is why the text is searched for and not compared whole.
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
  values["fits"] = sz(std::string(258, 'a'));  // 259 bytes with its NUL
  values["full"] = sz(std::string(259, 'a'));  // 260 bytes: no room
  values["number"] = {REG_DWORD, std::string(4, '\1')};
  values["unended"] = {REG_SZ, "C:\\Java"};  // stored without its NUL
  OsOverride use(fake_);
  HKEY key;
  ASSERT_EQ(fake_.RegOpenKeyExA(HKEY_LOCAL_MACHINE, "k", 0, KEY_READ, &key), ERROR_SUCCESS);
  // The buffer has 260 bytes, yet a value of 260 is refused. One byte stays free, which a value
  // stored without its NUL needs for the terminator.
  char buffer[MAX_PATH];
  EXPECT_TRUE(queryStringValue(key, "fits", buffer, sizeof buffer));
  EXPECT_EQ(std::strlen(buffer), 258u);
  EXPECT_FALSE(queryStringValue(key, "full", buffer, sizeof buffer));
  EXPECT_FALSE(queryStringValue(key, "number", buffer, sizeof buffer));
  EXPECT_FALSE(queryStringValue(key, "absent", buffer, sizeof buffer));
  // Filled with x so that a missing terminator would show as extra characters after the path.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_TRUE(queryStringValue(key, "unended", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "C:\\Java");
}

TEST_F(JavaRuntime, RuntimeLibFromTheRegistryComesFirst) {
  struct Case {
    const char* runtimeLib;
    const char* loaded;
  };
  // A value ending in jvm.dll is taken as the library, and another one as a folder to which
  // \bin\jvm.dll is added. The third is neither an existing library nor such a folder, so the
  // search goes on to the candidates under JavaHome.
  const Case cases[] = {
      {"C:\\Other\\jvm.dll", "C:\\Other\\jvm.dll"},
      {"C:\\Other", "C:\\Other\\bin\\jvm.dll"},
      {"C:\\Other\\jvm.dll.old", "C:\\Java\\bin\\client\\jvm.dll"},
  };
  for (const Case& c : cases) {
    fake_ = FakeOs();
    fakeJvm_ = FakeJvm();
    standardSetup();
    // Registers the same release again to add RuntimeLib. The library under C:\Java from
    // standardSetup stays as the fallback for the third case.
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
  // The home's 248 characters and the 12 of \bin\jvm.dll make 260, one more than allowed. The
  // library is present under the full path, so the empty list of loaded libraries shows that the
  // length alone stopped it.
  provideLibrary(home + "\\bin\\jvm.dll");  // 260 characters
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NO_JRE);
  EXPECT_NE(r.err.find("Error: path longer than 259 characters: " + home + "\\bin\\jvm.dll\n"),
            std::string::npos);
  EXPECT_TRUE(fake_.loaded.empty());
}

TEST_F(JavaRuntime, NormalRunPassesOptionsAndArgumentsAndDestroysTheMachine) {
  standardSetup();
  {
    // Captured in a scope of its own, which ends before launch() starts its capture, so nothing
    // addOption prints can appear in r.out.
    CapturedOutput quiet;
    addOption("-Djava.class.path=.;");
    addOption("-noverbose");
    addOption("-Dx=1");
  }
  // Covers an empty argument, which must keep its place in the array, and bytes above 127, which
  // must arrive unchanged.
  settings().appArgs->assign({"ABC1", "JS", "", "\xE4\xF6\xFC"});
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NONE);
  EXPECT_EQ(fakeJvm_.options,
            (std::vector<std::string>{"-Djava.class.path=.;", "-noverbose", "-Dx=1"}));
  EXPECT_EQ(fakeJvm_.version, JNI_VERSION_1_2);
  // With this flag a real machine skips options starting with -X that it does not know, where it
  // would otherwise refuse to start.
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
  // Needed beside the next check, because mainArgs is also empty when main is never called.
  EXPECT_TRUE(fakeJvm_.mainCalled);
  EXPECT_TRUE(fakeJvm_.mainArgs.empty());
  EXPECT_NE(r.out.find("CallStaticVoidMethod <main> with 0 arg(s)\n"), std::string::npos);
}

TEST_F(JavaRuntime, EachJniFailureHasItsCode) {
  struct Case {
    const char* what;
    // Breaks one thing in a world that otherwise works. The lambdas capture nothing, so they
    // convert to plain function pointers.
    void (*spoil)(FakeJvm&, FakeOs&);
    int code;
    const char* err;
    int describes;
    bool destroyed;
  };
  const Case cases[] = {
      {"library does not load", [](FakeJvm&, FakeOs& os) { os.libraries.clear(); }, ERR_LOAD_VM,
       "Error loading: C:\\Java\\bin\\client\\jvm.dll\nError 126: Text of error 126\n", 0, false},
      {"no creation export",
       [](FakeJvm&, FakeOs& os) { os.libraries.begin()->second.erase("JNI_CreateJavaVM"); },
       ERR_LOAD_VM, "Error: JNI_CreateJavaVM not found in C:\\Java\\bin\\client\\jvm.dll\n", 0,
       false},
      {"no defaults export",
       [](FakeJvm&, FakeOs& os) {
         // standardSetup provides a single library, so begin() is that one.
         os.libraries.begin()->second.erase("JNI_GetDefaultJavaVMInitArgs");
       },
       ERR_LOAD_VM,
       "Error: JNI_GetDefaultJavaVMInitArgs not found in C:\\Java\\bin\\client\\jvm.dll\n", 0,
       false},
      {"creation fails", [](FakeJvm& j, FakeOs&) { j.createFails = true; }, ERR_INIT_VM, "", 0,
       false},
      {"class missing", [](FakeJvm& j, FakeOs&) { j.classes.erase("com/acme/Main"); },
       ERR_STARTUP_CLASS, "Can't find startup class!\n", 0, false},
      {"class missing with exception",
       [](FakeJvm& j, FakeOs&) {
         // The class is missing as in the case before, but now with an exception pending: it is
         // described once, and the launcher's own message is left out.
         j.classes.erase("com/acme/Main");
         j.pendingOnMissingClass = true;
       },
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
    // Comes after the setup, since it takes away from what the setup has provided.
    c.spoil(fakeJvm_, fake_);
    const Outcome r = launch();
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(fakeJvm_.describes, c.describes) << c.what;
    // The machine is destroyed just in the case where main ran and threw. The failures between
    // creation and the call of main return without destroying it.
    EXPECT_EQ(fakeJvm_.destroyed, c.destroyed) << c.what;
    // ERR_JAVA_EXCEPTION is the one code here that is reached through main; the other cases must
    // stop before it.
    EXPECT_EQ(fakeJvm_.mainCalled, c.code == ERR_JAVA_EXCEPTION) << c.what;
  }
}

TEST_F(JavaRuntime, StringClassIsLookedUpForEveryArgument) {
  standardSetup();
  settings().appArgs->assign({"a", "b"});
  launch();
  const auto strings = std::count(fakeJvm_.lookedUp.begin(), fakeJvm_.lookedUp.end(),
                                  std::string("java/lang/String"));
  // With two arguments that is 1 + 2 = 3. Keeping the class between arguments would change this
  // count.
  EXPECT_EQ(strings, 3);  // once for the array, once per argument
}

// ---- Where today's installers leave their runtimes ----

TEST_F(JavaRuntime, ReleasesCompareAsNumbersPartByPart) {
  // Unlike the text comparison for the old key, 1.10 is above 1.3 here. An underscore separates
  // parts like a dot, so 402 beats 41. Missing parts count as zero, which makes 17 equal to 17.0
  // and the empty text equal to 0, and leading zeros are ignored.
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.8", "11", -1},
      {"11", "17.0.2", -1},
      {"17.0.2", "17.0.10", -1},
      {"1.10", "1.3", 1},
      {"17", "17.0", 0},
      {"17.0.0", "17", 0},
      {"1.8.0_402", "1.8.0_41", 1},
      {"08", "8", 0},
      {"21.0.1.12", "21.0.1", 1},
      {"1.3", "1.3", 0},
      {"", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareReleases(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Each pair is also compared the other way round, as picking the highest release must not
    // depend on the order in which the keys are read.
    EXPECT_EQ(compareReleases(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST_F(JavaRuntime, TheKeyFamiliesInTheirOrder) {
  // Pinned: docs/java-runtime.md says where each is documented.
  size_t count = 0;
  // The function sets count, so it has to be called before the loop. The order of the table is the
  // order of the search, and the first family with a usable runtime wins.
  const RegistryFamily* families = registryFamilies(count);
  std::vector<std::string> seen;
  // Each row is joined as key, homeKey and homeValue. An empty homeKey means that the home is
  // stored in the release's own key; hotspot\MSI names a key below the release. A final jre marks
  // homes whose runtime lies in their jre folder.
  for (size_t i = 0; i < count; ++i)
    seen.push_back(std::string(families[i].key) + "|" + families[i].homeKey + "|" +
                   families[i].homeValue + (families[i].runtimeUnderJre ? "|jre" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Software\\JavaSoft\\JRE||JavaHome",
                      "Software\\JavaSoft\\JDK||JavaHome",
                      "Software\\JavaSoft\\Java Development Kit||JavaHome|jre",
                      "Software\\Eclipse Adoptium\\JRE|hotspot\\MSI|Path",
                      "Software\\Eclipse Adoptium\\JDK|hotspot\\MSI|Path",
                      "Software\\Microsoft\\JDK|hotspot\\MSI|Path",
                  }));
}

TEST_F(JavaRuntime, ServerLibraryIsTheLastCandidate) {
  fake_.files.insert("C:\\Tramvolo\\bin\\java.dll");
  provideLibrary("C:\\Tramvolo\\bin\\server\\jvm.dll");
  settings().mainClass = "com.acme.Main";
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NONE) << r.err;
  EXPECT_NE(r.out.find("no JVM found at C:\\Tramvolo\\bin\\jvm.dll\n"
                       "JVM found at C:\\Tramvolo\\bin\\server\\jvm.dll\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fake_.loaded, (std::vector<std::string>{"C:\\Tramvolo\\bin\\server\\jvm.dll"}));
  // Its runtime's bin folder is where its own libraries are found.
  EXPECT_EQ(fake_.dllDirectories, (std::vector<std::string>{"C:\\Tramvolo\\bin"}));
}

TEST_F(JavaRuntime, EachFamilyAloneFindsItsRuntime) {
  // No case has the old key, so this line must be the whole of standard error. What the later
  // steps report goes to standard output.
  const std::string noJreKey =
      "Error opening registry key 'Software\\JavaSoft\\Java Runtime Environment'\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> values;  // key|value -> text
    std::vector<std::string> files;
    // The last case sets it with a final backslash, which has to be gone from the traces and from
    // the library path.
    const char* javaHome;  // JAVA_HOME; "" unset
    const char* loaded;
    const char* traces;  // the new steps' lines, in order
  };
  // CurrentVersion decides if its release has a key; otherwise the highest release is taken. Of
  // 11.0.2, 17.0.2 and 9 that is 17.0.2, where text order would pick 9. A release below 1.3 or a
  // home without java.dll sends the search to the next family. For Java Development Kit, both bin
  // folders have a java.dll, and the one under jre must win.
  const Case cases[] = {
      {"JRE with CurrentVersion and RuntimeLib",
       {{"Software\\JavaSoft\\JRE|CurrentVersion", "11"},
        {"Software\\JavaSoft\\JRE\\11|JavaHome", "C:\\jre11"},
        {"Software\\JavaSoft\\JRE\\11|RuntimeLib", "C:\\jre11\\bin\\server\\jvm.dll"}},
       {"C:\\jre11\\bin\\java.dll"},
       "",
       "C:\\jre11\\bin\\server\\jvm.dll",
       "Using release '11' of registry key 'Software\\JavaSoft\\JRE'\n"
       "Found RuntimeLib path in registry: C:\\jre11\\bin\\server\\jvm.dll\n"
       "JRE found at C:\\jre11\n"},
      {"JDK: the highest release, its home ending in a backslash",
       {{"Software\\JavaSoft\\JDK\\11.0.2|JavaHome", "C:\\jdk11"},
        {"Software\\JavaSoft\\JDK\\17.0.2|JavaHome", "C:\\jdk17\\"},
        {"Software\\JavaSoft\\JDK\\9|JavaHome", "C:\\jdk9"}},
       {"C:\\jdk17\\bin\\java.dll"},
       "",
       "C:\\jdk17\\bin\\server\\jvm.dll",
       "no registry key 'Software\\JavaSoft\\JRE'\n"
       "Using release '17.0.2' of registry key 'Software\\JavaSoft\\JDK'\n"
       "JRE found at C:\\jdk17\n"},
      {"Java Development Kit: the runtime in its jre folder",
       {{"Software\\JavaSoft\\Java Development Kit|CurrentVersion", "1.8"},
        {"Software\\JavaSoft\\Java Development Kit\\1.8|JavaHome", "C:\\jdk8"}},
       {"C:\\jdk8\\jre\\bin\\java.dll", "C:\\jdk8\\bin\\java.dll"},
       "",
       "C:\\jdk8\\jre\\bin\\server\\jvm.dll",
       "Using release '1.8' of registry key 'Software\\JavaSoft\\Java Development Kit'\n"
       "JRE found at C:\\jdk8\\jre\n"},
      {"Eclipse Adoptium: the home in hotspot\\MSI",
       {{"Software\\Eclipse Adoptium\\JDK\\21.0.1.12\\hotspot\\MSI|Path",
         "C:\\Program Files\\Eclipse Adoptium\\jdk-21.0.1.12-hotspot\\"}},
       {"C:\\Program Files\\Eclipse Adoptium\\jdk-21.0.1.12-hotspot\\bin\\java.dll"},
       "",
       "C:\\Program Files\\Eclipse Adoptium\\jdk-21.0.1.12-hotspot\\bin\\server\\jvm.dll",
       "no registry key 'Software\\Eclipse Adoptium\\JRE'\n"
       "Using release '21.0.1.12' of registry key 'Software\\Eclipse Adoptium\\JDK'\n"
       "JRE found at C:\\Program Files\\Eclipse Adoptium\\jdk-21.0.1.12-hotspot\n"},
      {"Microsoft",
       {{"Software\\Microsoft\\JDK\\17.0.8.7\\hotspot\\MSI|Path", "C:\\ms\\jdk-17"}},
       {"C:\\ms\\jdk-17\\bin\\java.dll"},
       "",
       "C:\\ms\\jdk-17\\bin\\server\\jvm.dll",
       "Using release '17.0.8.7' of registry key 'Software\\Microsoft\\JDK'\n"
       "JRE found at C:\\ms\\jdk-17\n"},
      {"a stale CurrentVersion gives way to a registered release",
       {{"Software\\JavaSoft\\JDK|CurrentVersion", "11"},
        {"Software\\JavaSoft\\JDK\\17|JavaHome", "C:\\jdk17"}},
       {"C:\\jdk17\\bin\\java.dll"},
       "",
       "C:\\jdk17\\bin\\server\\jvm.dll",
       "Using release '17' of registry key 'Software\\JavaSoft\\JDK'\n"},
      {"a release lower than required is passed over, and a home without java.dll",
       {{"Software\\JavaSoft\\JRE\\1.2|JavaHome", "C:\\old"},
        {"Software\\JavaSoft\\JDK\\17|JavaHome", "C:\\gone"},
        {"Software\\Microsoft\\JDK\\17\\hotspot\\MSI|Path", "C:\\ms17"}},
       {"C:\\ms17\\bin\\java.dll", "C:\\old\\bin\\java.dll"},
       "",
       "C:\\ms17\\bin\\server\\jvm.dll",
       "no release 1.3 or greater in registry key 'Software\\JavaSoft\\JRE'\n"
       "Using release '17' of registry key 'Software\\JavaSoft\\JDK'\n"
       "no java.dll found at C:\\gone\\bin\\java.dll\n"},
      {"JAVA_HOME last",
       {},
       {"C:\\env\\java\\bin\\java.dll"},
       "C:\\env\\java\\",
       "C:\\env\\java\\bin\\server\\jvm.dll",
       "no registry key 'Software\\Microsoft\\JDK'\n"
       "JAVA_HOME is C:\\env\\java\n"
       "JRE found at C:\\env\\java\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = FakeOs();
    fakeJvm_ = FakeJvm();
    // standardSetup is not used here, as it would register the old key, which is asked first and
    // would end the search.
    settings().mainClass = "com.acme.Main";
    for (const auto& [where, text] : c.values) {
      const size_t bar = where.find('|');
      // The key with its parents, as an installer leaves them.
      const std::string key = where.substr(0, bar);
      // For Software\JavaSoft\JDK\17 this makes Software, then Software\JavaSoft, then
      // Software\JavaSoft\JDK. The launcher opens the family's key before it looks for releases
      // under it.
      for (size_t sep = key.find('\\'); sep != std::string::npos; sep = key.find('\\', sep + 1))
        fake_.key(key.substr(0, sep));
      fake_.key(key)[where.substr(bar + 1)] = sz(text);
    }
    for (const std::string& file : c.files) fake_.files.insert(file);
    provideLibrary(c.loaded);
    // An empty text leaves the variable out of the environment altogether, instead of setting it
    // to nothing.
    if (*c.javaHome != '\0') fake_.environment["JAVA_HOME"] = c.javaHome;
    const Outcome r = launch();
    EXPECT_EQ(r.code, ERR_NONE) << r.out << r.err;
    EXPECT_EQ(fake_.loaded, (std::vector<std::string>{c.loaded}));
    EXPECT_EQ(r.err, noJreKey);
    EXPECT_NE(r.out.find(c.traces), std::string::npos) << r.out;
    EXPECT_EQ(fake_.openKeys, 0);
  }
}

TEST_F(JavaRuntime, TheOldKeyDecidesWhereItHasARuntime) {
  standardSetup();
  fake_.key("Software\\JavaSoft");
  // The newer key and JAVA_HOME both lead to a complete runtime of a higher release, yet 1.3 from
  // the old key is loaded. The missing traces below show that the later steps are not even tried.
  fake_.key("Software\\JavaSoft\\JDK\\17")["JavaHome"] = sz("C:\\jdk17");
  fake_.files.insert("C:\\jdk17\\bin\\java.dll");
  provideLibrary("C:\\jdk17\\bin\\server\\jvm.dll");
  fake_.environment["JAVA_HOME"] = "C:\\jdk17";
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NONE);
  EXPECT_EQ(fake_.loaded, (std::vector<std::string>{"C:\\Java\\bin\\client\\jvm.dll"}));
  EXPECT_EQ(r.out.find("registry key 'Software\\JavaSoft\\JDK'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("JAVA_HOME"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(JavaRuntime, NothingFoundAnywhereEndsAsBefore) {
  fake_.environment["JAVA_HOME"] = "C:\\nothing";
  const Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NO_JRE);
  // The first line comes from the old key, the second after all steps have failed. The newer steps
  // add nothing to standard error.
  EXPECT_EQ(r.err,
            "Error opening registry key 'Software\\JavaSoft\\Java Runtime Environment'\n"
            "Error: could not find java.dll\n");
  EXPECT_EQ(r.out,
            "Application Home is C:\\Tramvolo\n"
            "no registry key 'Software\\JavaSoft\\JRE'\n"
            "no registry key 'Software\\JavaSoft\\JDK'\n"
            "no registry key 'Software\\JavaSoft\\Java Development Kit'\n"
            "no registry key 'Software\\Eclipse Adoptium\\JRE'\n"
            "no registry key 'Software\\Eclipse Adoptium\\JDK'\n"
            "no registry key 'Software\\Microsoft\\JDK'\n"
            "JAVA_HOME is C:\\nothing\n"
            "no java.dll found at C:\\nothing\\bin\\java.dll\n");
  // An unset variable has a trace of its own, distinct from the one for a home that holds no
  // runtime.
  fake_.environment.clear();
  EXPECT_NE(launch().out.find("no JAVA_HOME in the environment\n"), std::string::npos);
}

// ---- A library that does not load ----

TEST_F(JavaRuntime, ALibraryThatDoesNotLoadSaysWhy) {
  const std::string vm = "C:\\Java\\bin\\client\\jvm.dll";
  // The expected texts depend on how the test itself is built. The two machine values swap with
  // it, so the first case is the other architecture in both builds.
  const bool ours64 = sizeof(void*) == 8;
  const struct {
    const char* what;
    std::string head;  // the file's bytes; "" for none readable
    DWORD error;
    // The header's finding replaces the system's error text only when the widths differ. A
    // matching library, a file that is no PE image and an unreadable one keep the system's text.
    std::string line;
  } cases[] = {
      {"the other architecture", test::peImage(ours64 ? 0x014c : 0x8664), ERROR_BAD_EXE_FORMAT,
       ours64 ? "Error: " + vm + " is a 32-bit library; this launcher is 64-bit\n"
              : "Error: " + vm + " is a 64-bit library; this launcher is 32-bit\n"},
      {"our own architecture", test::peImage(ours64 ? 0x8664 : 0x014c), ERROR_MOD_NOT_FOUND,
       "Error 126: Text of error 126\n"},
      {"no PE image", "no library\r\n", ERROR_BAD_EXE_FORMAT, "Error 193: Text of error 193\n"},
      {"not readable", "", ERROR_ACCESS_DENIED, "Error 5: Text of error 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = FakeOs();
    standardSetup();
    // The file stays in fake_.files, so the search still succeeds and the failure comes from
    // loading.
    fake_.libraries.clear();
    // An empty head adds no contents at all, which stands for a file that cannot be read, not for
    // one of length zero.
    if (!c.head.empty()) fake_.fileContents[vm] = c.head;
    fake_.loadError = c.error;
    const Outcome r = launch();
    EXPECT_EQ(r.code, ERR_LOAD_VM);
    EXPECT_EQ(r.err, "Error loading: " + vm + "\n" + c.line);
  }
}

// ---- The arguments' bytes as text ----

TEST_F(JavaRuntime, ArgumentsAreDecodedWithTheAnsiCodePagesCharset) {
  standardSetup();
  settings().appArgs->assign({"Z\xFCrich", "\x80"});
  Outcome r = launch();
  EXPECT_EQ(r.code, ERR_NONE);
  // Asked for once although there are two arguments: the charset is kept between them, while the
  // String class is looked up each time.
  EXPECT_EQ(fakeJvm_.charsetsAskedFor, (std::vector<std::string>{kAnsiCodePageCharset}));
  // The fake machine does not decode, so this list is what proves the charset; the bytes in
  // mainArgs would look the same with any other.
  EXPECT_EQ(fakeJvm_.decodedWith, (std::vector<std::string>{"windows-1252", "windows-1252"}));
  EXPECT_EQ(fakeJvm_.mainArgs, (std::vector<std::string>{"Z\xFCrich", "\x80"}));

  // A runtime without that charset: its default one, as String(byte[]) does.
  fakeJvm_ = FakeJvm();
  // Now forName fails with an exception pending. The launcher has to clear it quietly, which the
  // empty standard error and the zero describes below confirm.
  fakeJvm_.charsets.clear();
  // The first run released the arguments, so the settings start afresh. fake_ is kept, and with it
  // the registered runtime; only the main class and the arguments are set again.
  resetLaunchSettings();
  createArgumentTable();
  settings().mainClass = "com.acme.Main";
  settings().appArgs->assign({"a", "b"});
  r = launch();
  EXPECT_EQ(r.code, ERR_NONE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fakeJvm_.decodedWith, (std::vector<std::string>{"default", "default"}));
  EXPECT_EQ(fakeJvm_.describes, 0);
}

}  // namespace
}  // namespace zen
