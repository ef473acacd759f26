// zenjrun.exe of the Windows build under Wine: where it looks for the
// virtual machine, what it hands to it (seen by our recording jvm.dll) and
// the message box and exit status of each failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/wine/escape.h"
#include "tests/wine/wine_prefix.h"

namespace zen::winetest {
namespace {

namespace fs = std::filesystem;

const char kCaption[] = "Java Virtual Machine Launcher";
const char kRecord[] = "C:\\jvm-record.txt";
const char kJreKey[] = "HKLM\\Software\\JavaSoft\\Java Runtime Environment";
const char kJdkKey[] = "HKLM\\Software\\JavaSoft\\JDK";

// Text as Windows programs write it, with LF line ends.
std::string withoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::string regString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

class WineLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEN_REQUIRE_WINE();
    prefix_ = &sharedPrefix();
    // Each test its own installation folder; the registry is set by each.
    app_ =
        std::string("C:\\apps\\") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    prefix_->install(windowsBinDir() + "/zenjrun.exe", app_ + "\\zenjrun.exe");
    prefix_->deleteKey(kJreKey, programView());
    prefix_->deleteKey(kJdkKey, programView());
    fs::remove(prefix_->host(kRecord));
  }

  // The registered runtime: CurrentVersion and its release key.
  void registerJre(const std::string& home, const std::string& runtimeLib = "",
                   const std::string& release = "1.3") {
    std::string text =
        std::string("[") + "HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment]\r\n" +
        "\"CurrentVersion\"=" + regString(release) + "\r\n\r\n" +
        "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment\\" + release + "]\r\n" +
        "\"JavaHome\"=" + regString(home) + "\r\n" + "\"MicroVersion\"=\"0\"\r\n";
    if (!runtimeLib.empty()) text += "\"RuntimeLib\"=" + regString(runtimeLib) + "\r\n";
    prefix_->importRegistry(text, programView());
  }
  void installVm(const std::string& windowsPath) {
    prefix_->install(windowsBinDir() + "/wine/jvm.dll", windowsPath);
  }
  void config(const std::string& text) { prefix_->write(app_ + "\\Zentraker.cfg", text); }

  Watched launch(const std::vector<std::string>& args = {}, const std::string& fail = "",
                 const std::string& program = "") {
    return watch(*prefix_, app_, program.empty() ? app_ + "\\zenjrun.exe" : program, args,
                 {{"ZEN_JVM_RECORD", kRecord}, {"ZEN_JVM_FAIL", fail}});
  }
  std::vector<std::string> record() { return lines(test::readFile(prefix_->host(kRecord))); }
  std::string loaded() {
    for (const std::string& line : record())
      if (line.rfind("loaded ", 0) == 0) return unescapeBytes(line.substr(7));
    return "(no virtual machine loaded)";
  }

  WinePrefix* prefix_ = nullptr;
  std::string app_;
};

TEST_F(WineLauncher, HandsOptionsClassAndArgumentsToTheVmInOrder) {
  registerJre("C:\\jre", "C:\\jre\\bin\\client\\jvm.dll");
  installVm("C:\\jre\\bin\\client\\jvm.dll");
  config(
      "# the launcher's own settings\r\n"
      "logfilename=run.log\r\n"
      "mainclass=com.acme.Main\r\n"
      "classpath=app.jar;lib\\x.jar\r\n"
      "vmargs=zen.mode=test\r\n"
      "vmargsnative=-Xmx64m\r\n"
      "appargs=first  second\r\n"
      "requiredVM=1.3\r\n");
  const Watched w = launch({"A B", "C\\D", "\xc3\xa9t\xc3\xa9"});  // "été" from the host's UTF-8
  EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
  EXPECT_TRUE(w.boxes.empty()) << w.report;

  std::vector<std::string> seen;
  std::string commandLine, folder;
  for (const std::string& line : record()) {
    if (line == "findclass java/lang/String") continue;  // once per argument, or cached
    if (line.rfind("cmdline ", 0) == 0) {
      commandLine = unescapeBytes(line.substr(8));
    } else if (line.rfind("cwd ", 0) == 0) {
      folder = unescapeBytes(line.substr(4));
    } else {
      seen.push_back(line);
    }
  }
  const std::vector<std::string> expected = {
      "loaded C:\\x5cjre\\x5cbin\\x5cclient\\x5cjvm.dll", "defaults 0x00010002",
      "create 0x00010002 5 1", "option -Djava.class.path=.;", "option -noverbose",
      "option -Djava.class.path=app.jar;lib\\x5cx.jar", "option -Dzen.mode=test", "option -Xmx64m",
      "findclass com/acme/Main", "static-method com/acme/Main main ([Ljava/lang/String;)V",
      // The arguments' charset: the runtime's native encoding, looked up once.
      "findclass java/lang/System",
      "static-method java/lang/System getProperty (Ljava/lang/String;)Ljava/lang/String;",
      "findclass java/nio/charset/Charset",
      "static-method java/nio/charset/Charset forName "
      "(Ljava/lang/String;)Ljava/nio/charset/Charset;",
      "charset Cp1252", "main com/acme/Main main ([Ljava/lang/String;)V 5", "arg first",
      "arg second", "arg A B", "arg C\\x5cD",
      "arg \\xe9t\\xe9",  // the ANSI code page's bytes
      "destroy"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(folder, app_);
  EXPECT_NE(commandLine.find("\"A B\" C\\D"), std::string::npos) << commandLine;

  const std::string log = test::readFile(prefix_->host(app_ + "\\run.log"));
  EXPECT_NE(log.find("JVM found at C:\\jre\\bin\\client\\jvm.dll"), std::string::npos) << log;
}

TEST_F(WineLauncher, LoadsTheFirstVmFoundInItsOrderOfPlaces) {
  config("mainclass=Main\r\n");
  struct Case {
    const char* what;
    bool registered;
    const char* runtimeLib;
    std::vector<std::string> files;  // below the runtime's home (or the app's folder)
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"RuntimeLib first",
       true,
       "C:\\rt\\lib\\vm.dll",
       {"C:\\rt\\lib\\vm.dll", "C:\\rt\\bin\\hotspot\\jvm.dll"},
       "C:\\rt\\lib\\vm.dll"},
      {"hotspot before classic and client",
       true,
       "",
       {"C:\\rt\\bin\\hotspot\\jvm.dll", "C:\\rt\\bin\\classic\\jvm.dll",
        "C:\\rt\\bin\\client\\jvm.dll"},
       "C:\\rt\\bin\\hotspot\\jvm.dll"},
      {"classic before client",
       true,
       "",
       {"C:\\rt\\bin\\classic\\jvm.dll", "C:\\rt\\bin\\client\\jvm.dll", "C:\\rt\\bin\\jvm.dll"},
       "C:\\rt\\bin\\classic\\jvm.dll"},
      {"a missing RuntimeLib falls back to bin",
       true,
       "C:\\rt\\gone\\jvm.dll",
       {"C:\\rt\\bin\\jvm.dll"},
       "C:\\rt\\bin\\jvm.dll"},
      {"private runtime in jre beside the launcher",
       false,
       "",
       {"APP\\jre\\bin\\java.dll", "APP\\jre\\bin\\client\\jvm.dll"},
       "APP\\jre\\bin\\client\\jvm.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path scratch = prefix_->host("C:\\rt");
    fs::remove_all(scratch);
    fs::remove_all(prefix_->host(app_ + "\\jre"));
    prefix_->deleteKey(kJreKey, programView());
    if (c.registered) registerJre("C:\\rt", c.runtimeLib);
    auto expand = [&](std::string path) {
      if (path.rfind("APP", 0) == 0) path = app_ + path.substr(3);
      return path;
    };
    for (const std::string& file : c.files) {
      if (file.size() > 8 && file.substr(file.size() - 8) == "java.dll")
        prefix_->write(expand(file), "a runtime library stands here\r\n");
      else
        installVm(expand(file));
    }
    fs::remove(prefix_->host(kRecord));
    const Watched w = launch();
    EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
    EXPECT_EQ(loaded(), expand(c.expected)) << w.output;
  }
}

TEST_F(WineLauncher, EachFailureShowsItsBoxAndExitsWithOne) {
  struct Case {
    const char* what;
    const char* setup;  // registered, none, text-dll, no-exports
    bool withConfig;
    const char* fail;  // ZEN_JVM_FAIL
    const char* message;
    const char* lastSeen;  // the virtual machine's last record line; "" for none at all
  };
  const Case cases[] = {
      {"no configuration file", "registered", false, "",
       "Could not open configuration file. Program will exit!", ""},
      {"no runtime registered or beside it", "none", true, "",
       "Could not find required Java 2 Runtime Environment. Program will exit!", ""},
      {"jvm.dll is no library", "text-dll", true, "",
       "Could not load the Java virtual machine. Program will exit!", ""},
      {"jvm.dll without the entry points", "no-exports", true, "",
       "Could not load the Java virtual machine. Program will exit!", ""},
      {"creation fails", "registered", true, "create",
       "Could not initialize the Java virtual machine. Program will exit!", "option -noverbose"},
      {"class not found", "registered", true, "findclass",
       "Could not find the startup class. Program will exit!",
       "describe java/lang/NoClassDefFoundError"},
      {"no static main", "registered", true, "method",
       "Could not find the startup method. Program will exit!",
       "describe java/lang/NoSuchMethodError"},
      {"argument array fails", "registered", true, "args",
       "Invalid class arguments given. Program will exit!", "describe java/lang/OutOfMemoryError"},
      {"main throws", "registered", true, "exception", "Program returned with exception.",
       "destroy"},
  };
  const std::string vm = "C:\\jre\\bin\\client\\jvm.dll";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string setup = c.setup;
    prefix_->deleteKey(kJreKey, programView());
    fs::remove_all(prefix_->host("C:\\jre"));
    fs::remove(prefix_->host(app_ + "\\Zentraker.cfg"));
    fs::remove(prefix_->host(kRecord));
    if (setup != "none") registerJre("C:\\jre", vm);
    if (setup == "registered") installVm(vm);
    if (setup == "text-dll") prefix_->write(vm, "no library\r\n");
    if (setup == "no-exports") prefix_->install(windowsBinDir() + "/wine/boxhook.dll", vm);
    if (c.withConfig) config("mainclass=com.acme.Main\r\n");

    const Watched w = launch({"x"}, c.fail);
    EXPECT_EQ(w.exitCode, 1) << w.report << w.output;
    ASSERT_EQ(w.boxes.size(), 1u) << w.report << w.output;
    EXPECT_EQ(w.boxes[0], (Box{kCaption, c.message, "error"}));
    const std::vector<std::string> seen = record();
    const std::string last = seen.empty() ? "" : seen.back();
    EXPECT_EQ(last, c.lastSeen) << test::readFile(prefix_->host(kRecord));
  }
}

// A configuration file that is a pipe or a folder is one that cannot be
// opened (message 11, at once); one that names itself as the log is not
// emptied, under its own name or another spelling of it.
TEST_F(WineLauncher, ReadsOnlyARegularConfigurationAndNeverLogsIntoIt) {
  ASSERT_EQ(mkfifo(prefix_->host(app_ + "\\pipe.cfg").c_str(), 0600), 0);
  fs::create_directories(prefix_->host(app_ + "\\folder.cfg"));
  for (const char* name : {"pipe.cfg", "folder.cfg"}) {
    SCOPED_TRACE(name);
    const Watched w = launch({"-f", name});
    EXPECT_FALSE(w.timedOut) << w.report;
    EXPECT_EQ(w.exitCode, 1) << w.report << w.output;
    ASSERT_EQ(w.boxes.size(), 1u) << w.report << w.output;
    EXPECT_EQ(w.boxes[0],
              (Box{kCaption, "Could not open configuration file. Program will exit!", "error"}));
  }

  registerJre("C:\\jre", "C:\\jre\\bin\\client\\jvm.dll");
  installVm("C:\\jre\\bin\\client\\jvm.dll");
  for (const std::string& name : {std::string("Zentraker.cfg"), app_ + "\\.\\ZENTRAKER.CFG"}) {
    SCOPED_TRACE(name);
    const std::string text = "logfilename=" + name + "\r\nmainclass=com.acme.Main\r\n";
    config(text);
    fs::remove(prefix_->host(kRecord));
    const Watched w = launch({"x"});
    EXPECT_FALSE(w.timedOut) << w.report;
    EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
    EXPECT_NE(w.output.find("Could not open logfile " + name + "!"), std::string::npos) << w.output;
    EXPECT_EQ(test::readFile(prefix_->host(app_ + "\\Zentraker.cfg")), text);
    const std::vector<std::string> seen = record();
    ASSERT_FALSE(seen.empty()) << "the virtual machine was not loaded";
    EXPECT_EQ(seen.back(), "destroy");
  }
}

// The shipped configuration's log: below the user's own %LOCALAPPDATA%, its
// folder made by the run, and nothing beside the programs.
TEST_F(WineLauncher, LogBelowLocalAppDataIsMadeWithItsFolder) {
  registerJre("C:\\jre", "C:\\jre\\bin\\client\\jvm.dll");
  installVm("C:\\jre\\bin\\client\\jvm.dll");
  config(
      "logfilename=%LOCALAPPDATA%\\ZenWineTest\\Logs\\zenjrun.log\r\nmainclass=com.acme.Main\r\n");
  std::vector<fs::path> folders;
  for (const auto& user : fs::directory_iterator(prefix_->host("C:\\users")))
    folders.push_back(user.path() / "AppData/Local/ZenWineTest");
  for (const fs::path& folder : folders) fs::remove_all(folder);
  const Watched w = launch({"x"});
  EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
  std::vector<std::string> logs;
  for (const fs::path& folder : folders)
    if (fs::exists(folder / "Logs/zenjrun.log"))
      logs.push_back((folder / "Logs/zenjrun.log").string());
  ASSERT_EQ(logs.size(), 1u) << w.output;
  const std::string log = test::readFile(logs[0]);
  EXPECT_NE(log.find("JVM found at C:\\jre\\bin\\client\\jvm.dll"), std::string::npos) << log;
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(prefix_->host(app_)))
    beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"Zentraker.cfg", "zenjrun.exe"}));
  for (const fs::path& folder : folders) fs::remove_all(folder);
}

// The log written by two threads at once, as the splash's thread and the
// main thread write it: one writes trace lines, the other error lines, many
// of each. Every line is in the log, whole and once: Windows' C runtime
// appends by seeking to the end and then writing, so two handles of the same
// file would write over each other's lines.
TEST_F(WineLauncher, TwoThreadsWritingTheLogAtOnceLoseNoLine) {
  prefix_->install(windowsBinDir() + "/wine/logprobe.exe", app_ + "\\logprobe.exe");
  config("mainclass=com.acme.Main\r\nlogfilename=" + app_ + "\\race.log\r\n");
  const int kLines = 4000;
  const Watched w = watch(*prefix_, app_, app_ + "\\logprobe.exe", {std::to_string(kLines)}, {});
  ASSERT_EQ(w.exitCode, 0) << w.report << w.output;
  const std::string log = withoutCr(test::readFile(prefix_->host(app_ + "\\race.log")));
  std::map<std::string, int> seen;
  std::string twice;
  for (const std::string& line : lines(log))
    if (line.find(" thread line ") != std::string::npos && ++seen[line] == 2 && twice.empty())
      twice = line;
  int missing = 0;
  std::string firstMissing;
  for (const char* thread : {"other", "main"})
    for (int i = 1; i <= kLines; ++i) {
      const std::string line = std::string(thread) + " thread line " + std::to_string(i) + " of " +
                               std::to_string(kLines);
      if (seen.erase(line) == 0 && missing++ == 0) firstMissing = line;
    }
  EXPECT_EQ(missing, 0) << "first missing: " << firstMissing;
  EXPECT_TRUE(seen.empty()) << seen.size()
                            << " lines cut or mixed, such as: " << seen.begin()->first;
  EXPECT_EQ(twice, "");
}

// A user whose name lies outside the ANSI code page (Windows-1252 here): the
// log is below that user's own %LOCALAPPDATA%, in the folder of exactly that
// name, and no folder of the look-alike name that the ANSI calls give
// (their best fit, a plain L for the L with stroke) is made. Wine takes the
// variable from the user's volatile environment key, so the case sets it
// there, and puts the user's own value back.
TEST_F(WineLauncher, LogBelowAProfileOutsideTheAnsiCodePageIsInThatVeryFolder) {
  registerJre("C:\\jre", "C:\\jre\\bin\\client\\jvm.dll");
  installVm("C:\\jre\\bin\\client\\jvm.dll");
  config("logfilename=%LOCALAPPDATA%\\ZenWineTest\\zenjrun.log\r\nmainclass=com.acme.Main\r\n");
  const std::string key = "HKCU\\Volatile Environment";
  const std::string own = prefix_->queryValue(key, "LOCALAPPDATA", programView());
  ASSERT_FALSE(own.empty()) << "Wine gives no LOCALAPPDATA of its own";
  auto setLocalAppData = [&](const std::string& value) {
    const test::RunResult r =
        prefix_->wine({"reg", "add", key, "/v", "LOCALAPPDATA", "/d", value, "/f"});
    return r.status == 0;
  };
  struct PutBack {
    std::function<bool(const std::string&)> set;
    std::string value;
    ~PutBack() { EXPECT_TRUE(set(value)) << "LOCALAPPDATA could not be put back"; }
  };
  const std::string users = "C:\\ZenWideUsers";
  fs::remove_all(prefix_->host(users));
  Watched w;
  {
    PutBack putBack{setLocalAppData, own};
    // The host's UTF-8, which Wine hands to reg.exe as Unicode.
    ASSERT_TRUE(setLocalAppData(users + "\\\xc5\x81ukasz\\AppData\\Local"));
    w = launch({"x"});
  }
  EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(prefix_->host(users)))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"\xc5\x81ukasz"}) << "a look-alike folder was made";
  EXPECT_EQ(test::filesBelow(prefix_->host(users)),
            std::vector<std::string>{"\xc5\x81ukasz/AppData/Local/ZenWineTest/zenjrun.log"});
  const std::string log = withoutCr(test::readFile(
      prefix_->host(users + "\\\xc5\x81ukasz\\AppData\\Local\\ZenWineTest\\zenjrun.log")));
  // Its lines are in the ANSI code page: the character it cannot hold is '?'.
  EXPECT_NE(log.find("Logging Filename = C:\\ZenWideUsers\\?ukasz\\AppData\\Local\\ZenWineTest\\"
                     "zenjrun.log\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("JVM found at C:\\jre\\bin\\client\\jvm.dll"), std::string::npos) << log;
  fs::remove_all(prefix_->host(users));
}

// Kept class data on the Windows build: a 64-bit runtime that can gets the
// options that make the archive as the run ends, below the user's own
// %LOCALAPPDATA% (our virtual machine writes none: the run leaves no file
// behind); a 32-bit one gets none, and the start is the same.
TEST_F(WineLauncher, ClassDataOptionsForA64BitRuntimeOnly) {
  registerJre("C:\\jre", "C:\\jre\\bin\\server\\jvm.dll");
  installVm("C:\\jre\\bin\\server\\jvm.dll");
  prefix_->write("C:\\jre\\release", "JAVA_VERSION=\"17.0.10\"\r\nOS_ARCH=\"x86_64\"\r\n");
  config(
      "logfilename=run.log\r\nmainclass=com.acme.Main\r\nclasspath=app.jar\r\nclassdata=auto\r\n");
  std::vector<fs::path> folders;
  for (const auto& user : fs::directory_iterator(prefix_->host("C:\\users")))
    folders.push_back(user.path() / "AppData/Local/Tramvolo/ClassData");
  const Watched w = launch({"x"});
  fs::remove(prefix_->host("C:\\jre\\release"));
  EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
  EXPECT_TRUE(w.boxes.empty()) << w.report;
  const std::string log = withoutCr(test::readFile(prefix_->host(app_ + "\\run.log")));
  std::vector<std::string> options;
  for (const std::string& line : record())
    if (line.rfind("option -X", 0) == 0 || line == "option exit") options.push_back(line);
  if (!arch64()) {
    EXPECT_NE(log.find("Class data: not used: the runtime is 32-bit"), std::string::npos) << log;
    EXPECT_TRUE(options.empty()) << options.front();
    return;
  }
  EXPECT_NE(log.find("Class data: made at exit into C:\\users\\"), std::string::npos) << log;
  EXPECT_NE(log.find("\\AppData\\Local\\Tramvolo\\ClassData\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Class data: the runtime made no archive"), std::string::npos) << log;
  ASSERT_EQ(options.size(), 4u) << log;
  EXPECT_EQ(options[0], "option -Xshare:auto");
  EXPECT_EQ(options[1], "option -Xlog:cds*=off");
  EXPECT_EQ(options[2].rfind("option -XX:ArchiveClassesAtExit=C:\\x5cusers\\x5c", 0), 0u)
      << options[2];
  EXPECT_EQ(options[3], "option exit");
  int made = 0;
  for (const fs::path& folder : folders) {
    if (!fs::exists(folder)) continue;
    ++made;
    EXPECT_TRUE(fs::is_empty(folder)) << folder;  // the unused file the runtime would have written
    fs::remove_all(folder.parent_path());
  }
  EXPECT_EQ(made, 1);
}

// A 64-bit runtime with a program of its own: the run lists its classes, and
// that program is then started, without a window, to write their archive
// (zenprobe stands in for it and writes down its arguments as its C runtime
// split them: a home with a space in its name stays one argument).
TEST_F(WineLauncher, ClassDataArchiveWrittenByTheRuntimesProgram) {
  if (!arch64()) GTEST_SKIP() << "a 32-bit runtime keeps no class data";
  const std::string home = "C:\\Program Files\\rt";
  registerJre(home, home + "\\bin\\server\\jvm.dll");
  installVm(home + "\\bin\\server\\jvm.dll");
  prefix_->install(windowsBinDir() + "/wine/zenprobe.exe", home + "\\bin\\javaw.exe");
  prefix_->write(home + "\\release", "JAVA_VERSION=\"17.0.10\"\r\nOS_ARCH=\"x86_64\"\r\n");
  config(
      "logfilename=run.log\r\nmainclass=com.acme.Main\r\nclasspath=app.jar\r\nclassdata=auto\r\n"
      "vmargsnative=-Xmx64m\r\nvmargsnative=-Xlog:gc\r\n");
  const std::string seen = "C:\\probe-argv.txt";
  fs::remove(prefix_->host(seen));
  const Watched w = watch(*prefix_, app_, app_ + "\\zenjrun.exe", {},
                          {{"ZEN_JVM_RECORD", kRecord}, {"ZEN_PROBE_ARGV_OUT", seen}});
  fs::remove_all(prefix_->host("C:\\Program Files\\rt"));
  EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
  EXPECT_TRUE(w.boxes.empty()) << w.report;
  const std::string log = withoutCr(test::readFile(prefix_->host(app_ + "\\run.log")));
  EXPECT_NE(log.find("Class data: the runtime made no archive"), std::string::npos) << log;
  std::string list;
  for (const std::string& line : record())
    if (line.rfind("option -XX:DumpLoadedClassList=", 0) == 0)
      list = unescapeBytes(line.substr(std::strlen("option -XX:DumpLoadedClassList=")));
  ASSERT_NE(list, "") << log;
  std::vector<std::string> argv;
  const std::string text = test::readFile(prefix_->host(seen));
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    argv.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  ASSERT_EQ(argv.size(), 7u) << log;
  EXPECT_EQ(argv[0], home + "\\bin\\javaw.exe");
  EXPECT_EQ(argv[1], "-Xshare:dump");
  EXPECT_EQ(argv[2], "-Xlog:disable");
  EXPECT_EQ(argv[3], "-XX:SharedClassListFile=" + list);
  EXPECT_EQ(argv[4].rfind("-XX:SharedArchiveFile=" + list.substr(0, list.size() - 8), 0), 0u)
      << argv[4];
  EXPECT_EQ(argv[5], "-Xmx64m");
  EXPECT_EQ(argv[6], "-Djava.class.path=app.jar");  // the one the runtime takes, the last
  // The list and the file the program left empty are gone.
  for (const auto& user : fs::directory_iterator(prefix_->host("C:\\users"))) {
    const fs::path folder = user.path() / "AppData/Local/Tramvolo/ClassData";
    if (!fs::exists(folder)) continue;
    EXPECT_TRUE(fs::is_empty(folder)) << folder;
    fs::remove_all(folder.parent_path());
  }
}

TEST_F(WineLauncher, AJdkKeyWithoutCurrentVersionIsEnumerated) {
  // Only Software\JavaSoft\JDK, its releases found by RegEnumKeyExA.
  prefix_->importRegistry(
      "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\JDK\\11.0.2]\r\n"
      "\"JavaHome\"=\"C:\\\\jdk11\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\JDK\\17.0.10]\r\n"
      "\"JavaHome\"=\"C:\\\\jdk17\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\JDK\\17.0.9]\r\n"
      "\"JavaHome\"=\"C:\\\\jdk17.0.9\"\r\n",
      programView());
  for (const char* home : {"C:\\jdk11", "C:\\jdk17", "C:\\jdk17.0.9"}) {
    prefix_->write(std::string(home) + "\\bin\\java.dll", "a runtime library stands here\r\n");
    installVm(std::string(home) + "\\bin\\server\\jvm.dll");
  }
  config("mainclass=Main\r\nlogfilename=run.log\r\n");
  const Watched w = launch();
  EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
  EXPECT_EQ(loaded(), "C:\\jdk17\\bin\\server\\jvm.dll");
  const std::string log = withoutCr(test::readFile(prefix_->host(app_ + "\\run.log")));
  EXPECT_NE(log.find("Using release '17.0.10' of registry key 'Software\\JavaSoft\\JDK'\n"),
            std::string::npos)
      << log;
}

TEST_F(WineLauncher, AVmNeedingALibraryOfItsBinFolderLoads) {
  // The layout of a runtime since Java 9: jvm.dll in bin\server, the library
  // it imports (there the C runtime) in bin only.
  registerJre("C:\\rt");
  prefix_->write("C:\\rt\\bin\\java.dll", "a runtime library stands here\r\n");
  prefix_->install(windowsBinDir() + "/wine/dep/jvm.dll", "C:\\rt\\bin\\server\\jvm.dll");
  prefix_->install(windowsBinDir() + "/wine/zenjvmdep.dll", "C:\\rt\\bin\\zenjvmdep.dll");
  prefix_->install(windowsBinDir() + "/wine/loadprobe.exe", "C:\\tools\\loadprobe.exe");
  config("mainclass=Main\r\n");

  // Loaded by its path alone, it does not load: the folder is not searched.
  const test::RunResult plain =
      prefix_->wine({"C:\\tools\\loadprobe.exe", "C:\\rt\\bin\\server\\jvm.dll"});
  EXPECT_EQ(withoutCr(plain.out), "error 126\n") << plain.err;
  const test::RunResult withFolder =
      prefix_->wine({"C:\\tools\\loadprobe.exe", "C:\\rt\\bin\\server\\jvm.dll", "C:\\rt\\bin"});
  EXPECT_EQ(withoutCr(withFolder.out), "loaded\n") << withFolder.err;

  // The launcher names the folder before it loads the library.
  const Watched w = launch();
  EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
  EXPECT_EQ(loaded(), "C:\\rt\\bin\\server\\jvm.dll");
  const std::vector<std::string> seen = record();
  EXPECT_EQ(seen.empty() ? "" : seen.front(), "helper 42");
}

TEST_F(WineLauncher, AVmOfTheOtherArchitectureIsNamedAsSuch) {
  const std::string other = windowsBinDir() + "/wine/other/jvm.dll";
  if (!fs::exists(other)) GTEST_SKIP() << "no compiler for the other architecture";
  const std::string vm = "C:\\jre\\bin\\client\\jvm.dll";
  fs::remove_all(prefix_->host("C:\\jre"));
  registerJre("C:\\jre", vm);
  prefix_->install(other, vm);
  config("mainclass=Main\r\n");
  const Watched w = launch();
  EXPECT_EQ(w.exitCode, 1) << w.report << w.output;
  ASSERT_EQ(w.boxes.size(), 1u) << w.report;
  EXPECT_EQ(w.boxes[0].text, "Could not load the Java virtual machine. Program will exit!");
  const std::string library = arch64() ? "32-bit" : "64-bit";
  const std::string launcher = arch64() ? "64-bit" : "32-bit";
  EXPECT_NE(withoutCr(w.output).find("Error loading: " + vm + "\n" + "Error: " + vm + " is a " +
                                     library + " library; this launcher is " + launcher + "\n"),
            std::string::npos)
      << w.output;
}

// A second copy started while a first one runs, held in main: what the
// second copy did and what zencheck said meanwhile.
struct SecondCopy {
  bool held = false;
  Watched second, check;
};

class WineRunningCopies : public WineLauncher {
 protected:
  // The prefix is shared: the rule a case sets goes with it.
  void TearDown() override {
    if (prefix_ != nullptr)
      prefix_->deleteKey("HKLM\\SOFTWARE\\Sidereon International\\Tramvolo", View::k32);
  }
  SecondCopy secondCopyBesideARunningOne() {
    registerJre("C:\\jre", "C:\\jre\\bin\\client\\jvm.dll");
    installVm("C:\\jre\\bin\\client\\jvm.dll");
    config("mainclass=Main\r\n");
    const std::string hold = "C:\\hold-first-copy";
    const std::string firstRecord = "C:\\jvm-record-first.txt";
    prefix_->write(hold, "");
    fs::remove(prefix_->host(firstRecord));

    // The first copy, held in main until the file is gone.
    test::RunOptions options;
    options.workingDirectory = prefix_->host(app_);
    options.env = prefix_->environment({{"ZEN_JVM_RECORD", firstRecord}, {"ZEN_JVM_HOLD", hold}});
    const std::string program = prefix_->host(app_ + "\\zenjrun.exe");
    const int first = test::spawn("/usr/bin/env", {loaderFor(program), program}, options,
                                  prefix_->path() + "-first.out", prefix_->path() + "-first.err");
    // Waits for its line, not for a time: the guard only ends a copy that
    // never gets there.
    for (int i = 0; i < 6000; ++i) {
      if (test::readFile(prefix_->host(firstRecord)).find("holding") != std::string::npos) break;
      usleep(10000);
    }
    const bool holding =
        test::readFile(prefix_->host(firstRecord)).find("holding") != std::string::npos;

    SecondCopy result;
    Watched& second = result.second;
    Watched& check = result.check;
    if (holding) {
      second = launch();
      prefix_->install(windowsBinDir() + "/zencheck.exe", app_ + "\\zencheck.exe");
      check = watch(*prefix_, app_, app_ + "\\zencheck.exe");
    }
    fs::remove(prefix_->host(hold));
    EXPECT_EQ(test::waitFor(first, 120), 0) << test::readFile(prefix_->path() + "-first.err");
    EXPECT_TRUE(holding) << test::readFile(prefix_->host(firstRecord))
                         << test::readFile(prefix_->path() + "-first.err");
    result.held = holding;
    return result;
  }
};

// The running-copy rule as Wine lets it work over the whole machine: the
// launcher counts the copies of itself through the performance data, which
// Wine does not give (the count fails), and a count that fails lets the
// launcher run. So under Wine a second copy started while the first one runs
// is not refused, and zencheck says that the copies could not be counted.
TEST_F(WineRunningCopies, ASecondCopyRunsSinceWineGivesNoCount) {
  const SecondCopy r = secondCopyBesideARunningOne();
  ASSERT_TRUE(r.held);
  EXPECT_EQ(r.second.exitCode, 0) << r.second.report << r.second.output;
  EXPECT_TRUE(r.second.boxes.empty()) << r.second.report;
  EXPECT_NE(loaded(), "(no virtual machine loaded)");
  ASSERT_EQ(r.check.boxes.size(), 1u) << r.check.report << r.check.output;
  EXPECT_NE(
      r.check.boxes[0].text.find("7. Running launcher: fine - the running copies could not be "
                                 "counted; the launcher then starts"),
      std::string::npos)
      << r.check.boxes[0].text;
}

// Counted in one session, the launcher reads the server's process list
// (WTSEnumerateProcessesW), which Wine gives as Windows does, each process
// with its session: the second copy in the first one's session ends with
// message 10, and zencheck counts the first. The count's code is the same on
// both architectures; the 64-bit run proves it against Wine's list.
TEST_F(WineRunningCopies, InOneSessionASecondCopyIsRefused) {
  if (!arch64()) return;  // the 64-bit run proves it
  prefix_->importRegistry(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sidereon International\\Tramvolo]\r\n"
      "\"RunningCopies\"=\"session\"\r\n",
      View::k32);
  const SecondCopy r = secondCopyBesideARunningOne();
  ASSERT_TRUE(r.held);
  EXPECT_EQ(r.second.exitCode, 1) << r.second.report << r.second.output;
  ASSERT_EQ(r.second.boxes.size(), 1u) << r.second.report;
  EXPECT_EQ(r.second.boxes[0].text, "Another instance process is already running!");
  ASSERT_EQ(r.check.boxes.size(), 1u) << r.check.report << r.check.output;
  EXPECT_NE(r.check.boxes[0].text.find(
                "7. Running launcher: FAILED - 1 copy of zenjrun.exe running in this session "
                "(RunningCopies \"session\", sessions read from the server's process list)"),
            std::string::npos)
      << r.check.boxes[0].text;
}

// The suite's libraries export their entry points by the names they are
// asked for: a 32-bit build's __stdcall functions would otherwise carry
// "@N" (JNI_CreateJavaVM@12), and GetProcAddress with the plain name, as a
// launcher asks a runtime's jvm.dll, finds nothing. No Wine needed: the
// export tables are read here.
TEST(WineStandIns, ExportTheirEntryPointsByPlainNames) {
  struct Case {
    const char* library;
    std::vector<std::string> names;
  };
  const std::vector<std::string> vm = {"JNI_CreateJavaVM", "JNI_GetDefaultJavaVMInitArgs"};
  const Case cases[] = {{"wine/jvm.dll", vm},
                        {"wine/dep/jvm.dll", vm},
                        {"wine/other/jvm.dll", vm},
                        {"wine/zenjvmdep.dll", {"zenJvmHelper"}},
                        {"wine/boxhook.dll", {"ZenBoxHook"}}};
  for (const Case& c : cases) {
    const std::string path = windowsBinDir() + "/" + c.library;
    if (!fs::exists(path)) {
      if (wineRequired()) ADD_FAILURE() << "wine suite cannot run: no " << path;
      continue;
    }
    std::vector<std::string> names = exportedNames(path);
    for (const std::string& name : names)
      EXPECT_EQ(name.find('@'), std::string::npos) << c.library << " exports " << name;
    for (const std::string& name : c.names)
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
          << c.library << " does not export " << name;
  }
}

// Every `what` in `text` made `with`.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The cases above set the registry through the prefix's desktop holder,
// which reads registry text itself (registry_server.h). The same text goes
// in through the holder and through `wine reg import` beside it, in each
// view, and `wine reg query` must list the two alike: every kind of value,
// a value taken out again, a continued line, 8-bit text. A 32-bit holder
// reaches the 64-bit view only by asking for it. A subtree taken out ([-KEY])
// is the holder's alone: Wine's reg import (8.0) takes it out of the 64-bit
// view whatever view it was told.
TEST(WineSuiteRegistry, TheDesktopHolderImportsAsRegImportDoes) {
  ZEN_REQUIRE_WINE();
  WinePrefix& prefix = sharedPrefix();
  ASSERT_TRUE(prefix.registryServed());
  const std::string root = "HKLM\\Software\\ZenRegistryTest";
  // NAME: the key's own name; VIEW: the view's number.
  const std::string text =
      "[HKEY_LOCAL_MACHINE\\Software\\ZenRegistryTest\\NAME]\r\n"
      "@=\"the default\"\r\n"
      "\"Text\"=\"a \\\"quoted\\\" c:\\\\path\"\r\n"
      "\"Empty\"=\"\"\r\n"
      "\"Accent\"=\"caf\xe9\"\r\n"
      "\"Number\"=dword:0000002a\r\n"
      "\"Binary\"=hex:01,02,ff\r\n"
      "\"Expand\"=hex(2):25,50,41,54,48,25,00\r\n"
      "\"Multi\"=hex(7):61,00,62,63,00,00\r\n"
      "\"Qword\"=hex(b):01,00,00,00,\\\r\n"
      "  00,00,00,80\r\n"
      "\"Gone\"=\"x\"\r\n"
      "\"Gone\"=-\r\n"
      "\"View\"=\"VIEW\"\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\ZenRegistryTest\\NAME\\Kept]\r\n";
  const std::string dropped =
      "[HKEY_LOCAL_MACHINE\\Software\\ZenRegistryTest\\Served\\Dropped\\Below]\r\n"
      "\"x\"=\"y\"\r\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\ZenRegistryTest\\Served\\Dropped]\r\n";
  const std::pair<View, std::string> views[] = {{View::k32, "32"}, {View::k64, "64"}};
  for (const auto& [view, number] : views) {
    SCOPED_TRACE("view " + number);
    prefix.deleteKey(root, view);
    auto textOf = [&](const std::string& name) {
      return replaced(replaced(text, "NAME", name), "VIEW", number);
    };
    prefix.importRegistry(textOf("Served") + dropped, view);
    const std::string file = "C:\\zen-registry-reference.reg";
    prefix.write(file, "Windows Registry Editor Version 5.00\r\n\r\n" + textOf("Reference"));
    const test::RunResult imported = prefix.wine({"reg", "import", file, "/reg:" + number});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    auto listing = [&](const std::string& name) {
      const test::RunResult r =
          prefix.wine({"reg", "query", root + "\\" + name, "/s", "/reg:" + number});
      EXPECT_EQ(r.status, 0) << name << ": " << r.out << r.err;
      return replaced(r.out, "\\" + name, "\\NAME");
    };
    const std::string served = listing("Served");
    EXPECT_EQ(served, listing("Reference"));
    EXPECT_NE(served.find("View    REG_SZ    " + number), std::string::npos) << served;
    EXPECT_EQ(served.find("Dropped"), std::string::npos) << served;
    // The holder's own reading of what it wrote.
    EXPECT_EQ(prefix.queryValue(root + "\\Served", "Text", view), "a \"quoted\" c:\\path");
    EXPECT_EQ(prefix.queryValue(root + "\\Served", "Expand", view), "%PATH%");
    EXPECT_TRUE(prefix.hasRegistry(root + "\\Served", "Number", view));
    EXPECT_FALSE(prefix.hasRegistry(root + "\\Served", "Gone", view));
    EXPECT_TRUE(prefix.hasRegistry(root + "\\Served\\Kept", "", view));
    EXPECT_FALSE(prefix.hasRegistry(root + "\\Served\\Dropped", "", view));
  }
  // Each view kept its own.
  for (const auto& [view, number] : views) {
    EXPECT_EQ(prefix.queryValue(root + "\\Served", "View", view), number);
    prefix.deleteKey(root, view);
    EXPECT_FALSE(prefix.hasRegistry(root, "", view));
  }
}

}  // namespace
}  // namespace zen::winetest
