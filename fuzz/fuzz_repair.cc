// AVIFileRepairW on any bytes: it returns a code and never crashes or hangs;
// when it succeeds the file it made is complete by the strict reader of the
// tests, and repairing that file again changes nothing.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vartel/platform/repair.h>

#include "FuzzFiles.h"
#include "support/RiffReader.h"

namespace {

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool Known(HRESULT hr) {
  return hr == AVIERR_OK || hr == AVIERR_BADFORMAT || hr == AVIERR_UNSUPPORTED || hr == AVIERR_FILEREAD ||
         hr == AVIERR_MEMORY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::ClearScratch();
  const std::string in = Fuzz::WriteScratch("in.avi", data, size);
  const std::string out = Fuzz::ScratchDir() + "/out.avi";

  const HRESULT copied = AVIFileRepairW(Wide(in).c_str(), Wide(out).c_str());
  if (!Known(copied)) std::abort();
  if (Read(in) != std::vector<uint8_t>(data, data + size)) std::abort();  // a copy leaves the input alone

  const HRESULT inPlace = AVIFileRepairW(Wide(in).c_str(), nullptr);
  if (inPlace != copied) std::abort();
  if (copied != AVIERR_OK) {
    if (Read(in) != std::vector<uint8_t>(data, data + size)) std::abort();  // refused: left as it was
    return 0;
  }
  const std::vector<uint8_t> repaired = Read(out);
  if (Read(in) != repaired) std::abort();  // in place and to a copy give the same file
  Vartel::Testing::AviInfo info;
  if (!Vartel::Testing::ReadAvi(out, &info).empty()) std::abort();
  if (AVIFileRepairW(Wide(out).c_str(), nullptr) != AVIERR_OK || Read(out) != repaired) std::abort();
  return 0;
}
