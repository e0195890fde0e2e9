// What the command-line tests share: a folder for the recordings, a folder
// that avirec takes for its temporary files, and checks of what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CliRunner.h"
#include "support/TempDir.h"

namespace Vartel::Testing::Cli {

class CliTest : public ::testing::Test {
 protected:
  // No X server and no Wayland session unless a test gives one; temporary
  // files in a folder of the test's own, so that leftovers show.
  EnvChanges Env() const {
    return {{"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", std::nullopt},
            {"TMPDIR", m_tmp.path()}};
  }
  const std::string& Dir() const { return m_out.path(); }
  std::string File(const std::string& name) const { return m_out.File(name); }
  const std::string& TmpDir() const { return m_tmp.path(); }

 private:
  TempDir m_out;
  TempDir m_tmp;
};

// A decoded picture: pixels as ffmpeg gives them, top row first, BGR.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;
  // The colour at (x, y) as r, g, b.
  void At(int x, int y, int* r, int* g, int* b) const {
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    *b = bgr[at], *g = bgr[at + 1], *r = bgr[at + 2];
  }
};

// Decodes one picture of the file (the last when index is -1) with ffmpeg.
// False when ffmpeg fails or the file has no such picture.
bool DecodePicture(const std::string& path, int width, int height, int index, Picture* picture);

// Checks that the file is complete and sound: the strict RIFF reader, ffprobe
// and `avirec info` all accept it, and ffprobe reads at least minPictures.
// Returns an empty string, or what is wrong.
std::string CheckComplete(const std::string& path, int minPictures = 1);

}  // namespace Vartel::Testing::Cli
