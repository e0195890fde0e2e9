// Independent readers of the files tests write: ffprobe and ffmpeg, run as
// separate processes (no shell, through RunCommand), and small helpers around them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/Process.h"

namespace Vartel::Testing {

// ffprobe's view of the first video stream: the stream entries it prints
// (codec_name, width, height, r_frame_rate, nb_frames, nb_read_frames, ...).
// Empty when ffprobe fails.
std::map<std::string, std::string> ProbeStream(const std::string& path);

struct Packet {
  int64_t pts = 0;  // in stream time base units (frames here)
  int64_t size = 0;
  bool key = false;
};
// Every packet ffprobe reads from the first video stream, in order; a packet
// without a presentation time takes its decoding time.
std::vector<Packet> ProbePackets(const std::string& path);

// Decodes every picture of the file with ffmpeg into raw frames of pixFmt
// (for example "bgr24", "bgr0", "rgb555le"), top row first. Returns false when
// ffmpeg fails; with strict, any decoding error fails (-xerror).
bool DecodeFrames(const std::string& path, const std::string& pixFmt, std::vector<uint8_t>* bytes, bool strict = true);

// A Python that has OpenCV (the system's interpreter may, another first on
// PATH may not), or an empty string.
const std::string& PythonWithOpenCv();

// What one reader shows of a file of numbered pictures (read_frames.py): the
// numbers in the order shown, and the time of each in seconds (negative where
// the reader gives none). installed is false when the reader is missing here.
struct ReaderPlayback {
  bool installed = false;
  std::string failure;  // empty, or why the reader could not play the file
  std::vector<int> pictures;
  std::vector<double> times;
};
// reader: ffmpeg, gstreamer, mpv, vlc or opencv; work: a folder for its files.
ReaderPlayback PlayNumberedPictures(const std::string& reader, const std::string& path, int width, int height,
                                    const std::string& work);

// The frames OpenCV's own MJPEG reader returns for the file: -1 when no Python
// with OpenCV is installed, -2 when the reader refuses the file.
int OpenCvMjpegFrames(const std::string& path);

}  // namespace Vartel::Testing
