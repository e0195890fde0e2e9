// Avi::ChooseCompression shows the platform's own compressor chooser
// (ICCompressorChoose). The test answers it from another thread as a user
// would: it finds the dialog, picks an entry of its compressor list and
// presses a button.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/Expectations.h"
#include "support/Frames.h"
#include "support/Windows.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

const wchar_t kTitle[] = L"Video Compression";
constexpr int kCompressorList = 880;  // the dialog's combo box of compressors

// Answers the chooser once it shows: selects the entry whose text is entry
// (when not empty) and presses button. Records what the list held.
class ChooserAnswer {
 public:
  ChooserAnswer(int button, std::wstring entry) : m_button(button), m_entry(std::move(entry)) {
    m_thread = std::thread([this] { Answer(); });
  }
  ~ChooserAnswer() { Join(); }
  ChooserAnswer(const ChooserAnswer&) = delete;
  ChooserAnswer& operator=(const ChooserAnswer&) = delete;

  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  // Valid once joined.
  bool found() const { return m_found; }
  bool selected() const { return m_selected; }
  const std::vector<std::wstring>& entries() const { return m_entries; }

 private:
  void Answer() {
    HWND dialog = nullptr;
    for (int i = 0; i < 3000 && dialog == nullptr; ++i) {  // a bound against a hang, not a measure
      dialog = FindOwnDialog(kTitle);
      if (dialog == nullptr) Sleep(20);
    }
    if (dialog == nullptr) return;
    m_found = true;
    HWND list = GetDlgItem(dialog, kCompressorList);
    const int count = static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      std::wstring text(static_cast<size_t>(SendMessageW(list, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
      SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
      text.resize(std::wcslen(text.c_str()));
      m_entries.push_back(text);
      if (!m_entry.empty() && text == m_entry) {
        // As a user's pick: the selection, then the notice the dialog acts on.
        SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(kCompressorList, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
        m_selected = true;
      }
    }
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(m_button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, m_button)));
  }

  int m_button;
  std::wstring m_entry;
  std::thread m_thread;
  std::atomic<bool> m_found{false};
  std::atomic<bool> m_selected{false};
  std::vector<std::wstring> m_entries;
};

struct Choice {
  bool chosen = false;  // what ChooseCompression returned
  bool shown = false;   // the dialog was found
  bool picked = false;  // the entry asked for was in its list
  std::vector<std::wstring> entries;
};

// Opens the chooser through the recorder and answers it.
Choice Choose(Avi& rec, AVICOMPRESSOPTIONS* options, int button, const std::wstring& entry) {
  Choice choice;
  ChooserAnswer answer(button, entry);
  choice.chosen = rec.ChooseCompression(options);
  answer.Join();
  choice.shown = answer.found();
  choice.picked = answer.selected();
  choice.entries = answer.entries();
  return choice;
}

// Cancel returns false and leaves the host's options as they were.
TEST(ChooserTest, CancelLeavesTheOptionsUntouched) {
  AVICOMPRESSOPTIONS options;
  std::memset(&options, 0x5A, sizeof options);
  const AVICOMPRESSOPTIONS before = options;
  Avi rec;
  const Choice choice = Choose(rec, &options, IDCANCEL, L"");
  ASSERT_TRUE(choice.shown);
  EXPECT_FALSE(choice.chosen);
  EXPECT_EQ(std::memcmp(&options, &before, sizeof options), 0);
}

// The uncompressed entry, confirmed, gives options that record: frames stored
// as they were handed in. The list shows every compressor of the platform.
TEST(ChooserTest, ConfirmingFullFramesGivesOptionsThatRecord) {
  const std::wstring fullFrames = L"Full Frames (Uncompressed)";
  AVICOMPRESSOPTIONS options{};
  Avi rec;
  const Choice choice = Choose(rec, &options, IDOK, fullFrames);
  ASSERT_TRUE(choice.shown);
  ASSERT_TRUE(choice.picked) << "no entry \"Full Frames (Uncompressed)\" in the list";
  ASSERT_TRUE(choice.chosen);
  for (const std::wstring& entry : choice.entries) std::printf("chooser entry: %ls\n", entry.c_str());
  EXPECT_EQ(options.fccHandler, comptypeDIB);
  EXPECT_EQ(options.dwFlags & (AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_DATARATE), 0u);

  std::vector<std::vector<uint8_t>> frames;
  for (int seed = 1; seed <= 3; ++seed) frames.push_back(MakeFrame(48, 32, 24, seed));
  ASSERT_EQ(rec.InitAvi(TestFile("chosen.avi").c_str(), 10, 48, 32, 24, nullptr, &options, 100, true, false),
            AVIERR_OK);
  for (std::vector<uint8_t>& frame : frames) {
    // Handed in before any start: the first lands at 0, the others are kept only.
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  }
  EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  Expectation e;
  e.file = "chosen.avi";
  e.width = 48, e.height = 32;
  e.checkPts = true;
  e.pts = {0};
  e.pictures = {frames[0]};
  ASSERT_TRUE(WriteExpectation(e));
}

}  // namespace
}  // namespace Vartel::Testing
