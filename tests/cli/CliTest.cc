/*
 * Gets pictures and verdicts out of recorded files: one function cuts a single picture from the
 * decoded stream, the other asks three readers in turn and returns the first complaint.
 */
#include "cli/CliTest.h"

#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing::Cli {

bool DecodePicture(const std::string& path, int width, int height, int index, Picture* picture) {
  std::vector<uint8_t> bytes;
  if (!DecodeFrames(path, "bgr24", &bytes)) return false;
  // Three bytes a pixel without row padding: 320x240 makes 230400. Both sides must be above zero,
  // since the next line divides by this.
  const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  const size_t frames = bytes.size() / frameBytes;
  if (frames == 0 || bytes.size() % frameBytes != 0) return false;
  // Any negative index picks the last picture: 14 when there are 15.
  const size_t pick = index < 0 ? frames - 1 : static_cast<size_t>(index);
  if (pick >= frames) return false;
  picture->width = width;
  picture->height = height;
  picture->bgr.assign(bytes.begin() + static_cast<ptrdiff_t>(pick * frameBytes),
                      bytes.begin() + static_cast<ptrdiff_t>((pick + 1) * frameBytes));
  return true;
}

std::string CheckComplete(const std::string& path, int minPictures) {
  AviInfo avi;
  if (std::string problem = ReadAvi(path, &avi); !problem.empty()) return "the RIFF reader says: " + problem;
  const auto stream = ProbeStream(path);
  if (stream.empty()) return "ffprobe cannot read it";
  const auto read = stream.find("nb_read_frames");
  // "N/A" has to be ruled out before std::stoi, which throws on text without a number.
  if (read == stream.end() || read->second == "N/A" || std::stoi(read->second) < minPictures) {
    return "ffprobe reads " + (read == stream.end() ? std::string("no") : read->second) + " pictures, wanted " +
           std::to_string(minPictures);
  }
  const Result info = RunAvirec({"info", path});
  if (info.exitCode != 0) return "avirec info says: " + info.err;
  return "";
}

}  // namespace Vartel::Testing::Cli
