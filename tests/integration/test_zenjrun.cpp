// The real zenjrun with the real JVM, in a prefix of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

const std::string kBox = "Java Virtual Machine Launcher: ";

class Zenjrun : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_ / "prefix";
    app_ = prefix_ + "/drive_c/Tramvolo";
    freshPrefix();
  }

  // An empty prefix with the launcher in its application folder.
  void freshPrefix() {
    fs::remove_all(prefix_);
    tool({"init"});
    test::makeDirs(app_);
    fs::copy_file(test::binDir() + "/zenjrun", app_ + "/zenjrun.exe");
  }
  // The JDK as a private runtime in the application's jre folder, its
  // library in bin\<vmFolder>.
  void privateRuntime(const std::string& vmFolder) {
    test::makeDirs(app_ + "/jre/bin/" + vmFolder);
    fs::create_symlink(std::string(ZEN_JDK_HOME) + "/lib/libjava.so", app_ + "/jre/bin/java.dll");
    fs::create_symlink(std::string(ZEN_JDK_HOME) + "/lib/server/libjvm.so",
                       app_ + "/jre/bin/" + vmFolder + "/jvm.dll");
  }

  void tool(const std::vector<std::string>& args) {
    const RunResult r = test::zenprefix(prefix_, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void registerJdk(const std::string& home = ZEN_JDK_HOME) { tool({"register-jdk", home}); }
  void config(const std::string& lines, const std::string& name = "Zentraker.cfg") {
    test::writeFile(app_ + "/" + name, lines);
  }
  std::string classes() const { return ZEN_JAVA_CLASSES; }
  RunOptions options() const {
    RunOptions o;
    o.workingDirectory = app_;
    o.env["ZENTRAK_PREFIX"] = prefix_;
    return o;
  }
  RunResult launch(const std::vector<std::string>& args, RunOptions o) {
    return test::run(app_ + "/zenjrun.exe", args, o);
  }
  RunResult launch(const std::vector<std::string>& args = {}) { return launch(args, options()); }
  std::string log(const std::string& name = "run.log") { return test::readFile(app_ + "/" + name); }

  TempDir dir_;
  std::string prefix_;
  std::string app_;
};

TEST_F(Zenjrun, RunsTheConfiguredClassWithAllItsArguments) {
  registerJdk();
  config(
      "logfilename=run.log\r\n"
      "mainclass=EchoArgs\r\n"
      "classpath=" +
      classes() +
      "\r\n"
      "vmargs=zen.prop=hello world\r\n"
      "appargs=first  second\r\n");
  const RunResult r = launch({"A", "B"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(r.out,
            "Executing zenjrun.exe.\n"
            "Creating options array.\n"
            "Adding option <-Djava.class.path=.:>\n"
            "Adding option <-noverbose>\n"
            "Reading configuration file Zentraker.cfg...\n"
            "param 'logfilename'='run.log'\n");
  EXPECT_EQ(r.err, "");
  const std::string text = log();
  EXPECT_EQ(text.rfind("Logging Filename = run.log\nparam 'mainclass'='EchoArgs'\n", 0), 0u)
      << text;
  for (const std::string& expected :
       {std::string("5 lines read.\n"), std::string("Application arguments = first second A B \n"),
        std::string("Version major.minor.micro = "),
        std::string("JRE found at C:\\Program Files\\Java\\jre"),
        std::string("JVM found at C:\\Program Files\\Java\\jre"),
        std::string("CallStaticVoidMethod <main> with 4 "
                    "arg(s)\n\n===========================================\n\n"),
        std::string("args=4\n[first]\n[second]\n[A]\n[B]\nzen.prop=hello world\n"),
        std::string("java.class.path=" + classes() + "\n")})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
}

// With ZENTRAK_DEBUG set each line also goes, as a debug line, to the
// standard error the launcher was started with, even after logfilename moved
// its streams into the log; the streams and the log stay as they are.
TEST_F(Zenjrun, CopiesItsLinesToTheDebugOutputWithZentrakDebug) {
  registerJdk();
  config("logfilename=run.log\r\nmainclass=EchoArgs\r\nclasspath=" + classes() + "\r\n");
  const RunResult plain = launch({"A"});
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  const std::string plainLog = log();
  EXPECT_EQ(plain.err, "");

  RunOptions o = options();
  o.env["ZENTRAK_DEBUG"] = "1";
  const RunResult traced = launch({"A"}, o);
  ASSERT_EQ(traced.status, 0) << traced.out << traced.err;
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_EQ(log().find("zenjrun: "), std::string::npos) << log();
  EXPECT_EQ(log().size(), plainLog.size());
  for (const char* expected :
       {"zenjrun: Executing zenjrun.exe.\n", "zenjrun: param 'logfilename'='run.log'\n",
        "zenjrun: JVM found at C:\\Program Files\\Java\\jre"})
    EXPECT_NE(traced.err.find(expected), std::string::npos) << expected << "\n---\n" << traced.err;
}

TEST_F(Zenjrun, PrivateRuntimeBesideTheLauncherNeedsNoRegistry) {
  privateRuntime("client");
  config("mainclass=EchoArgs\nclasspath=" + classes() + "\n");
  const RunResult r = launch({"-f"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("JRE found at C:\\Tramvolo\\jre\n"), std::string::npos);
  EXPECT_NE(r.out.find("JVM found at C:\\Tramvolo\\jre\\bin\\client\\jvm.dll\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("args=1\n[-f]\n"), std::string::npos);
  EXPECT_EQ(r.out.find("registry"), std::string::npos);
}

TEST_F(Zenjrun, FailuresShowOneBoxAndExitWithOne) {
  registerJdk();
  struct Case {
    const char* what;
    std::string cfg;
    const char* message;
    const char* javaSays;
  };
  const Case cases[] = {
      {"main throws", "mainclass=Thrower\nclasspath=" + classes() + "\n",
       "Program returned with exception.", "java.lang.IllegalStateException: thrown on purpose"},
      {"missing class", "mainclass=com.acme.Missing\nclasspath=" + classes() + "\n",
       "Could not find the startup class. Program will exit!", "com/acme/Missing"},
      {"no main", "mainclass=NoMain\nclasspath=" + classes() + "\n",
       "Could not find the startup method. Program will exit!", "java.lang.NoSuchMethodError"},
      {"only comments", "# nothing here\n", "Could not open configuration file. Program will exit!",
       "Error: could not open"},
  };
  for (const Case& c : cases) {
    config(c.cfg);
    if (std::string(c.what) == "only comments") fs::remove(app_ + "/Zentraker.cfg");
    const RunResult r = launch({"A"});
    EXPECT_EQ(r.status, 1) << c.what << r.out << r.err;
    // The box comes first, then the same text on the error stream.
    const size_t box = r.err.find(kBox + c.message + "\n");
    EXPECT_NE(box, std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string(c.message) + "\n", box + kBox.size() + 1), std::string::npos)
        << c.what << "\n"
        << r.err;
    EXPECT_NE(r.err.find(c.javaSays), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find(kBox, box + 1), std::string::npos) << "a second box: " << r.err;
  }
}

// The splash comes up while the runtime starts (the main thread does not wait
// for it: making a window takes a fraction of a virtual machine's start), and
// stays past main's return until the application has ended: here main returns
// at once and leaves a thread that ends 1.5 s later, as a window application
// leaves its event thread. On the stand-in's screenless windows no
// application window appears.
TEST_F(Zenjrun, SplashShownWhileTheRuntimeStartsAndClosedAsTheApplicationEnds) {
  registerJdk();
  test::writeFile(app_ + "/splash.bmp", test::bmpImage(64, 48));
  config("logfilename=run.log\r\nmainclass=LaterThread\r\nclasspath=" + classes() +
         "\r\nsplash=splash.bmp\r\nsplashtimeout=30\r\n");
  const RunResult r = launch({"1500"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(r.err, "");
  const std::string text = log();
  const size_t shown = text.find("Splash splash.bmp shown after ");
  const size_t returned = text.find("main returns\n");
  const size_t done = text.find("thread done\n");
  const size_t closed = text.find("Splash closed after ");
  ASSERT_NE(shown, std::string::npos) << text;
  ASSERT_NE(returned, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  ASSERT_NE(closed, std::string::npos) << text;
  EXPECT_LT(shown, returned) << text;
  EXPECT_LT(done, closed) << "closed before the application ended: " << text;
  const auto lineAt = [&text](size_t at) { return text.substr(at, text.find('\n', at) - at); };
  EXPECT_TRUE(
      std::regex_match(lineAt(shown), std::regex("Splash splash.bmp shown after [0-9]+ ms.")))
      << text;
  EXPECT_TRUE(std::regex_match(lineAt(closed),
                               std::regex("Splash closed after [0-9]+ ms: the application ended.")))
      << text;
  EXPECT_EQ(text.find("Splash", closed + 1), std::string::npos) << "a second splash line: " << text;
}

// zenprefix installs the splash image where the application comes with one
// (the tarball ships both at its top), named as the shipped configuration
// names it; without one, the configuration names none.
TEST_F(Zenjrun, ZenprefixInstallsTheSplashThatComesWithTheApplication) {
  const std::string installed = prefix_ + "/drive_c/Program Files/Sidereon/Tramvolo";
  for (const bool shipped : {true, false}) {
    const std::string from = dir_ / (shipped ? "with" : "without");
    test::makeDirs(from);
    fs::copy_file(std::string(ZEN_BINARY_DIR) + "/java/tramvolo.jar", from + "/tramvolo.jar");
    if (shipped) test::writeFile(from + "/splash.bmp", test::bmpImage(64, 48));
    fs::remove_all(installed);
    tool({"install", test::binDir(), from + "/tramvolo.jar"});
    const std::string config = test::readFile(installed + "/Zentraker.cfg");
    EXPECT_EQ(fs::exists(installed + "/splash.bmp"), shipped);
    if (shipped) {
      EXPECT_EQ(test::readFile(installed + "/splash.bmp"), test::readFile(from + "/splash.bmp"));
    }
    EXPECT_EQ(config.find("\r\nsplash=splash.bmp\r\n") != std::string::npos, shipped) << config;
  }
}

TEST_F(Zenjrun, NoRuntimeAndABrokenLibrary) {
  config("mainclass=EchoArgs\n");
  RunResult r = launch();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find(kBox + "Could not find required Java 2 Runtime Environment. Program will exit!\n"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error: could not find java.dll\n"), std::string::npos);

  // A runtime whose jvm.dll is no library at all.
  const std::string fake = prefix_ + "/drive_c/FakeJava";
  test::writeFile(fake + "/bin/client/jvm.dll", "this is not a library\n");
  test::writeFile(prefix_ + "/system.reg",
                  test::readFile(prefix_ + "/system.reg") +
                      "\n[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment]\n"
                      "\"CurrentVersion\"=\"1.3\"\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment\\1.3]\n"
                      "\"JavaHome\"=\"C:\\\\FakeJava\"\n");
  r = launch();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error loading: C:\\FakeJava\\bin\\client\\jvm.dll\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(kBox + "Could not load the Java virtual machine. Program will exit!\n"),
            std::string::npos);
}

TEST_F(Zenjrun, ASecondCopyIsRefusedWhileOneRuns) {
  registerJdk();
  const std::string ready = dir_ / "ready";
  const std::string release = dir_ / "release";
  config("mainclass=HoldOn\nclasspath=" + classes() + "\nappargs=" + ready + " " + release + "\n");
  const int first =
      test::spawn(app_ + "/zenjrun.exe", {}, options(), dir_ / "first.out", dir_ / "first.err");
  for (int i = 0; i < 600 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(ready)) << test::readFile(dir_ / "first.err");

  // As the starter starts it, by its bare name, and as started by hand.
  RunOptions bare = options();
  bare.argv0 = "zenjrun";
  for (const RunOptions& o : {bare, options()}) {
    const RunResult second = launch({}, o);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, kBox +
                              "Another instance process is already running!\n"
                              "Another instance process is already running!\n");
    EXPECT_EQ(second.out.find("Reading configuration"), std::string::npos);
  }

  test::writeFile(release, "");
  EXPECT_EQ(test::waitFor(first, 60), 0) << test::readFile(dir_ / "first.err");
  EXPECT_NE(test::readFile(dir_ / "first.out").find("released\n"), std::string::npos);
}

// On a shared server each agent works in a session of their own; the
// administrator may let each session run one copy.
TEST_F(Zenjrun, RunningCopiesAreCountedPerSessionOnlyWhereTheAdministratorSaysSo) {
  registerJdk();
  const std::string ready = dir_ / "ready";
  const std::string release = dir_ / "release";
  config("mainclass=HoldOn\nclasspath=" + classes() + "\nappargs=" + ready + " " + release + "\n");
  config("mainclass=EchoArgs\nclasspath=" + classes() + "\n", "echo.cfg");
  const int first =
      test::spawn(app_ + "/zenjrun.exe", {}, options(), dir_ / "first.out", dir_ / "first.err");
  for (int i = 0; i < 600 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(ready)) << test::readFile(dir_ / "first.err");

  struct Case {
    const char* scope;  // RunningCopies as zenprefix sets it; "" for none
    bool ownSession;    // the second copy started in a session of its own
    bool refused;
  };
  const Case cases[] = {
      {"", true, true},
      {"machine", true, true},
      {"session", false, true},
      {"session", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scope) +
                 (c.ownSession ? ", another session" : ", the same session"));
    if (*c.scope != '\0') tool({"running-copies", c.scope});
    RunOptions o = options();
    o.newSession = c.ownSession;
    const RunResult second = launch({"-f", "echo.cfg", "agent"}, o);
    if (c.refused) {
      EXPECT_EQ(second.status, 1);
      EXPECT_EQ(second.err, kBox +
                                "Another instance process is already running!\n"
                                "Another instance process is already running!\n");
    } else {
      EXPECT_EQ(second.status, 0) << second.err;
      EXPECT_NE(second.out.find("Running copies counted in session "), std::string::npos)
          << second.out;
      EXPECT_NE(second.out.find("[agent]"), std::string::npos) << second.out;
    }
  }

  test::writeFile(release, "");
  EXPECT_EQ(test::waitFor(first, 60), 0) << test::readFile(dir_ / "first.err");
}

TEST_F(Zenjrun, ConfigurationNamedOnTheCommandLineAndManyArguments) {
  registerJdk();
  std::string pieces;
  for (int i = 0; i < 300; ++i) pieces += " c" + std::to_string(i);
  config("mainclass=EchoArgs\nclasspath=" + classes() + "\nappargs=" + pieces + "\n", "other.cfg");
  std::vector<std::string> args = {"-f", "other.cfg"};
  for (int i = 0; i < 300; ++i) args.push_back("a" + std::to_string(i));
  const RunResult r = launch(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Configuration Filename = other.cfg\n"), std::string::npos);
  EXPECT_NE(r.out.find("args=600\n[c0]\n"), std::string::npos);
  EXPECT_NE(r.out.find("[c299]\n[a0]\n"), std::string::npos);
  EXPECT_NE(r.out.find("[a299]\njava.class.path"), std::string::npos);
}

TEST_F(Zenjrun, ASecondLogFileTakesOverAndIsEmptiedFirst) {
  registerJdk();
  test::writeFile(app_ + "/two.log", "old content that must go\n");
  config("logfilename=one.log\nmainclass=EchoArgs\nlogfilename=two.log\nclasspath=" + classes() +
         "\nvmargs=zen.prop=x\n");
  const RunResult r = launch();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log("one.log"),
            "Logging Filename = one.log\n"
            "param 'mainclass'='EchoArgs'\n"
            "Main class = EchoArgs\n"
            "param 'logfilename'='two.log'\n");
  const std::string two = log("two.log");
  EXPECT_EQ(two.rfind("Logging Filename = two.log\n", 0), 0u) << two;
  EXPECT_NE(two.find("zen.prop=x\n"), std::string::npos);
}

// A log file name that climbs out of the application folder: ".." stops at
// the drive's root, as on Windows, and the log is written there. The prefix
// sits deep below the test's folder, so that a log that got out would land
// there, where the test sees it.
TEST_F(Zenjrun, LogFileNameNeverLeavesTheDrive) {
  fs::remove_all(prefix_);
  prefix_ = dir_ / "a/b/c/d/e/prefix";
  app_ = prefix_ + "/drive_c/Tramvolo";
  freshPrefix();
  registerJdk();
  config("logfilename=..\\..\\..\\..\\..\\..\\esc.log\r\nmainclass=EchoArgs\r\nclasspath=" +
         classes() + "\r\n");
  std::vector<std::string> files = test::filesBelow(dir_.path());
  const RunResult r = launch({"A"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  files.push_back("a/b/c/d/e/prefix/drive_c/esc.log");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(test::filesBelow(dir_.path()), files) << "written elsewhere";
  const std::string text = test::readFile(prefix_ + "/drive_c/esc.log");
  EXPECT_EQ(text.rfind("Logging Filename = ..\\..\\..\\..\\..\\..\\esc.log\n", 0), 0u) << text;
  EXPECT_NE(text.find("args=1\n[A]\n"), std::string::npos) << text;
}

TEST_F(Zenjrun, ErrorsAndTracesShareTheLogWithoutOverwriting) {
  registerJdk();
  config("logfilename=run.log\nmainclass=Thrower\nclasspath=" + classes() + "\nnot a setting\n");
  const RunResult r = launch();
  EXPECT_EQ(r.status, 1);
  const std::string text = log();
  // Each stream's lines survive the other's.
  for (const char* expected :
       {"Unparseable line in configuration file: 'not a setting' !\n", "readConfig ended.\n",
        "about to throw\n", "thrown on purpose", "Program returned with exception.\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
  EXPECT_EQ(r.err, kBox + "Program returned with exception.\n");
}

// Every path below `root` with its size (-1 for a folder or anything else),
// to see that a run wrote nothing where it should not.
std::map<std::string, long long> listing(const std::string& root) {
  std::map<std::string, long long> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const bool file = entry.is_regular_file() && !entry.is_symlink();
    entries[fs::relative(entry.path(), root).string()] =
        file ? static_cast<long long>(entry.file_size()) : -1;
  }
  return entries;
}

// A configuration file that is a pipe, a device that never ends or a folder
// is one that cannot be opened: message 11, at once, and nothing written.
TEST_F(Zenjrun, ConfigurationThatIsNoRegularFileEndsWithMessage11) {
  registerJdk();
  ASSERT_EQ(mkfifo((app_ + "/pipe.cfg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", app_ + "/zero.cfg");
  test::makeDirs(app_ + "/folder.cfg");
  const auto before = listing(prefix_);
  for (const char* name : {"pipe.cfg", "zero.cfg", "folder.cfg"}) {
    SCOPED_TRACE(name);
    RunOptions o = options();
    o.timeoutSeconds = 30;
    const RunResult r = launch({"-f", name, "A"}, o);
    ASSERT_FALSE(r.timedOut) << "the launcher waited on " << name;
    EXPECT_EQ(r.status, 1);
    const std::string message = "Could not open configuration file. Program will exit!\n";
    EXPECT_EQ(r.err,
              std::string("Error: could not open `.\\") + name + "'\n" + kBox + message + message);
    EXPECT_EQ(listing(prefix_), before) << "something was written";
  }
}

// A log named as the configuration file, directly or through a link, is not
// opened: the configuration stays whole and the application runs.
TEST_F(Zenjrun, LogNamedAsTheConfigurationFileIsNotOpened) {
  registerJdk();
  fs::create_symlink("Zentraker.cfg", app_ + "/link.log");
  for (const char* name : {"Zentraker.cfg", "link.log"}) {
    SCOPED_TRACE(name);
    const std::string content = std::string("logfilename=") + name +
                                "\r\nmainclass=EchoArgs\r\nclasspath=" + classes() + "\r\n";
    config(content);
    const auto before = listing(prefix_);
    RunOptions o = options();
    o.timeoutSeconds = 60;
    const RunResult r = launch({"A"}, o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string("Could not open logfile ") + name + "!\n");
    EXPECT_NE(r.out.find("args=1\n[A]\n"), std::string::npos) << r.out;
    EXPECT_EQ(test::readFile(app_ + "/Zentraker.cfg"), content);
    EXPECT_EQ(listing(prefix_), before) << "something was written";
  }
}

// A log below the agent's own profile folder, named through an environment
// variable: its folders are made and nothing is written beside the programs.
// A variable that is not set gives no log (and no folder named after it),
// and the application runs all the same.
TEST_F(Zenjrun, LogBelowTheAgentsProfileIsTheAgentsOwn) {
  registerJdk();
  test::makeDirs(prefix_ + "/drive_c/users/agent7");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* err;
  };
  const Case cases[] = {
      {"variable set", {{"ZEN_TEST_APPDATA", "C:\\users\\agent7\\AppData\\Local"}}, ""},
      {"variable not set",
       {},
       "Environment variable ZEN_TEST_APPDATA of the log file name is not set\n"
       "Could not open logfile %ZEN_TEST_APPDATA%\\Tramvolo\\zenjrun.log!\n"},
      // Not the root of the drive, which every user shares.
      {"variable empty",
       {{"ZEN_TEST_APPDATA", ""}},
       "Environment variable ZEN_TEST_APPDATA of the log file name is not set\n"
       "Could not open logfile %ZEN_TEST_APPDATA%\\Tramvolo\\zenjrun.log!\n"},
  };
  const std::string log = prefix_ + "/drive_c/users/agent7/AppData/Local/Tramvolo/zenjrun.log";
  config(
      "logfilename=%ZEN_TEST_APPDATA%\\Tramvolo\\zenjrun.log\r\nmainclass=EchoArgs\r\n"
      "classpath=" +
      classes() + "\r\n");
  const auto appBefore = listing(app_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = options();
    o.timeoutSeconds = 60;
    for (const auto& [name, value] : c.env) o.env[name] = value;
    const RunResult r = launch({"A"}, o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    const bool logged = std::string(c.err).empty();
    const std::string where = logged ? test::readFile(log) : r.out;
    EXPECT_NE(where.find("args=1\n[A]\n"), std::string::npos) << where;
    if (logged) {
      const std::string first =
          "Logging Filename = C:\\users\\agent7\\AppData\\Local\\Tramvolo\\zenjrun.log\n";
      EXPECT_EQ(where.rfind(first, 0), 0u) << where;
      fs::remove_all(prefix_ + "/drive_c/users/agent7/AppData");
    }
    EXPECT_EQ(listing(app_), appBefore) << "something was written beside the programs";
    EXPECT_EQ(listing(prefix_ + "/drive_c/users/agent7").size(), 0u);
  }
}

// Whether Temurin, the second runtime the tests run on, is installed.
bool temurinInstalled() {
  const std::string temurin = ZEN_TEMURIN_HOME;
  return !temurin.empty() && fs::exists(temurin + "/lib/server/libjvm.so");
}

TEST_F(Zenjrun, RunsOnTemurinToo) {
  if (!temurinInstalled()) GTEST_SKIP() << "no Temurin installed";
  registerJdk(ZEN_TEMURIN_HOME);
  config("mainclass=EchoArgs\nclasspath=" + classes() + "\n");
  const RunResult r = launch({"x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("args=1\n[x]\n"), std::string::npos);
}

// ---- Runtimes where today's installers leave them ----

// The runtimes the tests run on: the JDK that built the classes and, where it
// is installed, Temurin 25 (whose default charset is UTF-8).
std::vector<std::string> runtimes() {
  std::vector<std::string> homes = {ZEN_JDK_HOME};
  if (temurinInstalled()) homes.push_back(ZEN_TEMURIN_HOME);
  return homes;
}

std::string javaVersion(const std::string& jdk) {
  const std::string release = test::readFile(jdk + "/release");
  const size_t at = release.find("JAVA_VERSION=\"");
  return release.substr(at + 14, release.find('"', at + 14) - at - 14);
}

TEST_F(Zenjrun, FindsTheRuntimesOfTodaysInstallers) {
  const std::string noJreKey =
      "Error opening registry key 'Software\\JavaSoft\\Java Runtime Environment'\n";
  struct Case {
    const char* what;
    const char* layout;    // of zenprefix register-jdk
    const char* javaHome;  // JAVA_HOME, with {V} for the version; "" unset
    const char* traces;    // the new steps' lines, with {V} for the version
    const char* jvm;       // the library loaded
  };
  const Case cases[] = {
      {"JavaSoft JDK", "modern", "",
       "no registry key 'Software\\JavaSoft\\JRE'\n"
       "Using release '{V}' of registry key 'Software\\JavaSoft\\JDK'\n"
       "Found RuntimeLib path in registry: C:\\Program Files\\Java\\jdk-{V}\\bin\\server\\jvm.dll\n"
       "JRE found at C:\\Program Files\\Java\\jdk-{V}\n",
       "C:\\Program Files\\Java\\jdk-{V}\\bin\\server\\jvm.dll"},
      {"JavaSoft JRE", "jre", "",
       "Using release '{V}' of registry key 'Software\\JavaSoft\\JRE'\n"
       "Found RuntimeLib path in registry: C:\\Program "
       "Files\\Java\\jdk-{V}\\bin\\server\\jvm.dll\n",
       "C:\\Program Files\\Java\\jdk-{V}\\bin\\server\\jvm.dll"},
      {"Java Development Kit, its runtime in jre", "kit", "",
       "no registry key 'Software\\JavaSoft\\JDK'\n"
       "Using release '{V}' of registry key 'Software\\JavaSoft\\Java Development Kit'\n"
       "JRE found at C:\\Program Files\\Java\\jdk{V}\\jre\n",
       "C:\\Program Files\\Java\\jdk{V}\\jre\\bin\\server\\jvm.dll"},
      {"Eclipse Adoptium", "adoptium", "",
       "no registry key 'Software\\Eclipse Adoptium\\JRE'\n"
       "Using release '{V}' of registry key 'Software\\Eclipse Adoptium\\JDK'\n"
       "JRE found at C:\\Program Files\\Eclipse Adoptium\\jdk-{V}-hotspot\n",
       "C:\\Program Files\\Eclipse Adoptium\\jdk-{V}-hotspot\\bin\\server\\jvm.dll"},
      {"JAVA_HOME only", "files", "C:\\Program Files\\Java\\jdk-{V}",
       "no registry key 'Software\\Microsoft\\JDK'\n"
       "JAVA_HOME is C:\\Program Files\\Java\\jdk-{V}\n"
       "JRE found at C:\\Program Files\\Java\\jdk-{V}\n",
       "C:\\Program Files\\Java\\jdk-{V}\\bin\\server\\jvm.dll"},
  };
  auto withVersion = [](std::string text, const std::string& version) {
    for (size_t at = text.find("{V}"); at != std::string::npos; at = text.find("{V}", at))
      text.replace(at, 3, version);
    return text;
  };
  for (const std::string& jdk : runtimes()) {
    const std::string version = javaVersion(jdk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " on " + jdk);
      freshPrefix();
      config("mainclass=ArgChars\nclasspath=" + classes() + "\n");
      tool({"register-jdk", "--layout", c.layout, jdk});
      RunOptions o = options();
      o.env["JAVA_HOME"] = withVersion(c.javaHome, version);
      const RunResult r = launch({}, o);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err, noJreKey);
      EXPECT_NE(r.out.find(withVersion(c.traces, version)), std::string::npos)
          << withVersion(c.traces, version) << "\n---\n"
          << r.out;
      EXPECT_NE(r.out.find("JVM found at " + withVersion(c.jvm, version) + "\n"), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("java " + version.substr(0, version.find('.')) + "\n"),
                std::string::npos)
          << r.out;
    }
  }
}

TEST_F(Zenjrun, TheJavaRuntimeEnvironmentKeyDecidesWhereItHasARuntime) {
  // The classic key together with a JDK key: the classic one is used, and its
  // traces are those it always had.
  registerJdk();
  tool({"register-jdk", "--layout", "modern", ZEN_JDK_HOME});
  config("mainclass=EchoArgs\nclasspath=" + classes() + "\n");
  RunOptions o = options();
  o.env["JAVA_HOME"] = "C:\\Program Files\\Java\\jdk-" + javaVersion(ZEN_JDK_HOME);
  const RunResult r = launch({"x"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("JVM found at C:\\Program Files\\Java\\jre"), std::string::npos) << r.out;
  for (const char* absent : {"registry key 'Software\\JavaSoft\\JDK'", "JAVA_HOME", "jdk-"})
    EXPECT_EQ(r.out.find(absent), std::string::npos) << absent << "\n" << r.out;
}

TEST_F(Zenjrun, PrivateRuntimeWithOnlyAServerLibrary) {
  privateRuntime("server");
  config("mainclass=EchoArgs\nclasspath=" + classes() + "\n");
  const RunResult r = launch({"y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("no JVM found at C:\\Tramvolo\\jre\\bin\\jvm.dll\n"
                       "JVM found at C:\\Tramvolo\\jre\\bin\\server\\jvm.dll\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("args=1\n[y]\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(Zenjrun, ArgumentBytesReachMainAsWindows1252OnEveryRuntimeAndLocale) {
  // "Zürich", the euro sign (0x80 in Windows-1252), "é" and "ß", from the
  // configuration file and from the command line.
  const std::string zurich = "Z\xFCrich";
  const std::string expected =
      "arg U+005A U+00FC U+0072 U+0069 U+0063 U+0068\n"
      "arg U+20AC U+00E9 U+00DF\n"
      "arg U+0061 U+00E4\n";
  for (const std::string& jdk : runtimes()) {
    for (const char* locale : {"C", "C.UTF-8"}) {
      SCOPED_TRACE(jdk + " in the locale " + locale);
      freshPrefix();
      tool({"register-jdk", jdk});
      config("mainclass=ArgChars\nclasspath=" + classes() + "\nappargs=" + zurich +
             " \x80\xE9\xDF\n");
      RunOptions o = options();
      o.env["LC_ALL"] = locale;
      const RunResult r = launch({"a\xE4"}, o);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace zen
