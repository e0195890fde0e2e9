// The window chooser's side in the host, against a stand-in dialog program
// (fake_dialog.cc) that answers what each case needs: the answers that fill
// the record, every way the program can fail, how it is started, and that it
// is always reaped.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <vartel/platform/chooser.h>
#include <vartel/platform/codec_settings.h>
#include <vartel/platform/vfw.h>

#include "platform/dialog/DialogTestSupport.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');

// The report fake_dialog writes, as name -> rest of the line.
std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return report;
}

// True when the process is gone and reaped: no such process, and no child of
// this one by that id.
bool Reaped(const std::string& pidText) {
  const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
  if (pid <= 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH;
}

class FakeDialogTest : public ::testing::Test {
 protected:
  // What the fake does this time; see fake_dialog.cc.
  void Play(const std::string& mode, const std::string& answer = "", const std::string& question = "",
            const std::string& expect = "") {
    m_vars.clear();
    m_vars.push_back(std::make_unique<ScopedVariable>("FAKE_DIALOG_MODE", mode));
    m_vars.push_back(std::make_unique<ScopedVariable>("FAKE_DIALOG_ANSWER", answer));
    m_vars.push_back(std::make_unique<ScopedVariable>("FAKE_DIALOG_QUESTION", question));
    m_vars.push_back(std::make_unique<ScopedVariable>("FAKE_DIALOG_EXPECT", expect));
  }
  std::map<std::string, std::string> Report() const { return ReadReport(m_report); }

  TempDir m_dir;
  const std::string m_report = m_dir.File("report");
  ScopedChooser m_chooser{VARTEL_CHOOSER_WINDOW};
  // A display is named (the fake never opens it) and the fake is the program.
  ScopedVariable m_display{"DISPLAY", ":vartel-fake"};
  ScopedVariable m_program{"VARTEL_COMPRESSOR_DIALOG", FAKE_DIALOG_PATH};
  ScopedVariable m_reportVar{"FAKE_DIALOG_REPORT", m_report};
  std::vector<std::unique_ptr<ScopedVariable>> m_vars;
};

// The record a caller had before: a previous choice with a block of its own.
struct Previous {
  MJPGSETTINGS block = {{kMjpg, MJPGSETTINGS_VERSION, sizeof(MJPGSETTINGS)}, MJPG_SUBSAMPLING_444, 2};
  COMPVARS cv = FreshVars();
  Previous() {
    cv.fccHandler = kMjpg;
    cv.lQ = 1234;
    cv.lpState = &block;
    cv.cbState = sizeof block;
  }
};

TEST_F(FakeDialogTest, AnAnswerFillsTheRecord) {
  // Motion JPEG (index 1) at quality 7000, 4:4:4 on 4 threads.
  Play("answer", "chosen\t1\t7000\t0\t2\t4");
  Previous previous;
  COMPVARS cv = previous.cv;
  ASSERT_EQ(ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, "Fake"), TRUE);
  EXPECT_EQ(cv.fccHandler, kMjpg);
  EXPECT_EQ(cv.fccType, ICTYPE_VIDEO);
  EXPECT_EQ(cv.lQ, 7000);
  EXPECT_EQ(cv.lKey, 0);
  EXPECT_NE(cv.lpState, static_cast<void*>(&previous.block));
  ASSERT_EQ(cv.cbState, static_cast<LONG>(sizeof(MJPGSETTINGS)));
  MJPGSETTINGS got{};
  std::memcpy(&got, cv.lpState, sizeof got);
  EXPECT_EQ(got.hdr.fccHandler, kMjpg);
  EXPECT_EQ(got.hdr.dwVersion, MJPGSETTINGS_VERSION);
  EXPECT_EQ(got.hdr.cbSize, sizeof(MJPGSETTINGS));
  EXPECT_EQ(got.dwSubsampling, MJPG_SUBSAMPLING_444);
  EXPECT_EQ(got.dwThreads, 4u);
  EXPECT_TRUE(Reaped(Report()["pid"]));
  ICCompressorFree(&cv);
  EXPECT_EQ(cv.lpState, nullptr);
  EXPECT_EQ(cv.cbState, 0);
}

// The program asks for the quality in the compressor's words; only the right
// answer makes it choose.
TEST_F(FakeDialogTest, QualityIsDescribedOnRequest) {
  Play("ask", "chosen\t1\t9000\t0\t0\t0", "describe\t5\t1\t9000\t0\t0", "description\t5\tJPEG quality 90");
  COMPVARS cv = FreshVars();
  ASSERT_EQ(ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, nullptr), TRUE);
  EXPECT_EQ(cv.lQ, 9000);
  ICCompressorFree(&cv);
}

// Every way the program can fail gives FALSE, leaves the record as it was and
// leaves no process behind.
TEST_F(FakeDialogTest, FailuresLeaveTheRecordAndNoProcess) {
  struct Case {
    const char* description;
    const char* mode;
    const char* answer;
    const char* question;
  };
  const Case cases[] = {
      {"crashes after the request", "crash", "", ""},
      {"exits without an answer", "silent", "", ""},
      {"cancels", "answer", "cancel", ""},
      {"cannot open a window", "answer", "unavailable\tno display", ""},
      {"chooses a compressor it was not offered", "answer", "chosen\t9\tdefault\t0", ""},
      {"gives a setting out of its range", "answer", "chosen\t1\tdefault\t0\t7\t0", ""},
      {"gives too few settings", "answer", "chosen\t1\tdefault\t0\t1", ""},
      {"gives a quality to a compressor without one", "answer", "chosen\t0\t5000\t0", ""},
      {"gives key frames to a compressor without them", "answer", "chosen\t1\tdefault\t5\t0\t0", ""},
      {"gives a quality past 10000", "answer", "chosen\t1\t10001\t0\t0\t0", ""},
      {"answers nonsense", "answer", "hello", ""},
      {"answers with a bad escape", "answer", "chosen\\x", ""},
      {"asks about a compressor it was not offered", "ask", "cancel", "describe\t1\t99\tdefault"},
      // The host's reply meets a closed socket: no SIGPIPE may end this process.
      {"stops reading and asks", "deaf", "", "describe\t1\t1\t9000\t0\t0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Play(c.mode, c.answer, c.question);
    Previous previous;
    COMPVARS cv = previous.cv;
    const COMPVARS before = cv;
    EXPECT_EQ(ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, "Fake"), FALSE);
    EXPECT_EQ(std::memcmp(&cv, &before, sizeof cv), 0);
    EXPECT_TRUE(Reaped(Report()["pid"]));
    ::unlink(m_report.c_str());
  }
}

// A program that answers but never exits is ended, not waited on forever.
TEST_F(FakeDialogTest, AProgramThatDoesNotExitIsEnded) {
  Play("hang", "chosen\t0\tdefault\t0");
  COMPVARS cv = FreshVars();
  EXPECT_EQ(ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, nullptr), TRUE);
  EXPECT_EQ(cv.fccHandler, comptypeDIB);
  EXPECT_TRUE(Reaped(Report()["pid"]));
}

// The program gets the host's environment, its socket as descriptor 3 and
// nothing else of the host's: not a descriptor left open across exec, not an
// ignored signal, not a blocked one.
TEST_F(FakeDialogTest, StartsWithOnlyItsSocket) {
  Play("answer", "chosen\t0\tdefault\t0");
  ScopedVariable mark("FAKE_DIALOG_MARK", "passed as is");
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {
  }, oldInt{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);

  COMPVARS cv = FreshVars();
  const BOOL chosen = ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, nullptr);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::close(leaked);
  EXPECT_EQ(chosen, TRUE);
  std::map<std::string, std::string> report = Report();
  EXPECT_EQ(report["fds"], "0 1 2 3");
  EXPECT_EQ(report["sigint"], "default");
  EXPECT_EQ(report["sigusr1"], "open");
  EXPECT_EQ(report["mark"], "passed as is");
  EXPECT_TRUE(Reaped(report["pid"]));
}

// The program is found only by an absolute path to an executable file.
TEST_F(FakeDialogTest, ProgramPathSetting) {
  const std::string notExecutable = m_dir.File("plain");
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    const char* description;
    std::string path;
    bool found;
  };
  const Case cases[] = {
      {"an absolute path to a program", FAKE_DIALOG_PATH, true}, {"a relative path", "fake_dialog", false},
      {"a file that cannot be run", notExecutable, false},       {"a folder", m_dir.path(), false},
      {"nothing there", m_dir.File("missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ScopedVariable program("VARTEL_COMPRESSOR_DIALOG", c.path);
    char buffer[4096] = "unchanged";
    const DWORD length = VartelCompressorDialogPath(buffer, sizeof buffer);
    if (c.found) {
      EXPECT_EQ(length, c.path.size());
      EXPECT_EQ(std::string(buffer), c.path);
      // Too small a buffer is left alone and told the size needed.
      char small[4] = "abc";
      EXPECT_EQ(VartelCompressorDialogPath(small, sizeof small), c.path.size() + 1);
      EXPECT_STREQ(small, "abc");
      EXPECT_EQ(VartelCompressorDialogPath(nullptr, 0), c.path.size() + 1);
    } else {
      EXPECT_EQ(length, 0u);
      EXPECT_STREQ(buffer, "unchanged");
      // With no program, the window cannot be shown: FALSE at once.
      COMPVARS cv = FreshVars();
      EXPECT_EQ(ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, nullptr), FALSE);
    }
  }
}

TEST(ChooserSettingTest, OnlyKnownChoosersAreTaken) {
  EXPECT_EQ(VartelGetCompressorChooser(), VARTEL_CHOOSER_AUTO);
  for (DWORD c : {VARTEL_CHOOSER_WINDOW, VARTEL_CHOOSER_TERMINAL, VARTEL_CHOOSER_NONE, VARTEL_CHOOSER_AUTO}) {
    EXPECT_EQ(VartelSetCompressorChooser(c), TRUE);
    EXPECT_EQ(VartelGetCompressorChooser(), c);
  }
  EXPECT_EQ(VartelSetCompressorChooser(VARTEL_CHOOSER_TERMINAL), TRUE);
  EXPECT_EQ(VartelSetCompressorChooser(4), FALSE);
  EXPECT_EQ(VartelGetCompressorChooser(), VARTEL_CHOOSER_TERMINAL);
  VartelSetCompressorChooser(VARTEL_CHOOSER_AUTO);
}

}  // namespace
}  // namespace Vartel::Testing
