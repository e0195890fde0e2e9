/*
 * Runs ffprobe, ffmpeg and Python with OpenCV through RunCommand and turns their text output or
 * decoded files into values that tests can compare. Failures come back in the return value: an
 * empty container, false, a negative count or a failure text. The Python helpers share the
 * interpreter that PythonWithOpenCv picks on first use.
 */
#include "support/Tools.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace Vartel::Testing {

std::map<std::string, std::string> ProbeStream(const std::string& path) {
  std::map<std::string, std::string> entries;
  // -count_frames makes ffprobe decode the stream, so nb_read_frames is a real count, while
  // nb_frames comes from the container.
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                "stream=codec_name,codec_tag_string,width,height,pix_fmt,r_frame_rate,avg_frame_rate,"
                                "time_base,start_time,duration,nb_frames,nb_read_frames,has_b_frames",
                                "-of", "default=noprint_wrappers=1", path});
  if (r.exitCode != 0) return entries;
  std::stringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

// An empty result means either that ffprobe failed or that it listed no packets.
std::vector<Packet> ProbePackets(const std::string& path) {
  std::vector<Packet> packets;
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=pts,dts,size,flags", "-of", "csv=p=0", path});
  if (r.exitCode != 0) return packets;
  std::stringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // pts,dts,size,flags
    std::stringstream fields(line);
    std::string pts, dts, size, flags;
    std::getline(fields, pts, ',');
    std::getline(fields, dts, ',');
    std::getline(fields, size, ',');
    std::getline(fields, flags, ',');
    // Uses dts where a packet has no pts: "N/A,3,1200,K__" gives pts 3, size 1200 and key true.
    // With neither time known, pts is -1.
    const std::string& time = pts.empty() || pts == "N/A" ? dts : pts;
    Packet p;
    p.pts = time.empty() || time == "N/A" ? -1 : std::stoll(time);
    p.size = size.empty() ? 0 : std::stoll(size);
    p.key = flags.find('K') != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

bool DecodeFrames(const std::string& path, const std::string& pixFmt, std::vector<uint8_t>* bytes, bool strict) {
  // mkstemp creates the file to reserve its name; ffmpeg then overwrites it, which is why -y is
  // passed.
  char name[] = "/tmp/vartel-decode-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return false;
  ::close(fd);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  if (strict) argv.push_back("-xerror");
  // passthrough keeps ffmpeg from duplicating or dropping pictures to even out the frame rate, so
  // the output holds the pictures as decoded.
  for (const char* a : {"-i", path.c_str(), "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", pixFmt.c_str(), "-y",
                        static_cast<const char*>(name)}) {
    argv.emplace_back(a);
  }
  CommandResult r = RunCommand(argv);
  // At log level error, strict also refuses a run that exits with 0 but has written something to
  // stderr.
  bool ok = r.exitCode == 0 && (!strict || r.err.empty());
  if (ok) {
    FILE* f = std::fopen(name, "rb");
    ok = f != nullptr;
    if (f != nullptr) {
      // Cleared only once the output file is open, so a failed decode leaves the caller's bytes as
      // they were.
      bytes->clear();
      char buf[1 << 16];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
      std::fclose(f);
    }
  }
  ::unlink(name);
  return ok;
}

const std::string& PythonWithOpenCv() {
  // The static makes the search run once per process; an empty result is remembered too.
  static const std::string python = [] {
    // The second candidate helps where the python3 found first on PATH lacks cv2.
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
      if (RunCommand({candidate, "-c", "import cv2"}).exitCode == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return python;
}

ReaderPlayback PlayNumberedPictures(const std::string& reader, const std::string& path, int width, int height,
                                    const std::string& work) {
  ReaderPlayback playback;
  const std::string& python = PythonWithOpenCv();
  const CommandResult r =
      RunCommand({python.empty() ? "python3" : python, std::string(VARTEL_TEST_SUPPORT_DIR) + "/read_frames.py", reader,
                  path, std::to_string(width), std::to_string(height), work});
  // The script's exit code 77 returns before installed is set, which tells an absent reader from
  // one that failed.
  if (r.exitCode == 77) return playback;
  playback.installed = true;
  // Only the last 400 characters of stderr are kept: of 1000, those from position 600 on.
  if (r.exitCode != 0) {
    playback.failure =
        "exit " + std::to_string(r.exitCode) + ": " + r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
    return playback;
  }
  // The script prints the picture numbers on its first line and their times on the second.
  std::istringstream lines(r.out);
  std::string numbers, times;
  std::getline(lines, numbers);
  std::getline(lines, times);
  std::istringstream n(numbers);
  for (int value; n >> value;) playback.pictures.push_back(value);
  std::istringstream t(times);
  // "-" marks a picture without a time: "0 0.04 -" gives 0, 0.04 and -1.
  for (std::string value; t >> value;) playback.times.push_back(value == "-" ? -1.0 : std::stod(value));
  return playback;
}

// Returns -1 when no interpreter has cv2, -2 when the file cannot be opened or the script fails,
// else the number of pictures read.
int OpenCvMjpegFrames(const std::string& path) {
  const std::string& python = PythonWithOpenCv();
  if (python.empty()) return -1;
  const char* script =
      "import sys, cv2\n"
      "cap = cv2.VideoCapture(sys.argv[1], cv2.CAP_OPENCV_MJPEG)\n"
      "if not cap.isOpened():\n"
      "    print(-2)\n"
      "    sys.exit(0)\n"
      "n = 0\n"
      "while cap.read()[0]:\n"
      "    n += 1\n"
      "print(n)\n";
  CommandResult r = RunCommand({python, "-c", script, path});
  if (r.exitCode != 0) return -2;
  return std::atoi(r.out.c_str());
}

}  // namespace Vartel::Testing
