// A host killed while it records: the platform's AVI library has written the
// chunks but no headers, and the recorder's recovery header lies beside the
// file. The Linux side repairs the file with avirec and reads it back
// (check_files.py).
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/Expectations.h"
#include "support/Frames.h"
#include "support/Sound.h"
#include "support/Windows.h"

namespace Vartel::Testing {
namespace {

// killed_host.exe, beside this program.
std::wstring KilledHostProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"killed_host.exe";
}

// Starts killed_host.exe on file (with its further arguments), waits until
// it has recorded and kills it. False when it ended or hung first.
bool RecordAndKill(const std::wstring& file, const std::wstring& more) {
  const std::string event = "vartel-killed-host-" + std::to_string(GetCurrentProcessId());
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  if (ready == nullptr) return false;
  std::wstring command =
      L"\"" + KilledHostProgram() + L"\" \"" + file + L"\" " + std::wstring(event.begin(), event.end()) + more;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start killed_host.exe: error " << GetLastError();
    CloseHandle(ready);
    return false;
  }
  // A bound against a hang, not a measure of anything.
  const HANDLE waits[] = {ready, pi.hProcess};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 120000);
  EXPECT_EQ(woke, WAIT_OBJECT_0) << "the host ended or hung before it had recorded its frames";
  TerminateProcess(pi.hProcess, 9);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(ready);
  return woke == WAIT_OBJECT_0;
}

TEST(KilledHostTest, AKilledRecordingLeavesItsChunksAndItsRecoveryHeader) {
  ASSERT_FALSE(TestFolder().empty()) << "VARTEL_WINDOWS_OUT names no folder";
  const std::wstring file = TestFile("killed.avi");
  ASSERT_TRUE(RecordAndKill(file, L""));

  // The AVI library writes the headers only at the end: there are none.
  std::ifstream in(std::string(file.begin(), file.end()), std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  ASSERT_TRUE(in) << "the killed host left no file";
  EXPECT_NE(std::string(head, 4), "RIFF");
  EXPECT_GT(FileSize(file + L".hdrl"), 0) << "the recovery header is beside the file";

  Expectation e;
  e.file = "killed.avi";
  e.width = 64, e.height = 24, e.bits = 24;
  e.repair = true;
  e.checkPts = true;
  e.pts = {0, 1, 2, 4, 5, 6};
  for (int n = 0; n < 6; ++n) e.pictures.push_back(MakeFrame(64, 24, 24, n + 1));
  ASSERT_TRUE(WriteExpectation(e));
}

// With sound: the recovery header has the sound stream too, and the repair on
// Linux (check_files.py) gives back every sample the host handed in beside
// its pictures (NAME.sound).
TEST(KilledHostTest, AKilledRecordingWithSoundRepairsToBothStreams) {
  ASSERT_FALSE(TestFolder().empty()) << "VARTEL_WINDOWS_OUT names no folder";
  const std::wstring file = TestFile("killed-sound.avi");
  ASSERT_TRUE(RecordAndKill(file, L" sound"));
  EXPECT_GT(FileSize(file + L".hdrl"), 0) << "the recovery header is beside the file";

  std::vector<int16_t> sound(6 * 800);
  for (size_t n = 0; n < sound.size(); ++n) sound[n] = KilledHostSample(static_cast<int>(n));
  std::ofstream out(std::string(file.begin(), file.end()) + ".sound", std::ios::binary);
  out.write(reinterpret_cast<const char*>(sound.data()), static_cast<std::streamsize>(sound.size() * 2));
  ASSERT_TRUE(out.good());

  Expectation e;
  e.file = "killed-sound.avi";
  e.width = 64, e.height = 24, e.bits = 24;
  e.repair = true;
  e.checkPts = true;
  e.pts = {0, 1, 2, 3, 4, 5};
  for (int n = 0; n < 6; ++n) e.pictures.push_back(MakeFrame(64, 24, 24, n + 1));
  ASSERT_TRUE(WriteExpectation(e));
}

}  // namespace
}  // namespace Vartel::Testing
