// The application's class data kept between starts, with the real JVM: the
// booking application started twice, the second start mapping the archive
// that the first made; a damaged archive replaced by the next start; an
// application that ends the process itself; and nothing of it on the
// application's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

class ClassDataRun : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_ / "prefix";
    app_ = prefix_ + "/drive_c/Tramvolo";
    ASSERT_EQ(test::zenprefix(prefix_, {"init"}).status, 0);
    ASSERT_EQ(test::zenprefix(prefix_, {"register-jdk", "--layout", "modern", ZEN_JDK_HOME}).status,
              0);
    test::makeDirs(app_);
    test::makeDirs(prefix_ + "/drive_c/users/agent/AppData/Local");
    fs::copy_file(test::binDir() + "/zenjrun", app_ + "/zenjrun.exe");
    fs::copy_file(std::string(ZEN_BINARY_DIR) + "/java/tramvolo.jar", app_ + "/tramvolo.jar");
  }

  // The booking application's configuration; the runtime notes where each
  // class came from in a file of its own (not on the output).
  void config(const std::string& classData, const std::string& mainClass = "tramvolo.BookingApp",
              const std::string& classPath = "tramvolo.jar") {
    test::writeFile(app_ + "/Zentraker.cfg", "mainclass=" + mainClass +
                                                 "\r\nclasspath=" + classPath +
                                                 "\r\nlogfilename=run.log\r\nappargs=LON1 AB\r\n"
                                                 "vmargsnative=-Xlog:class+load=info:file=" +
                                                 dir_.path() + "/classes.txt\r\n" + classData);
  }
  RunResult launch() {
    RunOptions o;
    o.workingDirectory = app_;
    o.env["ZENTRAK_PREFIX"] = prefix_;
    o.env["LOCALAPPDATA"] = "C:\\users\\agent\\AppData\\Local";
    fs::remove(dir_ / "classes.txt");
    return test::run(app_ + "/zenjrun.exe", {}, o);
  }
  std::string log() { return test::readFile(app_ + "/run.log"); }
  // What the application and the runtime wrote: the log after the
  // launcher's line before main, without the launcher's own class-data lines.
  std::string applicationOutput() {
    const std::string text = log();
    const std::string mark = "===========================================\n\n";
    const size_t at = text.find(mark);
    if (at == std::string::npos) return "(main not reached)\n" + text;
    std::string output;
    size_t line = at + mark.size();
    while (line < text.size()) {
      size_t end = text.find('\n', line);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string piece = text.substr(line, end - line);
      if (piece.rfind("Class data: ", 0) != 0) output += piece;
      line = end;
    }
    return output;
  }
  // An application class is never in the runtime's own archive: loaded from
  // an archive, it is from the one that the launcher made (the runtime's
  // program writes one of the runtime's and the application's classes).
  bool fromArchive(const std::string& className) {
    return test::readFile(dir_ / "classes.txt").find(className + " source: shared objects file") !=
           std::string::npos;
  }
  bool fromTopArchive(const std::string& className) {
    return test::readFile(dir_ / "classes.txt")
               .find(className + " source: shared objects file (top)") != std::string::npos;
  }
  std::string folder() const {
    return prefix_ + "/drive_c/users/agent/AppData/Local/Tramvolo/ClassData";
  }
  std::vector<std::string> archives() const {
    std::vector<std::string> found;
    if (fs::exists(folder()))
      for (const auto& entry : fs::directory_iterator(folder()))
        if (entry.path().extension() == ".jsa") found.push_back(entry.path().string());
    return found;
  }

  TempDir dir_;
  std::string prefix_;
  std::string app_;
};

TEST_F(ClassDataRun, SecondStartMapsTheArchiveTheFirstMade) {
  config("classdata=off\r\n");
  RunResult r = launch();
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  const std::string plain = applicationOutput();
  EXPECT_NE(plain.find("Tramvolo booking application started with 2 argument(s)"),
            std::string::npos)
      << plain;
  EXPECT_EQ(log().find("Class data"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder()));

  config("classdata=auto\r\n");
  r = launch();
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(r.err, "");
  EXPECT_NE(log().find("Class data: made at exit into C:\\users\\agent\\AppData\\Local\\Tramvolo\\"
                       "ClassData\n"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("put in place"), std::string::npos) << log();
  EXPECT_EQ(applicationOutput(), plain);
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_FALSE(fromArchive("tramvolo.BookingApp"));

  r = launch();
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(r.err, "");
  EXPECT_NE(
      log().find("Class data: mapped C:\\users\\agent\\AppData\\Local\\Tramvolo\\ClassData\\"),
      std::string::npos)
      << log();
  EXPECT_EQ(applicationOutput(), plain);
  EXPECT_TRUE(fromArchive("tramvolo.BookingApp")) << test::readFile(dir_ / "classes.txt");
}

// A damaged archive would crash the runtime that maps it: the start goes on
// without it, as it would without any, and puts a whole one in its place.
TEST_F(ClassDataRun, DamagedArchiveIsReplacedByTheNextStart) {
  config("classdata=auto\r\n");
  ASSERT_EQ(launch().status, 0) << log();
  ASSERT_EQ(archives().size(), 1u);
  const std::string archive = archives()[0];
  const auto size = fs::file_size(archive);
  fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    for (std::streamoff at = 4096; at < static_cast<std::streamoff>(size); at += 997) {
      f.seekp(at);
      f.put('\x5a');
    }
  }

  RunResult r = launch();
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(r.err, "");
  EXPECT_NE(log().find("Class data: renewed because the archive "), std::string::npos) << log();
  EXPECT_NE(log().find("is damaged"), std::string::npos) << log();
  EXPECT_NE(applicationOutput().find("Tramvolo booking application ended"), std::string::npos);
  EXPECT_FALSE(fromArchive("tramvolo.BookingApp"));
  ASSERT_EQ(archives().size(), 1u);

  r = launch();
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_NE(log().find("Class data: mapped "), std::string::npos) << log();
  EXPECT_TRUE(fromArchive("tramvolo.BookingApp"));
  // One archive of the runtime's and the application's classes, made by the
  // runtime's program, not one on top of the runtime's own.
  EXPECT_FALSE(fromTopArchive("tramvolo.BookingApp"));
  EXPECT_EQ(archives().size(), 1u);
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_TRUE(entry.path().extension() == ".jsa" || entry.path().extension() == ".key")
        << "left behind: " << entry.path();
}

// A runtime that is only its libraries, without a program of its own: it
// writes an archive of the application's classes itself as it ends, on top of
// its own archive, and the next start maps that.
TEST_F(ClassDataRun, ARuntimeWithoutItsOwnProgramWritesTheArchiveItself) {
  for (const auto& home : fs::directory_iterator(prefix_ + "/drive_c/Program Files/Java"))
    ASSERT_TRUE(fs::remove(home.path() / "bin" / "java.exe")) << home.path();
  config("classdata=auto\r\n");
  ASSERT_EQ(launch().status, 0) << log();
  EXPECT_NE(log().find("put in place"), std::string::npos) << log();
  const RunResult r = launch();
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(r.err, "");
  EXPECT_NE(log().find("Class data: mapped "), std::string::npos) << log();
  EXPECT_TRUE(fromTopArchive("tramvolo.BookingApp")) << test::readFile(dir_ / "classes.txt");
}

// An application that ends the process itself: the launcher has the archive
// written and puts it in place from the runtime's exit hook; the exit status
// stays the application's.
TEST_F(ClassDataRun, ApplicationThatEndsTheProcessItselfGetsItsArchive) {
  const std::string jar = app_ + "/exitwith.jar";
  const RunResult made = test::run(std::string(ZEN_JDK_HOME) + "/bin/jar",
                                   {"cf", jar, "-C", ZEN_JAVA_CLASSES, "ExitWith.class"});
  ASSERT_EQ(made.status, 0) << made.err;
  test::writeFile(app_ + "/Zentraker.cfg",
                  "mainclass=ExitWith\r\nclasspath=exitwith.jar\r\nlogfilename=run.log\r\n"
                  "appargs=3\r\nclassdata=auto\r\n");
  RunResult r = launch();
  EXPECT_EQ(r.status, 3) << r.out << r.err << log();
  EXPECT_NE(log().find("ending with 3\n"), std::string::npos) << log();
  EXPECT_NE(log().find("put in place"), std::string::npos) << log();
  r = launch();
  EXPECT_EQ(r.status, 3) << r.out << r.err << log();
  EXPECT_NE(log().find("Class data: mapped "), std::string::npos) << log();
  EXPECT_EQ(r.err, "");
}

// zencheck says whether it is on, where the archive is and whether it
// matches, changing nothing.
TEST_F(ClassDataRun, ZencheckSaysWhetherTheArchiveMatches) {
  ASSERT_EQ(test::zenprefix(prefix_, {"set-home", "C:\\Tramvolo"}).status, 0);
  const auto check = [this]() {
    RunOptions o;
    o.env["ZENTRAK_PREFIX"] = prefix_;
    o.env["LOCALAPPDATA"] = "C:\\users\\agent\\AppData\\Local";
    o.workingDirectory = dir_.path();
    const RunResult r = test::run(test::binDir() + "/zencheck", {}, o);
    const size_t at = r.out.find("9. Class data: ");
    return at == std::string::npos ? r.out : r.out.substr(at, r.out.find('\n', at) - at);
  };
  const std::string folder = "C:\\users\\agent\\AppData\\Local\\Tramvolo\\ClassData";
  config("classdata=auto\r\n");
  EXPECT_EQ(check(), "9. Class data: fine - on; no archive yet in " + folder +
                         ": the next start makes one as it ends");
  EXPECT_FALSE(fs::exists(this->folder()));

  ASSERT_EQ(launch().status, 0) << log();
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_EQ(check(), "9. Class data: fine - on; the archive " + folder + "\\" +
                         fs::path(archives()[0]).filename().string() +
                         " matches the runtime, class path and options: the next start maps it");

  test::writeFile(app_ + "/tramvolo.jar", test::readFile(app_ + "/tramvolo.jar") + "changed");
  EXPECT_EQ(check(), "9. Class data: fine - on; the archive in " + folder +
                         " does not match: the class path changed; the next start makes a new "
                         "one as it ends");

  config("classdata=off\r\n");
  EXPECT_EQ(check(), "9. Class data: fine - off (the configuration has no classdata=auto)");
}

}  // namespace
}  // namespace zen
