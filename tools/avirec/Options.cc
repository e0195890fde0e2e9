/*
 * Turns command-line text into the values a recording is set up with, and turns some of them back
 * into text for messages. The Parse functions write their result only after every check has
 * passed, so a refused text leaves the caller's value as it was. Functions that return a string
 * return an error message, with an empty one for success, except those that build a name or text.
 * Codec settings pass through SettingsGiven and MakeSettingsBlock, which must agree on what counts
 * as given. ClassifyOutput decides between folder and file, and RecorderName and
 * BelongsToRecording rely on that decision.
 */
#include "Options.h"

#include <cctype>
#include <cstdio>
#include <iterator>

#include <vartel/platform/codec_settings.h>

namespace Avirec {
namespace {

constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');
constexpr FOURCC kZmbv = mmioFOURCC('Z', 'M', 'B', 'V');

// The order matters: MakeSettingsBlock adds a name's position to H264_PRESET_ULTRAFAST, so
// "medium" at position 5 becomes that constant plus 5. A name inserted or moved here shifts the
// presets after it.
constexpr const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};
constexpr uint32_t kMaxKbps = 1000000;

// A record's bytes as the state block that carries it.
template <typename T>
void AsBlock(const T& record, std::vector<uint8_t>* block) {
  // Copies the record's memory as it stands, so T must be a plain struct without pointers or owned
  // data.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  block->assign(bytes, bytes + sizeof record);
}

// Looks at the half-open range [from, to), and to must not exceed the text's size. An empty range
// is refused, which is what turns away an empty side in a size and "()" in a file name.
bool AllDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    // The cast matters: isdigit is undefined for a negative char, which bytes from 0x80 up can be.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Ignores case, so "CLIP.AVI" passes. A bare ".avi" passes too, and ClassifyOutput refuses it by
// its length.
bool EndsWithAvi(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".avi";
}

// Splits "stem(n)tail" where tail is the last four characters: the name
// without its number and the number, or the whole name and 0.
void SplitNumber(const std::string& name, std::string* base, uint64_t* number) {
  *base = name;
  *number = 0;
  // The shortest match is "(n)" and the tail, 7 characters; this also keeps tailAt - 1 below from
  // wrapping round.
  if (name.size() < 4 + 3) return;
  const size_t tailAt = name.size() - 4;
  if (name[tailAt - 1] != ')') return;
  // Searching backwards takes the last pair of brackets only: "a(1)(2).avi" splits into "a(1).avi"
  // and 2.
  const size_t open = name.rfind('(', tailAt - 1);
  // The distance between the brackets is the digit count plus one, so at most 9 digits pass and
  // stoull cannot overflow. In "a(12).avi" open is 1 and tailAt is 5, which gives 3 for two
  // digits.
  if (open == std::string::npos || !AllDigits(name, open + 1, tailAt - 1) || tailAt - 1 - open > 10) return;
  *number = std::stoull(name.substr(open + 1, tailAt - 1 - open - 1));
  *base = name.substr(0, open) + name.substr(tailAt);
}

// Parses a side of a size: digits only, without a sign.
bool ParseSide(const std::string& text, int* value) {
  // Nine digits at most reach 999999999, which fits an int, so stoi cannot throw. Zero passes
  // here; the callers refuse it where it makes no sense.
  if (!AllDigits(text, 0, text.size()) || text.size() > 9) return false;
  *value = std::stoi(text);
  return true;
}

}  // namespace

bool ParseWindowId(const std::string& text, uint32_t* id) {
  uint64_t value = 0;
  // A lone "0x" is too short for this branch and fails in the decimal one on its x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Eight hex digits are exactly 32 bits.
    if (text.size() > 2 + 8) return false;
    for (size_t i = 2; i < text.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    value = std::stoull(text.substr(2), nullptr, 16);
  } else {
    // Ten digits can exceed 32 bits but not 64, so the value is read whole and the range check
    // below refuses 4294967296 and up.
    if (!AllDigits(text, 0, text.size()) || text.size() > 10) return false;
    value = std::stoull(text);
  }
  if (value == 0 || value > 0xFFFFFFFFull) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

std::string WindowIdText(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(id));
  return text;
}

std::string ParseSize(const std::string& text, Size* size) {
  const size_t x = text.find_first_of("xX");
  Size parsed;
  // The test for npos must come first, since x + 1 would wrap to 0 without a separator. In
  // "1280x720x3" the second side is "720x3" and fails as not all digits.
  if (x == std::string::npos || !ParseSide(text.substr(0, x), &parsed.width) ||
      !ParseSide(text.substr(x + 1), &parsed.height)) {
    return "the size \"" + text + "\" is not WIDTHxHEIGHT, for example 1280x720";
  }
  if (parsed.width < 1 || parsed.height < 1) return "the size " + text + " has a side of 0";
  if (parsed.width > kMaxDimension || parsed.height > kMaxDimension) {
    return "the size " + text + " is larger than " + std::to_string(kMaxDimension) + " pixels a side";
  }
  *size = parsed;
  return "";
}

std::string ParseRegion(const std::string& text, Area* area) {
  const std::string form = "the region \"" + text + "\" is not X,Y,WIDTH,HEIGHT, for example 0,0,1280,720";
  int values[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part takes all the remaining text, so a fifth value leaves a comma in it and
    // ParseSide refuses it.
    const size_t comma = i < 3 ? text.find(',', at) : text.size();
    if (comma == std::string::npos) return form;
    const std::string part = text.substr(at, comma - at);
    if (!ParseSide(part, &values[i])) {
      // Only X and Y get this message; a minus sign before a width or height is reported as a
      // wrong form.
      if (!part.empty() && part[0] == '-' && i < 2) return "the region " + text + " starts left of or above the screen";
      return form;
    }
    at = comma + 1;
  }
  if (values[2] < 1 || values[3] < 1) return "the region " + text + " has a side of 0";
  if (values[2] > kMaxDimension || values[3] > kMaxDimension) {
    return "the region " + text + " is larger than " + std::to_string(kMaxDimension) + " pixels a side";
  }
  *area = Area{values[0], values[1], values[2], values[3]};
  return "";
}

// Tests the right and bottom edges only; ParseRegion has already refused negative positions.
// Touching the edge is allowed: x 640 with width 1280 fits a screen 1920 wide. The sums are made
// in 64 bits so that a large position cannot overflow an int.
std::string CheckInsideScreen(const Area& area, int screenWidth, int screenHeight) {
  if (static_cast<int64_t>(area.x) + area.width <= screenWidth &&
      static_cast<int64_t>(area.y) + area.height <= screenHeight) {
    return "";
  }
  return "the region " + std::to_string(area.x) + "," + std::to_string(area.y) + "," + std::to_string(area.width) +
         "," + std::to_string(area.height) + " reaches past the screen, which is " + std::to_string(screenWidth) + "x" +
         std::to_string(screenHeight);
}

Size EvenSize(int width, int height) {
  // Rounds each side down to even, 1281x721 to 1280x720. A side of 1 would become 0, so the lines
  // below raise it to 2.
  Size even{width - width % 2, height - height % 2};
  if (even.width < 2) even.width = 2;
  if (even.height < 2) even.height = 2;
  return even;
}

std::string ParseFourcc(const std::string& text, FOURCC* fourcc) {
  if (text.empty() || text.size() > 4) return "the codec \"" + text + "\" is not a four-character code";
  // Short codes are padded with spaces on the right and letters become capitals, so "mjpg"
  // compares equal to kMjpg.
  char c[4] = {' ', ' ', ' ', ' '};
  for (size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(ch) && ch != ' ') return "the codec \"" + text + "\" is not a four-character code";
    c[i] = static_cast<char>(std::toupper(ch));
  }
  if (c[0] == ' ') return "the codec \"" + text + "\" is not a four-character code";
  *fourcc = mmioFOURCC(c[0], c[1], c[2], c[3]);
  return "";
}

std::string FourccName(FOURCC fourcc) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    // mmioFOURCC keeps the first character in the lowest byte, so the bytes are taken from the
    // bottom up.
    const auto c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    name += c >= 32 && c < 127 ? c : '?';
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

AVICOMPRESSOPTIONS MakeCompressOptions(const CodecRequest& request) {
  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.fccHandler = request.handler;
  // The request counts quality up to 100 where Video for Windows counts to 10000: 75 becomes 7500.
  // A negative value leaves the choice to the codec.
  options.dwQuality = request.quality < 0 ? ICQUALITY_DEFAULT : static_cast<DWORD>(request.quality) * 100;
  if (request.keyEvery > 0) {
    options.dwKeyFrameEvery = static_cast<DWORD>(request.keyEvery);
    // Without this flag the key frame interval is not heeded.
    options.dwFlags |= AVICOMPRESSF_KEYFRAMES;
  }
  return options;
}

// An empty string or a negative number means not given, so --crf 0 counts as given. The H264
// options must stay first: MakeSettingsBlock names the front entry when it refuses them for
// another codec.
std::vector<std::string> SettingsGiven(const CodecSettingsRequest& s) {
  std::vector<std::string> given;
  if (!s.preset.empty()) given.push_back("--preset");
  if (!s.tune.empty()) given.push_back("--tune");
  if (s.crf >= 0) given.push_back("--crf");
  if (s.qp >= 0) given.push_back("--qp");
  if (!s.bitrate.empty()) given.push_back("--bitrate");
  if (s.lossless) given.push_back("--lossless");
  if (!s.chroma.empty()) given.push_back("--chroma");
  if (s.zlibLevel >= 0) given.push_back("--zlib-level");
  return given;
}

bool ParseBitrate(const std::string& text, uint32_t* kbps) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Up to 9 digits, times 1000 for M, stay well inside 64 bits, so the range is checked after
  // scaling: "8M" gives 8000, "800k" and "800" both give 800.
  if (digits == 0 || digits > 9) return false;
  uint64_t value = std::stoull(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  if (unit == "M" || unit == "m") {
    value *= 1000;
  } else if (!unit.empty() && unit != "k" && unit != "K") {
    return false;
  }
  if (value == 0 || value > kMaxKbps) return false;
  *kbps = static_cast<uint32_t>(value);
  return true;
}

// Leaves the block empty when no setting is given and on every error, because it is cleared first
// and filled last.
std::string MakeSettingsBlock(FOURCC handler, const CodecSettingsRequest& s, int quality, std::vector<uint8_t>* block) {
  block->clear();
  const std::vector<std::string> given = SettingsGiven(s);
  if (given.empty()) return "";
  const std::string name = FourccName(handler);
  // Which compressor each setting belongs to.
  const bool h264 = !s.preset.empty() || !s.tune.empty() || s.crf >= 0 || s.qp >= 0 || !s.bitrate.empty() || s.lossless;
  const bool mjpg = !s.chroma.empty();
  const bool zmbv = s.zlibLevel >= 0;
  auto foreign = [&](const std::string& option, const char* owner) {
    return option + " is a setting of " + owner + ", and the codec is " + name;
  };
  // Once these three tests pass, every setting given belongs to the handler. As at least one was
  // given, a handler that is neither H264 nor MJPG must be ZMBV with a level of 0 or more, which
  // the end of the function relies on.
  if (handler != kH264 && h264) return foreign(given.front(), "H264");
  if (handler != kMjpg && mjpg) return foreign("--chroma", "MJPG");
  if (handler != kZmbv && zmbv) return foreign("--zlib-level", "ZMBV");

  if (handler == kH264) {
    const int rateChoices =
        (s.crf >= 0 ? 1 : 0) + (s.qp >= 0 ? 1 : 0) + (!s.bitrate.empty() ? 1 : 0) + (s.lossless ? 1 : 0);
    if (rateChoices > 1) return "--crf, --qp, --bitrate and --lossless each set how H264 spends bits: give one";
    // --quality clashes only with a rate choice; beside --preset or --tune alone it is accepted.
    if (quality >= 0 && rateChoices > 0) {
      const std::string which = s.crf >= 0           ? "--crf"
                                : s.qp >= 0          ? "--qp"
                                : !s.bitrate.empty() ? "--bitrate"
                                                     : "--lossless";
      return "--quality and " + which + " both set the quality of H264: give one";
    }
    // Starting values, which the options below replace one by one. With --preset alone, the rate
    // control stays H264_RC_CRF.
    H264SETTINGS h{{kH264, H264SETTINGS_VERSION, sizeof(H264SETTINGS)},
                   H264_MODE_YUV420,
                   H264_PRESET_VERYFAST,
                   H264_RC_CRF,
                   23,
                   23,
                   8000,
                   0,
                   H264_TUNE_NONE};
    if (!s.preset.empty()) {
      DWORD index = 0;
      while (index < std::size(kPresets) && s.preset != kPresets[index]) ++index;
      if (index == std::size(kPresets)) {
        std::string names;
        for (const char* p : kPresets) names += (names.empty() ? "" : ", ") + std::string(p);
        return "the preset \"" + s.preset + "\" is not one of H264's: " + names;
      }
      h.dwPreset = H264_PRESET_ULTRAFAST + index;
    }
    if (s.tune == "zerolatency") {
      h.dwTune = H264_TUNE_ZEROLATENCY;
    } else if (!s.tune.empty() && s.tune != "none") {
      return "the tune \"" + s.tune + "\" is not one of H264's: none, zerolatency";
    }
    // Only the upper limits need a test, as a negative value means not given.
    if (s.crf > 51) return "--crf " + std::to_string(s.crf) + " is out of range: CRF runs from 0 (best) to 51";
    if (s.qp > 51) return "--qp " + std::to_string(s.qp) + " is out of range: QP runs from 0 (best) to 51";
    if (s.crf >= 0) {
      h.dwRateControl = H264_RC_CRF;
      h.dwCrf = static_cast<DWORD>(s.crf);
    } else if (s.qp >= 0) {
      h.dwRateControl = H264_RC_QP;
      h.dwQp = static_cast<DWORD>(s.qp);
    } else if (!s.bitrate.empty()) {
      uint32_t kbps = 0;
      if (!ParseBitrate(s.bitrate, &kbps)) {
        return "the bit rate \"" + s.bitrate + "\" is not 1 to 1000000 kbit/s (for example 8000, 800k or 8M)";
      }
      h.dwRateControl = H264_RC_BITRATE;
      h.dwKbps = kbps;
    } else if (s.lossless) {
      // Lossless changes the mode and leaves the rate control at its starting value.
      h.dwMode = H264_MODE_LOSSLESS_RGB;
    }
    AsBlock(h, block);
    return "";
  }
  if (handler == kMjpg) {
    MJPGSETTINGS m{{kMjpg, MJPGSETTINGS_VERSION, sizeof(MJPGSETTINGS)}, MJPG_SUBSAMPLING_420, 0};
    if (s.chroma == "420" || s.chroma == "4:2:0") {
      m.dwSubsampling = MJPG_SUBSAMPLING_420;
    } else if (s.chroma == "422" || s.chroma == "4:2:2") {
      m.dwSubsampling = MJPG_SUBSAMPLING_422;
    } else if (s.chroma == "444" || s.chroma == "4:4:4") {
      m.dwSubsampling = MJPG_SUBSAMPLING_444;
    } else {
      return "the chroma subsampling \"" + s.chroma + "\" is not 420, 422 or 444";
    }
    AsBlock(m, block);
    return "";
  }
  // ZMBV
  if (s.zlibLevel > 9) return "--zlib-level " + std::to_string(s.zlibLevel) + " is out of range: 0 (none) to 9";
  ZMBVSETTINGS z{{kZmbv, ZMBVSETTINGS_VERSION, sizeof(ZMBVSETTINGS)}, static_cast<DWORD>(s.zlibLevel), 1, 300};
  AsBlock(z, block);
  return "";
}

std::string ClassifyOutput(const std::string& argument, bool isFolder, OutputTarget* target) {
  if (argument.empty()) return "the output name is empty";
  if (argument.find('\\') != std::string::npos) {
    return "the output \"" + argument + "\" holds a backslash, which the recorder takes for a folder separator";
  }
  OutputTarget t;
  // A trailing slash names a folder even when isFolder is false, so a folder need not be reported
  // as one by the caller.
  if (isFolder || argument.back() == '/') {
    t.folderMode = true;
    t.folder = argument.back() == '/' ? argument : argument + "/";
    *target = t;
    return "";
  }
  const size_t slash = argument.rfind('/');
  const std::string name = slash == std::string::npos ? argument : argument.substr(slash + 1);
  if (!EndsWithAvi(name) || name.size() == 4) {
    return "the output file \"" + argument + "\" must end in .avi (or name a folder, with a trailing /)";
  }
  t.file = argument;
  // The folder keeps its trailing slash in both modes: "out/cap.avi" gives "out/", and a bare
  // "cap.avi" gives "./".
  t.folder = slash == std::string::npos ? "./" : argument.substr(0, slash + 1);
  *target = t;
  return "";
}

std::string RecorderName(const OutputTarget& target) { return target.folderMode ? target.folder : target.file; }

// Expects a name without its folder. For a target "cap.avi" it accepts "cap.avi" and "cap(2).avi"
// but not "cap(0).avi". In folder mode the shape of the digits is checked, not whether they form a
// real date.
bool BelongsToRecording(const OutputTarget& target, const std::string& name) {
  std::string base;
  uint64_t number = 0;
  SplitNumber(name, &base, &number);
  if (target.folderMode) {
    // YYYYMMDD-HHMMSS.avi
    return base.size() == 19 && AllDigits(base, 0, 8) && base[8] == '-' && AllDigits(base, 9, 15) &&
           base.compare(15, 4, ".avi") == 0;
  }
  const size_t slash = target.file.rfind('/');
  const std::string given = slash == std::string::npos ? target.file : target.file.substr(slash + 1);
  // The direct comparison is needed when the given name itself ends in a number: "cap(1).avi"
  // splits into "cap.avi", which would not match.
  return name == given || (number > 0 && base == given);
}

bool WrittenBefore(const std::string& a, const std::string& b) {
  std::string baseA, baseB;
  uint64_t numberA = 0, numberB = 0;
  SplitNumber(a, &baseA, &numberA);
  SplitNumber(b, &baseB, &numberB);
  // Numbers are compared as numbers, so "cap(2).avi" comes before "cap(10).avi", and a name
  // without a number counts as 0 and comes first. The last comparison separates names such as
  // "cap(1).avi" and "cap(01).avi", which keeps this a strict order fit for sorting.
  if (baseA != baseB) return baseA < baseB;
  if (numberA != numberB) return numberA < numberB;
  return a < b;
}

bool Utf8ToWide(const std::string& text, std::wstring* wide) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text, so a sequence cut off at the end is
    // refused before it is read.
    if (extra > 0 && i + static_cast<size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      code = (code << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // The table is indexed by the number of continuation bytes: C0 80 decodes to 0, below the 0x80
    // that two bytes must reach, and is refused.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    out += static_cast<wchar_t>(code);
    i += 1 + static_cast<size_t>(extra);
  }
  *wide = out;
  return true;
}

std::string WideToUtf8(const std::wstring& wide) {
  std::string out;
  for (wchar_t w : wide) {
    auto code = static_cast<char32_t>(w);
    // Unlike Utf8ToWide this cannot fail: a value that is no Unicode character becomes the
    // replacement character U+FFFD, so text holding one does not survive a round trip.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      // The lead byte carries the top bits and each later byte six more: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace Avirec
