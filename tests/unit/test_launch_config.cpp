// The configuration file: skip rules, the line parser, its keys and the
// option list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/launch_config.h"
#include "launcher/launch_config_detail.h"
#include "launcher/output.h"
#include "platform/os.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using detail::kMaxConfigBytes;
using detail::kMaxConfigLineChars;
using detail::WideString;
using test::CapturedOutput;
using test::TempDir;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLaunchSettings();
    createArgumentTable();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previous_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(previous_.c_str()), 0);
    resetLaunchSettings();
  }

  struct Read {
    int lines;
    std::string out;
    std::string err;
  };
  Read read(const std::string& content) {
    test::writeFile(dir_ / "Zentraker.cfg", content);
    CapturedOutput captured;
    const int lines = readConfig(".\\");
    return {lines, captured.out(), captured.err()};
  }
  std::vector<std::string> options() {
    std::vector<std::string> texts;
    OptionList& list = settings().vmOptions;
    for (int i = 0; i < list.count(); ++i) {
      texts.push_back(list.data()[i].optionString);
      EXPECT_EQ(list.data()[i].extraInfo, nullptr);
    }
    return texts;
  }

  TempDir dir_;
  std::string previous_;
};

TEST_F(ConfigFile, KeysSetTheirFieldsAndTraceInOrder) {
  const Read r = read(
      "mainclass = com.acme.Main \n"
      "requiredVM=1.6\n"
      "vmargs=name=value\n"
      "vmargsnative=-Xmx64m\n"
      "classpath=a.jar\n"
      "appargs=one   two  three\n");
  EXPECT_EQ(r.lines, 6);
  EXPECT_EQ(settings().mainClass, "com.acme.Main");
  EXPECT_EQ(settings().requiredRelease, "1.6");
  EXPECT_EQ(options(),
            (std::vector<std::string>{"-Dname=value", "-Xmx64m", "-Djava.class.path=a.jar"}));
  EXPECT_EQ(*settings().appArgs, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r.out,
            "Reading configuration file Zentraker.cfg...\n"
            "param 'mainclass'='com.acme.Main'\n"
            "Main class = com.acme.Main\n"
            "param 'requiredVM'='1.6'\n"
            "JRE release = 1.6\n"
            "param 'vmargs'='name=value'\n"
            "VM option = name=value\n"
            "Creating options array.\n"
            "Adding option <-Dname=value>\n"
            "param 'vmargsnative'='-Xmx64m'\n"
            "VM option native = -Xmx64m\n"
            "Adding option <-Xmx64m>\n"
            "param 'classpath'='a.jar'\n"
            "Classpath = a.jar\n"
            "Adding option <-Djava.class.path=a.jar>\n"
            "param 'appargs'='one   two  three'\n"
            "readConfig ended.\n");
  EXPECT_EQ(r.err, "");
}

struct LineCase {
  const char* name;
  const char* content;
  int lines;
  const char* mainClass;
  const char* err;
};

// A failing case shows its name and its file's bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(std::string(c.content));
}

class ConfigLines : public ConfigFile, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConfigLines, SkipCountAndParse) {
  const LineCase& c = GetParam();
  const Read r = read(c.content);
  EXPECT_EQ(r.lines, c.lines);
  EXPECT_EQ(settings().mainClass, c.mainClass);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLines,
    ::testing::Values(
        LineCase{"TabBeforeEqualsIsAnotherKey", "mainclass\t=X\n", 1, "TestClass", ""},
        LineCase{"KeysAreCaseSensitive", "MainClass=X\n", 1, "TestClass", ""},
        LineCase{"CommentsOnlyReadNothing", "# one\n#two=2\n", 0, "TestClass", ""},
        LineCase{"BlanksBeforeHashAreNoComment", "   # x\n", 1, "TestClass",
                 "Unparseable line in configuration file: '   # x' !\n"},
        LineCase{"EmptyKeyCountsSilently", "=value\n  =x\n", 2, "TestClass", ""},
        LineCase{"LastLineWithoutLineEnd", "a=1\nmainclass=Last", 2, "Last", ""},
        LineCase{"SingleCharacterLastLineIsSkipped", "mainclass=A\nx", 1, "A", ""},
        LineCase{"SingleCharacterLineWithItsLineEndCounts", "x\n", 1, "TestClass",
                 "Unparseable line in configuration file: 'x' !\n"},
        LineCase{"EmptyLinesAndCrLfLineEnds", "\n\r\nmainclass=A\r\n\r\n", 1, "A", ""},
        LineCase{"CarriageReturnAloneBeforeItsLineEndIsAnEmptyLine", "mainclass=A\r\n\r\r\n", 2,
                 "A", "Unparseable line in configuration file: '' !\n"},
        LineCase{"LastValueWins", "mainclass=A\nmainclass=B\n", 2, "B", ""},
        LineCase{"ValueKeepsFurtherEquals", "mainclass==a=b\n", 1, "=a=b", ""},
        LineCase{"EmptyFile", "", 0, "TestClass", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, EmptyValuesOfAddingKeys) {
  read("vmargsnative=\nvmargs=\nclasspath=\nappargs=   \n");
  EXPECT_EQ(options(), (std::vector<std::string>{"-D", "-Djava.class.path="}));
  EXPECT_TRUE(settings().appArgs->empty());
}

TEST_F(ConfigFile, AppArgsSplitAtSpacesOnlyAndAccumulate) {
  read("appargs=a\tb  c\nappargs= d\n");
  EXPECT_EQ(*settings().appArgs, (std::vector<std::string>{"a\tb", "c", "d"}));
}

TEST_F(ConfigFile, ClassPathsFollowTheBuiltInOptionsInFileOrder) {
  addOption("-Djava.class.path=.;");
  addOption("-noverbose");
  read("classpath=first.jar\nclasspath=second.jar\n");
  EXPECT_EQ(options(), (std::vector<std::string>{"-Djava.class.path=.;", "-noverbose",
                                                 "-Djava.class.path=first.jar",
                                                 "-Djava.class.path=second.jar"}));
}

TEST_F(ConfigFile, OptionArrayDoublesAndKeepsItsTexts) {
  CapturedOutput captured;
  for (int i = 0; i < 9; ++i) addOption("-Dk" + std::to_string(i));
  EXPECT_EQ(settings().vmOptions.capacity(), 16);
  EXPECT_EQ(options().back(), "-Dk8");
  EXPECT_EQ(options().front(), "-Dk0");
  const std::string out = captured.out();
  EXPECT_EQ(out.find("Creating options array.\n"), 0u);
  EXPECT_EQ(out.find("Creating options array.\n", 1), std::string::npos);
}

TEST_F(ConfigFile, LongLinesAreReadWhole) {
  // A class path far beyond any line buffer reaches the machine uncut.
  std::string path;
  while (path.size() < 25000) path += "lib/component-" + std::to_string(path.size()) + ".jar:";
  const Read r = read("classpath=" + path + "\nmainclass=After\n");
  EXPECT_EQ(r.lines, 2);
  EXPECT_EQ(options(), (std::vector<std::string>{"-Djava.class.path=" + path}));
  EXPECT_EQ(settings().mainClass, "After");
  EXPECT_EQ(r.err, "");
}

// A file or a line past its limit is refused whole, before any of its lines
// takes effect: the log line at its top makes no log, and no option is added.
// Just within both limits, the file is read.
TEST_F(ConfigFile, FileOrLinePastItsLimitIsRefusedBeforeAnyLineActs) {
  const std::string head = "logfilename=early.log\nvmargs=a=b\n";
  auto filler = [](size_t size) {
    std::string text;
    while (text.size() + 9 <= size) text += "#comment\n";
    return text + std::string(size - text.size(), '#');
  };
  struct Case {
    const char* name;
    std::string content;
    int lines;
    const char* error;
  };
  const std::string longest = "classpath=" + std::string(kMaxConfigLineChars - 10, 'x');
  const Case cases[] = {
      {"a file past the size limit", head + filler(kMaxConfigBytes + 64), 0,
       "is larger than 4194304 bytes\n"},
      {"a line past the line limit", head + longest + "y\n", 0,
       "is longer than 1048576 characters\n"},
      {"the longest line", "vmargs=a=b\n" + longest + "\n", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLaunchSettings();
    createArgumentTable();
    const Read r = read(c.content);
    EXPECT_EQ(r.lines, c.lines);
    if (c.error == nullptr) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(options().size(), 2u);
      continue;
    }
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "Reading configuration file Zentraker.cfg...\n");
    EXPECT_EQ(options(), std::vector<std::string>{});
    EXPECT_EQ(settings().logFileName, "");
    EXPECT_EQ(access((dir_ / "early.log").c_str(), F_OK), -1) << "a log was made";
  }
}

// A log that is the configuration file, under any of its names, is a log
// that cannot be opened: the file keeps every byte and the lines after the
// log line still act.
TEST_F(ConfigFile, LogFileThatIsTheConfigurationFileIsNotOpened) {
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("Zentraker.cfg", (dir_ / "link.log").c_str()), 0);
  const char* names[] = {"Zentraker.cfg", ".\\Zentraker.cfg", "sub\\..\\Zentraker.cfg", "link.log"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    resetLaunchSettings();
    createArgumentTable();
    const std::string content = std::string("logfilename=") + name + "\r\nmainclass=After\r\n";
    const Read r = read(content);
    EXPECT_EQ(r.lines, 2);
    EXPECT_EQ(settings().mainClass, "After");
    EXPECT_EQ(r.err, std::string("Could not open logfile ") + name + "!\n");
    EXPECT_EQ(test::readFile(dir_ / "Zentraker.cfg"), content);
  }
}

TEST_F(ConfigFile, MissingFileReadsNothing) {
  settings().configFileName = "absent.cfg";
  CapturedOutput captured;
  EXPECT_EQ(readConfig(".\\"), 0);
  EXPECT_EQ(captured.out(), "Reading configuration file absent.cfg...\n");
  EXPECT_EQ(captured.err(), "Error: could not open `.\\absent.cfg'\n");
}

TEST_F(ConfigFile, OverlongPathIsRefusedNotCut) {
  settings().configFileName = std::string(258, 'c');
  CapturedOutput captured;
  EXPECT_EQ(readConfig(".\\"), 0);
  EXPECT_NE(captured.err().find("longer than 259 characters"), std::string::npos);
}

TEST_F(ConfigFile, LogFileThatCannotBeCreatedLeavesTheStreams) {
  const Read r = read("logfilename=no/such/folder/x.log\nmainclass=A\n");
  EXPECT_EQ(r.lines, 2);
  EXPECT_EQ(settings().logFileName, "no/such/folder/x.log");
  EXPECT_EQ(r.err, "Could not open logfile no/such/folder/x.log!\n");
  EXPECT_NE(r.out.find("Logging Filename = no/such/folder/x.log\nparam 'mainclass'='A'\n"),
            std::string::npos);
}

// The environment as Windows gives it to a user whose name lies outside the
// ANSI code page: the ANSI expansion gives the best-fit look-alike of a value
// (an L with stroke as a plain L), the wide one the value itself. The
// process's own streams stay where they are: a log that would take them is
// only recorded.
class BestFitAnsiEnvironment : public Os {
 public:
  DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) override {
    char full[1024];
    if (Os::ExpandEnvironmentStringsA(source, full, sizeof full) > sizeof full) return 0;
    std::string ansi = full;
    for (size_t at; (at = ansi.find("\xc5\x81")) != std::string::npos;) ansi.replace(at, 2, "L");
    if (destination != nullptr && ansi.size() < size)
      std::memcpy(destination, ansi.c_str(), ansi.size() + 1);
    return static_cast<DWORD>(ansi.size() + 1);
  }
  FILE* ReopenStreamW(LPCWSTR path, const char*, FILE*) override {
    reopened.push_back(path);
    return nullptr;
  }
  std::vector<WideString> reopened;
};

// The log is opened, and its folders made, by its wide name: below a profile
// whose user name lies outside the ANSI code page it is that very folder,
// never the one of the look-alike name (another agent's). The configured
// name is the configuration's text in the ANSI code page (the stand-in's is
// Windows-1252, its wide names the host's in UTF-8). The log's lines show the
// name in the ANSI code page, a character it cannot hold as '?'.
TEST_F(ConfigFile, LogIsOpenedByItsWideName) {
  test::ScopedEnv prefix("ZENTRAK_PREFIX", dir_.path());
  test::makeDirs(dir_ / "drive_c/users");
  BestFitAnsiEnvironment windows;
  OsOverride use(windows);
  struct Case {
    const char* what;
    const char* localAppData;  // as the host's environment holds it, UTF-8
    const char* value;         // the configured name, Windows-1252
    const char* file;          // below C:\users on the host
    const char16_t* opened;
    const char* shown;
  };
  const Case cases[] = {
      {"a profile outside the ANSI code page", "C:\\users\\\xc5\x81ukasz\\AppData\\Local",
       "%ZEN_TEST_LOCALAPPDATA%\\Tramvolo\\zenjrun.log",
       "\xc5\x81ukasz/AppData/Local/Tramvolo/zenjrun.log",
       u"C:\\users\\\u0141ukasz\\AppData\\Local\\Tramvolo\\zenjrun.log",
       "C:\\users\\?ukasz\\AppData\\Local\\Tramvolo\\zenjrun.log"},
      {"and a configured folder in Windows-1252", "C:\\users\\\xc5\x81ukasz",
       "%ZEN_TEST_LOCALAPPDATA%\\Caf\xe9\\zenjrun.log", "\xc5\x81ukasz/Caf\xc3\xa9/zenjrun.log",
       u"C:\\users\\\u0141ukasz\\Caf\u00e9\\zenjrun.log",
       "C:\\users\\?ukasz\\Caf\xe9\\zenjrun.log"},
      {"an ASCII profile", "C:\\users\\agent7\\AppData\\Local",
       "%ZEN_TEST_LOCALAPPDATA%\\Tramvolo\\zenjrun.log",
       "agent7/AppData/Local/Tramvolo/zenjrun.log",
       u"C:\\users\\agent7\\AppData\\Local\\Tramvolo\\zenjrun.log",
       "C:\\users\\agent7\\AppData\\Local\\Tramvolo\\zenjrun.log"},
      {"a name without references, in Windows-1252", "", "C:\\users\\M\xfcller.log",
       "M\xc3\xbcller.log", u"C:\\users\\M\u00fcller.log", "C:\\users\\M\xfcller.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetLaunchSettings();
    createArgumentTable();
    windows.reopened.clear();
    test::ScopedEnv localAppData("ZEN_TEST_LOCALAPPDATA", c.localAppData);
    const Read r = read(std::string("logfilename=") + c.value + "\r\nmainclass=After\r\n");
    EXPECT_EQ(r.lines, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string("Logging Filename = ") + c.shown + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(settings().logFileName, c.value);
    EXPECT_EQ(windows.reopened, std::vector<WideString>{c.opened});
    EXPECT_EQ(test::filesBelow(dir_ / "drive_c/users"), std::vector<std::string>{c.file});
    std::filesystem::remove_all(dir_ / "drive_c/users");
    test::makeDirs(dir_ / "drive_c/users");
  }
}

// The log is written through one handle: both kinds of the launcher's line go
// through standard output's stream, and standard error's descriptor is a
// duplicate of its, so that what the runtime writes to either shares its
// position. Two handles each appending to the file would write over each
// other's lines where appending is a seek and then a write.
TEST_F(ConfigFile, TheLogIsWrittenThroughOneHandle) {
  test::writeFile(dir_ / "Zentraker.cfg", "logfilename=one.log\nmainclass=A\n");
  std::string log;
  {
    CapturedOutput captured;
    ASSERT_EQ(readConfig(".\\"), 2);
    EXPECT_EQ(logStream().stream, stdout);
    errorLine("an error line\n");
    trace("a trace line\n");
    // A write through standard error moves standard output's position: one
    // open file, not two.
    const off_t before = lseek(fileno(stdout), 0, SEEK_CUR);
    ASSERT_EQ(write(fileno(stderr), "the runtime's line\n", 19), 19);
    EXPECT_EQ(lseek(fileno(stdout), 0, SEEK_CUR), before + 19);
    trace("the last line\n");
    EXPECT_EQ(captured.err(), "");
  }
  resetLaunchSettings();
  EXPECT_EQ(logStream().stream, nullptr);
  log = test::readFile(dir_ / "one.log");
  EXPECT_NE(log.find("an error line\na trace line\nthe runtime's line\nthe last line\n"),
            std::string::npos)
      << log;
}

TEST_F(ConfigFile, EmptyLogFileNameOnlyEmptiesTheName) {
  const Read r = read("logfilename=\n");
  EXPECT_EQ(settings().logFileName, "");
  EXPECT_EQ(r.out.find("Logging Filename"), std::string::npos);
}

TEST(TrimBlanks, OnlySpacesAreTrimmed) {
  EXPECT_EQ(trim("  a b  ", Blanks::kSpace), "a b");
  EXPECT_EQ(trim("    ", Blanks::kSpace), "");
  EXPECT_EQ(trim("", Blanks::kSpace), "");
  EXPECT_EQ(trim("\ta\t", Blanks::kSpace), "\ta\t");
  EXPECT_EQ(trim("x", Blanks::kSpace), "x");
}

}  // namespace
}  // namespace zen
