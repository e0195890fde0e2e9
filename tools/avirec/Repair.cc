#include "Repair.h"

#include <cstdio>
#include <filesystem>

#include <vartel/platform/win32.h>

#include "FileInfo.h"
#include "Info.h"
#include "Options.h"
#include "Results.h"

namespace Avirec {

namespace fs = std::filesystem;

int RunRepair(const std::string& path, const std::string& out, bool overwrite) {
  std::wstring wpath, wout;
  if (!Utf8ToWide(path, &wpath) || !Utf8ToWide(out, &wout)) {
    std::fprintf(stderr, "avirec: %s is not a valid UTF-8 name\n", (wpath.empty() ? path : out).c_str());
    return 2;
  }
  // A file that does not even begin as one is said to be no AVI file, before
  // anything is written.
  // (A recording killed on Windows begins with zeros: its headers wait in its
  // recovery header, PATH.hdrl, which the repair reads.)
  FileInfo info;
  std::error_code exists;
  if (ReadFileInfo(path, &info) == "not an AVI file" && !fs::is_regular_file(path + ".hdrl", exists)) {
    std::fprintf(stderr, "avirec: %s is not an AVI file: there is nothing to repair\n", path.c_str());
    return 2;
  }
  std::error_code ec;
  const bool inPlace = out.empty() || fs::equivalent(path, out, ec);
  if (!inPlace && !overwrite && fs::exists(fs::symlink_status(out, ec))) {
    std::fprintf(stderr, "avirec: %s exists; add -y (--overwrite) to replace it\n", out.c_str());
    return 2;
  }
  const HRESULT hr = AVIFileRepairW(wpath.c_str(), inPlace ? nullptr : wout.c_str());
  if (hr != AVIERR_OK) {
    const std::string why =
        hr == AVIERR_BADFORMAT ? "its AVI headers are damaged, so its frames cannot be found"
        : hr == AVIERR_UNSUPPORTED
            ? "it is not a recording of one video stream as avirec writes them (nothing was changed)"
            : DescribeResult(hr);
    std::fprintf(stderr, "avirec: cannot repair %s: %s\n", path.c_str(), why.c_str());
    return 1;
  }
  return RunInfo(inPlace ? path : out);
}

}  // namespace Avirec
