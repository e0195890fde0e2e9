#include "Options.h"

#include <cctype>
#include <cstdio>

#include <vartel/platform/codec_settings.h>

namespace Avirec {
namespace {

constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');

bool AllDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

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
  if (name.size() < 4 + 3) return;
  const size_t tailAt = name.size() - 4;
  if (name[tailAt - 1] != ')') return;
  const size_t open = name.rfind('(', tailAt - 1);
  if (open == std::string::npos || !AllDigits(name, open + 1, tailAt - 1) || tailAt - 1 - open > 10) return;
  *number = std::stoull(name.substr(open + 1, tailAt - 1 - open - 1));
  *base = name.substr(0, open) + name.substr(tailAt);
}

// Parses a side of a size: digits only, without a sign.
bool ParseSide(const std::string& text, int* value) {
  if (!AllDigits(text, 0, text.size()) || text.size() > 9) return false;
  *value = std::stoi(text);
  return true;
}

}  // namespace

bool ParseWindowId(const std::string& text, uint32_t* id) {
  uint64_t value = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() > 2 + 8) return false;
    for (size_t i = 2; i < text.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    value = std::stoull(text.substr(2), nullptr, 16);
  } else {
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

Size EvenSize(int width, int height) {
  Size even{width - width % 2, height - height % 2};
  if (even.width < 2) even.width = 2;
  if (even.height < 2) even.height = 2;
  return even;
}

std::string ParseFourcc(const std::string& text, FOURCC* fourcc) {
  if (text.empty() || text.size() > 4) return "the codec \"" + text + "\" is not a four-character code";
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
  options.dwQuality = request.quality < 0 ? ICQUALITY_DEFAULT : static_cast<DWORD>(request.quality) * 100;
  if (request.keyEvery > 0) {
    options.dwKeyFrameEvery = static_cast<DWORD>(request.keyEvery);
    options.dwFlags |= AVICOMPRESSF_KEYFRAMES;
  }
  return options;
}

bool NeedsEvenSize(const AVICOMPRESSOPTIONS& options) {
  if (options.fccHandler != kH264) return false;
  // Without a state block the compressor's default mode, 4:2:0, applies.
  if (options.lpParms == nullptr || options.cbParms < sizeof(H264SETTINGS)) return true;
  const auto* settings = static_cast<const H264SETTINGS*>(options.lpParms);
  return settings->dwMode != H264_MODE_LOSSLESS_RGB;
}

std::string ClassifyOutput(const std::string& argument, bool isFolder, OutputTarget* target) {
  if (argument.empty()) return "the output name is empty";
  if (argument.find('\\') != std::string::npos) {
    return "the output \"" + argument + "\" holds a backslash, which the recorder takes for a folder separator";
  }
  OutputTarget t;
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
  t.folder = slash == std::string::npos ? "./" : argument.substr(0, slash + 1);
  *target = t;
  return "";
}

std::string RecorderName(const OutputTarget& target) { return target.folderMode ? target.folder : target.file; }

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
  return name == given || (number > 0 && base == given);
}

bool WrittenBefore(const std::string& a, const std::string& b) {
  std::string baseA, baseB;
  uint64_t numberA = 0, numberB = 0;
  SplitNumber(a, &baseA, &numberA);
  SplitNumber(b, &baseB, &numberB);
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
    if (extra > 0 && i + static_cast<size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    out += static_cast<wchar_t>(code);
    i += 1 + static_cast<size_t>(extra);
  }
  *wide = out;
  return true;
}

}  // namespace Avirec
