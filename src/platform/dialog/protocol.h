// The conversation between the platform layer and the compressor dialog
// program (vartel-compressor-dialog), shared by both sides.
//
// The platform starts the program with one end of a stream socket as its
// descriptor 3 (0, 1 and 2 are /dev/null) and talks over it in lines of UTF-8
// text. A line ends with LF; its fields are separated by TAB; inside a field,
// backslash, TAB, LF and CR are written \\, \t, \n and \r. Numbers are
// decimal. A line is at most kMaxLine bytes.
//
// The platform first sends the request, at once and whole:
//
//   vartel-compressor-dialog <version>        the protocol's version, kVersion
//   title <text>                              the window's title
//   then, for each compressor in the order shown:
//   compressor <fourcc> <name> <description>  fourcc as its four characters
//   quality <value> <chosen> <text>           only where the compressor honours a quality:
//                                             value 0..10000, chosen 1 when the user set it
//                                             (0: the default stands), text the value in
//                                             the compressor's own words
//   setting <name> <min> <max> <step> <value> [<label>...]
//                                             each setting the user may change; labels,
//                                             when given, name each value from min up
//   keyframes <value> <max>                   only where the compressor takes a key-frame
//                                             interval: 0 leaves key frames to it
//   select <index>                            the compressor shown first
//   end
//
// The program then shows the window and answers with one of these lines:
//
//   chosen <index> <quality> <keyframes> <value>...
//                          OK: the compressor's index, its quality (0..10000, or
//                          "default" when the user left it alone or it has none),
//                          key-frame interval (0 where it has none) and one value
//                          per setting line, in order
//   cancel                 Cancel, Escape, or the window closed
//   unavailable <reason>   no window could be opened (no display, an unknown version)
//
// While the window is open it may also ask for a quality to be put in the
// compressor's words as the user changes it:
//
//   describe <id> <index> <quality> <value>...   the program's id for the question,
//                                                the compressor, its quality, and its
//                                                setting values as in "chosen"
//
// which the platform answers with
//
//   description <id> <text>
//
// The program exits after its answer. It ends without one (the window goes
// away with it) when the platform's end of the socket closes, as when the host
// process exits or is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vartel::Platform::Dialog::Protocol {

inline constexpr int kVersion = 1;
inline constexpr char kMagic[] = "vartel-compressor-dialog";
inline constexpr size_t kMaxLine = 64 * 1024;
// The descriptor the program finds its end of the socket on.
inline constexpr int kProgramFd = 3;

using Fields = std::vector<std::string>;

// One line with its fields escaped and joined, LF included.
std::string Line(const Fields& fields);
// The fields of one line (without its LF). False for a bad escape.
bool Split(std::string_view line, Fields* fields);
// A decimal number up to maxValue; false for anything else.
bool ParseNumber(std::string_view text, uint32_t maxValue, uint32_t* value);

// Bytes read from the socket, cut into lines.
class LineBuffer {
 public:
  void Append(const char* data, size_t size) { m_data.append(data, size); }
  // The next whole line, without its LF. False when none is whole yet, and
  // for good once a line grows past kMaxLine (see overflowed()).
  bool Next(std::string* line);
  bool overflowed() const { return m_overflowed; }

 private:
  std::string m_data;
  size_t m_start = 0;
  bool m_overflowed = false;
};

struct Setting {
  std::string name;
  uint32_t minValue = 0;
  uint32_t maxValue = 0;
  uint32_t step = 1;
  uint32_t value = 0;
  std::vector<std::string> labels;  // empty, or one per value from minValue up
};

struct Compressor {
  std::string fourcc;  // four characters
  std::string name;
  std::string description;
  bool quality = false;  // the quality line is present
  uint32_t qualityValue = 0;
  bool qualityChosen = false;
  std::string qualityText;
  std::vector<Setting> settings;
  bool keyFrames = false;  // the keyframes line is present
  uint32_t keyFrameEvery = 0;
  uint32_t maxKeyFrameEvery = 0;
};

struct Request {
  std::string title;
  std::vector<Compressor> compressors;
  size_t selected = 0;
};

// The request as the platform sends it.
std::string EncodeRequest(const Request& request);

// Reads a request line by line, as the program receives it.
class RequestReader {
 public:
  enum class State { More, Done, Bad, BadVersion };
  // Takes the next line (without its LF).
  State Take(std::string_view line);
  const Request& request() const { return m_request; }

 private:
  State Fail() { return m_state = State::Bad; }
  Request m_request;
  State m_state = State::More;
  bool m_started = false;
};

// The values of an answer or a question, as "chosen" and "describe" carry them.
struct Values {
  size_t index = 0;
  std::optional<uint32_t> quality;  // nullopt: "default"
  uint32_t keyFrameEvery = 0;
  std::vector<uint32_t> settings;
};

std::string EncodeChosen(const Values& values);
std::string EncodeDescribe(uint32_t id, const Values& values);

// Reads the values of a "chosen" line (fields from the index on) or a
// "describe" line (from the index on; the quality and settings only). The
// numbers are only parsed: checking them against the request is the caller's.
bool ParseChosen(const Fields& fields, Values* values);
bool ParseDescribe(const Fields& fields, uint32_t* id, Values* values);

}  // namespace Vartel::Platform::Dialog::Protocol
