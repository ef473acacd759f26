// The application's class data kept between starts: the options a start gets
// in each case, and the archive put in place after a run, with the runtime's
// files and the agent's folder in a prefix of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher/class_data.h"
#include "launcher/launch_config.h"
#include "launcher/runtime_search.h"
#include "platform/os.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using test::CapturedOutput;
using test::ScopedEnv;
using test::TempDir;

const char kRelease17[] =
    "IMPLEMENTOR=\"Debian\"\nJAVA_RUNTIME_VERSION=\"17.0.15+6-Debian-1deb12u1\"\n"
    "JAVA_VERSION=\"17.0.15\"\nOS_ARCH=\"x86_64\"\nOS_NAME=\"Windows\"\n";

// The stand-in's files, with a folder that can be made unwritable (the
// tests run as root, whom no permission stops) and the process id of a
// second start.
class ClassDataOs : public Os {
 public:
  std::string unwritable;  // Windows path of a folder where nothing can be written
  DWORD processId = 4242;

  FILE* OpenStream(const char* path, const char* mode) override {
    if (!unwritable.empty() && std::string(path).rfind(unwritable, 0) == 0 &&
        std::string(mode).find('w') != std::string::npos)
      return nullptr;
    return Os::OpenStream(path, mode);
  }
  BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes) override {
    if (!unwritable.empty() && std::string(path).rfind(unwritable, 0) == 0) return FALSE;
    return Os::CreateDirectoryA(path, attributes);
  }
  DWORD GetCurrentProcessId() override { return processId; }
  // A file that a running copy maps: Windows does not remove it.
  std::string inUse;
  BOOL DeleteFileA(LPCSTR path) override {
    const std::string name = path;
    if (!inUse.empty() && name.size() >= inUse.size() &&
        name.compare(name.size() - inUse.size(), inUse.size(), inUse) == 0)
      return FALSE;
    return Os::DeleteFileA(path);
  }
};

class ClassData : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLaunchSettings();
    c_ = dir_ / "drive_c";
    test::makeDirs(c_ + "/jre/bin/server");
    test::makeDirs(c_ + "/app");
    test::makeDirs(c_ + "/users/agent/AppData/Local");
    test::writeFile(c_ + "/jre/release", kRelease17);
    test::writeFile(c_ + "/jre/bin/server/jvm.dll", "the runtime's library");
    test::writeFile(c_ + "/app/app.jar", "the application's classes");
    runtime_.home = "C:\\jre";
    runtime_.library = "C:\\jre\\bin\\server\\jvm.dll";
  }
  void TearDown() override { resetLaunchSettings(); }

  // The settings of a configuration with classdata=auto, the class path
  // first given as the launcher gives its default.
  void configure(const std::vector<std::string>& more = {}, const std::string& value = "auto") {
    resetLaunchSettings();
    settings().classData = value;
    addOption("-Djava.class.path=.:");
    addOption("-noverbose");
    addOption("-Djava.class.path=" + c_ + "/app/app.jar");
    for (const std::string& option : more) addOption(option);
  }
  ClassDataPlan plan() {
    return planClassData(settings(), runtime_, applicationHome(), "", ClassDataMode::Launch);
  }
  std::string folder() const { return c_ + "/users/agent/AppData/Local/Tramvolo/ClassData"; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (fs::exists(folder()))
      for (const auto& entry : fs::directory_iterator(folder()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> withSuffix(const std::string& suffix) const {
    std::vector<std::string> found;
    for (const std::string& name : files())
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.push_back(name);
    return found;
  }

  // A whole start: the options prepared (and the log line), the runtime
  // writing `archive` where it was asked to, and the archive put in place.
  struct Start {
    std::string log;
    ClassDataPlan plan;
  };
  Start start(const std::string& archive = std::string(4096, 'a')) {
    Start s;
    s.plan = plan();
    {
      CapturedOutput captured;
      prepareClassData(runtime_);
      if (s.plan.kind == ClassDataCase::Make && !archive.empty())
        test::writeFile(hostOf(s.plan.temporary), archive);
      finishClassData();
      s.log = captured.out();
    }
    return s;
  }
  std::string hostOf(const std::string& windowsPath) const {
    std::string host = windowsPath;
    EXPECT_EQ(host.rfind("C:\\", 0), 0u) << host;
    host = c_ + "/" + host.substr(3);
    for (char& ch : host)
      if (ch == '\\') ch = '/';
    return host;
  }

  TempDir dir_;
  std::string c_;
  RuntimeLocation runtime_;
  ScopedEnv prefix_{"ZENTRAK_PREFIX", dir_.path()};
  ScopedEnv local_{"LOCALAPPDATA", "C:\\users\\agent\\AppData\\Local"};
  ScopedEnv toolOptions_{"JAVA_TOOL_OPTIONS", ""};
};

TEST_F(ClassData, FirstStartMakesTheArchiveAtExitAndTheNextMapsIt) {
  configure();
  const Start first = start();
  ASSERT_EQ(first.plan.kind, ClassDataCase::Make);
  EXPECT_EQ(first.plan.reason, "");
  EXPECT_EQ(first.plan.options,
            (std::vector<std::string>{"-Xshare:auto", "-Xlog:cds*=off",
                                      "-XX:ArchiveClassesAtExit=" + hostOf(first.plan.temporary)}));
  EXPECT_NE(first.log.find("Class data: made at exit into "
                           "C:\\users\\agent\\AppData\\Local\\Tramvolo\\ClassData\n"),
            std::string::npos)
      << first.log;
  EXPECT_NE(first.log.find("put in place"), std::string::npos) << first.log;
  // The runtime's exit hook is handed over with the options.
  const OptionList& options = settings().vmOptions;
  EXPECT_STREQ(options.optionText(options.count() - 1), "exit");
  ASSERT_EQ(withSuffix(".jsa").size(), 1u);
  EXPECT_EQ(withSuffix(".tmp").size(), 0u);

  configure();
  const Start second = start();
  ASSERT_EQ(second.plan.kind, ClassDataCase::Map) << second.plan.reason;
  EXPECT_EQ(second.plan.options, (std::vector<std::string>{"-Xshare:auto", "-Xlog:cds*=off",
                                                           "-XX:SharedArchiveFile=" + folder() +
                                                               "/" + withSuffix(".jsa")[0]}));
  EXPECT_NE(second.log.find("Class data: mapped C:\\users\\agent\\AppData\\Local\\Tramvolo\\"
                            "ClassData\\" +
                            withSuffix(".jsa")[0] + "\n"),
            std::string::npos)
      << second.log;
  EXPECT_STRNE(settings().vmOptions.optionText(settings().vmOptions.count() - 1), "exit");
  // A system property is not what the archive is made of.
  configure({"-Dtramvolo.agency=ABC"});
  EXPECT_EQ(plan().kind, ClassDataCase::Map);
}

// Any change in what the archive belongs to makes a new one on the next
// start, and the old one goes once the new one is in place.
TEST_F(ClassData, StaleArchiveIsRenewedAndTheOldOneRemoved) {
  struct Case {
    const char* what;
    std::function<void(const std::string& drive)> change;
    std::vector<std::string> options;
    const char* reason;
  };
  const Case cases[] = {
      {"runtime build",
       [](const std::string& c) {
         std::string release = kRelease17;
         release.replace(release.find("15+6"), 4, "16+8");
         test::writeFile(c + "/jre/release", release);
       },
       {},
       "the runtime build changed"},
      {"runtime library",
       [](const std::string& c) {
         test::writeFile(c + "/jre/bin/server/jvm.dll", "patched library");
       },
       {},
       "the runtime build changed"},
      {"class path entry",
       [](const std::string& c) {
         test::writeFile(c + "/app/app.jar", "a new release of the classes");
       },
       {},
       "the class path changed"},
      {"class path",
       [](const std::string&) {},
       {"-Djava.class.path=/z/other.jar"},
       "the class path changed"},
      {"options", [](const std::string&) {}, {"-Xmx512m"}, "the options changed"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder());
    test::writeFile(c_ + "/jre/release", kRelease17);
    test::writeFile(c_ + "/jre/bin/server/jvm.dll", "the runtime's library");
    test::writeFile(c_ + "/app/app.jar", "the application's classes");
    configure();
    ASSERT_EQ(start().plan.kind, ClassDataCase::Make) << c.what;
    const std::vector<std::string> old = withSuffix(".jsa");
    ASSERT_EQ(old.size(), 1u) << c.what;

    c.change(c_);
    configure(c.options);
    const Start renewed = start(std::string(8192, 'b'));
    ASSERT_EQ(renewed.plan.kind, ClassDataCase::Make) << c.what;
    EXPECT_EQ(renewed.plan.reason, c.reason) << c.what;
    EXPECT_NE(renewed.log.find(std::string("Class data: renewed because ") + c.reason),
              std::string::npos)
        << c.what << "\n"
        << renewed.log;
    const std::vector<std::string> now = withSuffix(".jsa");
    ASSERT_EQ(now.size(), 1u) << c.what;
    EXPECT_NE(now[0], old[0]) << c.what;
    configure(c.options);
    EXPECT_EQ(plan().kind, ClassDataCase::Map) << c.what;
  }
}

// A cut, a hole or a damaged byte would crash the runtime that maps the
// archive: such an archive is never mapped, and the start makes a new one.
TEST_F(ClassData, DamagedOrMissingArchiveIsNeverMappedAndIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::string& archive)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"truncated", [](const std::string& a) { fs::resize_file(a, 1000); }, "its size is 1000"},
      {"byte changed",
       [](const std::string& a) {
         std::fstream f(a, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(2000);
         f.put('X');
       },
       "its checksum does not match"},
      {"gone", [](const std::string& a) { fs::remove(a); }, "is missing"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder());
    configure();
    start();
    const std::vector<std::string> made = withSuffix(".jsa");
    ASSERT_EQ(made.size(), 1u);
    c.damage(folder() + "/" + made[0]);

    configure();
    const Start next = start();
    ASSERT_EQ(next.plan.kind, ClassDataCase::Make) << c.what;
    EXPECT_NE(next.plan.reason.find(c.reason), std::string::npos)
        << c.what << ": " << next.plan.reason;
    for (const std::string& option : next.plan.options)
      EXPECT_EQ(option.find("SharedArchiveFile"), std::string::npos) << c.what;
    configure();
    EXPECT_EQ(plan().kind, ClassDataCase::Map) << c.what;
    EXPECT_EQ(withSuffix(".jsa").size(), 1u) << c.what;
  }
}

// Where the runtime, the class path or the folder cannot have an archive,
// the start gets no option of it and the log says why.
TEST_F(ClassData, NotUsedWhereItCannotBe) {
  struct Case {
    const char* what;
    std::string release;
    std::vector<std::string> options;
    const char* reason;
    std::string library = "the runtime's library";
  };
  const Case cases[] = {
      {"Java 11", "JAVA_VERSION=\"11.0.22\"\nOS_ARCH=\"amd64\"\n", {}, "Java 11.0.22"},
      {"Java 8", "JAVA_VERSION=\"1.8.0_392\"\nOS_ARCH=\"amd64\"\n", {}, "Java 1.8.0_392"},
      {"32-bit", "JAVA_VERSION=\"17.0.2\"\nOS_ARCH=\"x86\"\n", {}, "32-bit"},
      // A 32-bit jvm.dll, whatever its release file says.
      {"32-bit library", kRelease17, {}, "32-bit", test::peImage(0x014c)},
      {"not HotSpot",
       "JAVA_VERSION=\"17.0.2\"\nOS_ARCH=\"x86_64\"\nJVM_VARIANT=\"Openj9\"\n",
       {},
       "Openj9, not HotSpot"},
      {"no release file", "", {}, "no release file C:\\jre\\release"},
      {"own sharing option", kRelease17, {"-Xshare:off"}, "own option -Xshare:off"},
      {"own archive", kRelease17, {"-XX:SharedArchiveFile=x.jsa"}, "own option"},
      {"folder in the class path",
       kRelease17,
       {"-Djava.class.path=" + std::string("/tmp")},
       "the class path holds the folder /tmp"},
  };
  for (const Case& c : cases) {
    test::writeFile(c_ + "/jre/bin/server/jvm.dll", c.library);
    if (c.release.empty())
      fs::remove(c_ + "/jre/release");
    else
      test::writeFile(c_ + "/jre/release", c.release);
    configure(c.options);
    const Start s = start();
    EXPECT_EQ(s.plan.kind, ClassDataCase::NotUsed) << c.what;
    EXPECT_NE(s.plan.reason.find(c.reason), std::string::npos) << c.what << ": " << s.plan.reason;
    EXPECT_NE(s.log.find("Class data: not used: "), std::string::npos) << c.what;
    EXPECT_TRUE(s.plan.options.empty()) << c.what;
    EXPECT_EQ(s.log.find("Adding option <-X"), std::string::npos) << c.what << "\n" << s.log;
  }
  EXPECT_TRUE(files().empty());

  // Nor beside an environment that decides about class data itself.
  test::writeFile(c_ + "/jre/release", kRelease17);
  ScopedEnv tool("JAVA_TOOL_OPTIONS", "-Xmx1g -Xshare:off");
  configure();
  const ClassDataPlan own = plan();
  EXPECT_EQ(own.kind, ClassDataCase::NotUsed);
  EXPECT_EQ(own.reason, "JAVA_TOOL_OPTIONS has its own option -Xshare:");
}

TEST_F(ClassData, OffOrAbsentChangesNothing) {
  for (const char* value : {"", "off", "OFF"}) {
    configure({}, value);
    const int before = settings().vmOptions.count();
    const Start s = start();
    EXPECT_EQ(s.plan.kind, ClassDataCase::Off) << value;
    EXPECT_EQ(s.log, "") << value;
    EXPECT_EQ(settings().vmOptions.count(), before) << value;
  }
  configure({}, "yes");
  EXPECT_EQ(plan().kind, ClassDataCase::NotUsed);
  EXPECT_TRUE(files().empty());
}

TEST_F(ClassData, UnwritableOrUnknownFolderIsNotUsed) {
  ClassDataOs boundary;
  boundary.unwritable = "C:\\users\\agent\\AppData\\Local\\Tramvolo";
  OsOverride use(boundary);
  configure();
  const Start s = start();
  EXPECT_EQ(s.plan.kind, ClassDataCase::NotUsed);
  EXPECT_NE(s.plan.reason.find("cannot be"), std::string::npos) << s.plan.reason;
  EXPECT_TRUE(s.plan.options.empty());

  // A folder that is there but takes no file.
  boundary.unwritable.clear();
  test::makeDirs(folder());
  boundary.unwritable = "C:\\users\\agent\\AppData\\Local\\Tramvolo\\ClassData";
  configure();
  const Start full = start();
  EXPECT_EQ(full.plan.kind, ClassDataCase::NotUsed);
  EXPECT_NE(full.plan.reason.find("cannot be written"), std::string::npos) << full.plan.reason;

  ScopedEnv noLocal("LOCALAPPDATA", "");
  configure();
  EXPECT_EQ(plan().reason, "LOCALAPPDATA is not set");
}

// Two starts that both make an archive (a second session, a start after a
// crash): each writes a file of its own, and what is left is one whole
// archive that the record names.
TEST_F(ClassData, TwoMakersLeaveOneWholeArchive) {
  ClassDataOs boundary;
  OsOverride use(boundary);
  configure();
  boundary.processId = 100;
  const ClassDataPlan first = plan();
  boundary.processId = 200;
  const ClassDataPlan second = plan();
  ASSERT_EQ(first.kind, ClassDataCase::Make);
  ASSERT_EQ(second.kind, ClassDataCase::Make);
  EXPECT_NE(first.temporary, second.temporary);
  test::writeFile(hostOf(first.temporary), std::string(5000, 'x'));
  test::writeFile(hostOf(second.temporary), std::string(6000, 'y'));
  {
    CapturedOutput quiet;
    detail::putArchiveInPlace(first);
    detail::putArchiveInPlace(second);
  }
  configure();
  const ClassDataPlan after = plan();
  ASSERT_EQ(after.kind, ClassDataCase::Map) << after.reason;
  EXPECT_EQ(fs::file_size(hostOf(after.archive)), 6000u);
  EXPECT_EQ(withSuffix(".jsa").size(), 1u);
  EXPECT_EQ(withSuffix(".tmp").size(), 0u);
  EXPECT_EQ(withSuffix(".kt").size(), 0u);
}

// An old archive that a running copy still maps when the new one is put in
// place stays, and goes at a later start.
TEST_F(ClassData, ArchiveInUseIsRemovedByALaterStart) {
  ClassDataOs boundary;
  OsOverride use(boundary);
  configure();
  start();
  ASSERT_EQ(withSuffix(".jsa").size(), 1u);
  const std::string old = withSuffix(".jsa")[0];
  boundary.inUse = old;
  configure({"-Xmx256m"});
  ASSERT_EQ(start(std::string(9000, 'n')).plan.kind, ClassDataCase::Make);
  EXPECT_EQ(withSuffix(".jsa").size(), 2u);
  boundary.inUse.clear();
  configure({"-Xmx256m"});
  ASSERT_EQ(start().plan.kind, ClassDataCase::Map);
  ASSERT_EQ(withSuffix(".jsa").size(), 1u);
  EXPECT_NE(withSuffix(".jsa")[0], old);
}

TEST_F(ClassData, RunWithoutArchiveLeavesNothing) {
  configure();
  const Start s = start("");
  EXPECT_EQ(s.plan.kind, ClassDataCase::Make);
  EXPECT_NE(s.log.find("Class data: the runtime made no archive"), std::string::npos) << s.log;
  EXPECT_TRUE(withSuffix(".tmp").empty());
  EXPECT_TRUE(withSuffix(".key").empty());
  configure();
  EXPECT_EQ(plan().kind, ClassDataCase::Make);
}

// The runtime's program as the launcher starts it after a run that listed
// its classes: what it was handed, and what it leaves in the file it was
// asked to write.
class DumpingOs : public ClassDataOs {
 public:
  std::string application;
  std::string commandLine;
  DWORD flags = 0;
  bool starts = true;
  DWORD waited = WAIT_OBJECT_0;
  std::string writes;       // what the program writes into its archive file
  std::string archiveFile;  // host path the program writes

  BOOL CreateProcessA(LPCSTR app, LPSTR command, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                      DWORD creationFlags, LPVOID, LPCSTR, LPSTARTUPINFOA,
                      LPPROCESS_INFORMATION info) override {
    application = app;
    commandLine = command;
    flags = creationFlags;
    if (!starts) return FALSE;
    if (!archiveFile.empty()) test::writeFile(archiveFile, writes);
    info->hProcess = info->hThread = reinterpret_cast<HANDLE>(this);
    return TRUE;
  }
  DWORD WaitForSingleObject(HANDLE, DWORD) override { return waited; }
  BOOL CloseHandle(HANDLE) override { return TRUE; }
};

// Where the runtime has its own program, a start with no archive has the
// runtime list the classes it loads, and the program writes their archive
// after the run, with the options that decide what it holds and the class
// path; nothing is put in place unless it wrote one whole.
TEST_F(ClassData, ARuntimeWithItsProgramListsTheClassesAndItsProgramWritesTheArchive) {
  test::writeFile(c_ + "/jre/bin/java.exe", "the runtime's program");
  const std::string whole = std::string("\xa2\xab\x0b\xf0", 4) + std::string(8000, 's');
  struct Case {
    const char* what;
    bool listed;
    bool starts;
    DWORD waited;
    std::string writes;
    const char* says;  // on the log; "" when it is put in place
  };
  const Case cases[] = {
      {"written whole", true, true, WAIT_OBJECT_0, whole, ""},
      {"no classes listed", false, true, WAIT_OBJECT_0, whole, "the runtime listed no classes"},
      {"cannot be started", true, false, WAIT_OBJECT_0, whole, "cannot be started"},
      {"not ended in time", true, true, WAIT_TIMEOUT, whole, "did not end within 120 s"},
      {"stopped halfway", true, true, WAIT_OBJECT_0, std::string(8000, '\0'), "made no archive"},
      {"wrote nothing", true, true, WAIT_OBJECT_0, "", "made no archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    DumpingOs boundary;
    OsOverride use(boundary);
    configure({"-Xmx256m", "-Xlog:gc", "-XX:+UseSerialGC", "--add-modules=java.sql"});
    const ClassDataPlan made = plan();
    ASSERT_EQ(made.kind, ClassDataCase::Make);
    EXPECT_EQ(made.options,
              (std::vector<std::string>{"-Xshare:auto", "-Xlog:cds*=off",
                                        "-XX:DumpLoadedClassList=" + hostOf(made.classList)}));
    boundary.starts = c.starts;
    boundary.waited = c.waited;
    boundary.writes = c.writes;
    boundary.archiveFile = hostOf(made.temporary);
    if (c.listed) test::writeFile(hostOf(made.classList), "java/lang/Object id: 0\n");
    const Start s = start("");
    EXPECT_FALSE(fs::exists(hostOf(made.classList)));
    EXPECT_TRUE(withSuffix(".tmp").empty());
    EXPECT_TRUE(withSuffix(".classes").empty());
    configure({"-Xmx256m", "-Xlog:gc", "-XX:+UseSerialGC", "--add-modules=java.sql"});
    if (*c.says == '\0') {
      EXPECT_NE(s.log.find("put in place"), std::string::npos) << s.log;
      ASSERT_EQ(plan().kind, ClassDataCase::Map);
      EXPECT_EQ(test::readFile(hostOf(plan().archive)), whole);
    } else {
      EXPECT_NE(s.log.find(c.says), std::string::npos) << s.log;
      EXPECT_TRUE(withSuffix(".jsa").empty());
      EXPECT_EQ(plan().kind, ClassDataCase::Make);
    }
    if (!c.listed) continue;
    EXPECT_EQ(boundary.application, "C:\\jre\\bin\\java.exe");
    EXPECT_EQ(boundary.flags, static_cast<DWORD>(CREATE_NO_WINDOW));
    EXPECT_EQ(boundary.commandLine,
              "C:\\jre\\bin\\java.exe -Xshare:dump -Xlog:disable -XX:SharedClassListFile=" +
                  hostOf(made.classList) + " -XX:SharedArchiveFile=" + hostOf(made.temporary) +
                  " -Xmx256m -XX:+UseSerialGC --add-modules=java.sql -Djava.class.path=" + c_ +
                  "/app/app.jar");
  }
}

TEST(ClassDataParts, CommandLineArgumentsAreQuotedAsTheyAreSplitBack) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  for (const Case& c : {Case{"-Xshare:dump", "-Xshare:dump"}, Case{"", "\"\""},
                        Case{"C:\\Program Files\\Java", "\"C:\\Program Files\\Java\""},
                        Case{"a\\\"b", "\"a\\\\\\\"b\""},
                        Case{"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
                        Case{"back\\slash", "back\\slash"}})
    EXPECT_EQ(detail::quoteArgument(c.argument), c.quoted) << c.argument;
}

TEST(ClassDataParts, ReleaseFileAndVersions) {
  EXPECT_EQ(detail::releaseValue(kRelease17, "JAVA_VERSION"), "17.0.15");
  EXPECT_EQ(detail::releaseValue("JAVA_VERSION=\"21\"\r\n", "JAVA_VERSION"), "21");
  EXPECT_EQ(detail::releaseValue("JAVA_VERSION_DATE=\"x\"\n", "JAVA_VERSION"), "");
  struct Case {
    const char* version;
    int feature;
  };
  for (const Case& c : {Case{"17.0.15", 17}, Case{"1.8.0_392", 8}, Case{"13", 13},
                        Case{"21-ea", 21}, Case{"", 0}, Case{"abc", 0}, Case{"1", 1}})
    EXPECT_EQ(detail::javaFeatureRelease(c.version), c.feature) << c.version;
}

}  // namespace
}  // namespace zen
