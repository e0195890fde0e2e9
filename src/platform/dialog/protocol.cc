/*
 * Turns the dialog's messages into lines of text and reads them back. On the way out, each encoder
 * builds a list of fields and passes it to Line, which escapes and joins them. On the way in, raw
 * bytes go through LineBuffer, which yields one line per call to Next, and Split undoes the
 * escaping before a line's meaning is looked at. A request spans several lines, so RequestReader
 * gathers it over successive Take calls, while an answer or a question fits in one line and is
 * parsed from its fields alone.
 */
#include "platform/dialog/protocol.h"

namespace Vartel::Platform::Dialog::Protocol {
namespace {

// Leaves no raw TAB or LF in a field, so LineBuffer can look for LF and Split for TAB without
// mistaking field text for a separator.
void Escape(std::string_view text, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        *out += c;
    }
  }
}

std::string Number(uint32_t v) { return std::to_string(v); }

std::string Quality(const std::optional<uint32_t>& quality) {
  return quality.has_value() ? Number(*quality) : "default";
}

bool ParseQuality(const std::string& text, std::optional<uint32_t>* quality) {
  if (text == "default") {
    quality->reset();
    return true;
  }
  uint32_t v = 0;
  if (!ParseNumber(text, 10000, &v)) return false;
  *quality = v;
  return true;
}

// Takes all fields from the given position to the end. No fields there means an empty list and
// success, as for a compressor without settings.
bool ParseSettings(const Fields& fields, size_t from, std::vector<uint32_t>* settings) {
  settings->clear();
  for (size_t i = from; i < fields.size(); ++i) {
    uint32_t v = 0;
    if (!ParseNumber(fields[i], UINT32_MAX, &v)) return false;
    settings->push_back(v);
  }
  return true;
}

}  // namespace

std::string Line(const Fields& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '\t';
    Escape(fields[i], &out);
  }
  out += '\n';
  return out;
}

bool Split(std::string_view line, Fields* fields) {
  // Starting with one empty field means the result is never empty, so callers may read the first
  // field unchecked. An empty line gives one empty field, and "a" followed by TAB gives "a" and
  // "".
  fields->assign(1, std::string());
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields->emplace_back();
      continue;
    }
    if (c != '\\') {
      fields->back() += c;
      continue;
    }
    // Steps onto the escaped character, which the loop's own increment then passes. A backslash at
    // the very end has nothing to escape and is refused.
    if (++i == line.size()) return false;
    switch (line[i]) {
      case '\\':
        fields->back() += '\\';
        break;
      case 't':
        fields->back() += '\t';
        break;
      case 'n':
        fields->back() += '\n';
        break;
      case 'r':
        fields->back() += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

bool ParseNumber(std::string_view text, uint32_t maxValue, uint32_t* value) {
  // UINT32_MAX has ten digits, and even 9999999999 fits the 64-bit sum, so the range check below
  // sees the true value. Leading zeros count towards the ten. On failure *value is left untouched.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > maxValue) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Lines already taken stay in m_data before m_start and are erased together once no whole line
// remains, so several lines from one read cost a single move.
bool LineBuffer::Next(std::string* line) {
  if (m_overflowed) return false;
  const size_t end = m_data.find('\n', m_start);
  if (end == std::string::npos) {
    // The limit excludes the LF: 65536 pending bytes may still become a valid line, 65537 cannot.
    if (m_data.size() - m_start > kMaxLine) m_overflowed = true;
    // Keep only the part of a line not yet whole.
    m_data.erase(0, m_start);
    m_start = 0;
    return false;
  }
  if (end - m_start > kMaxLine) {
    m_overflowed = true;
    return false;
  }
  line->assign(m_data, m_start, end - m_start);
  m_start = end + 1;
  return true;
}

// Order carries meaning here: quality, setting and keyframes lines name no compressor, and the
// reader gives them to the latest compressor line.
std::string EncodeRequest(const Request& request) {
  std::string out = Line({kMagic, Number(kVersion)});
  out += Line({"title", request.title});
  for (const Compressor& c : request.compressors) {
    out += Line({"compressor", c.fourcc, c.name, c.description});
    if (c.quality) out += Line({"quality", Number(c.qualityValue), c.qualityChosen ? "1" : "0", c.qualityText});
    for (const Setting& s : c.settings) {
      Fields fields = {"setting", s.name, Number(s.minValue), Number(s.maxValue), Number(s.step), Number(s.value)};
      fields.insert(fields.end(), s.labels.begin(), s.labels.end());
      out += Line(fields);
    }
    if (c.keyFrames) out += Line({"keyframes", Number(c.keyFrameEvery), Number(c.maxKeyFrameEvery)});
  }
  out += Line({"select", Number(static_cast<uint32_t>(request.selected))});
  out += Line({"end"});
  return out;
}

RequestReader::State RequestReader::Take(std::string_view line) {
  // Done, Bad and BadVersion are final; later lines change nothing.
  if (m_state != State::More) return m_state;
  Fields f;
  if (!Split(line, &f)) return Fail();
  if (!m_started) {
    if (f.size() != 2 || f[0] != kMagic) return Fail();
    // Compared as text, so "01" is a different version from "1".
    if (f[1] != Number(kVersion)) return m_state = State::BadVersion;
    m_started = true;
    return m_state;
  }
  const std::string& what = f[0];
  std::vector<Compressor>& list = m_request.compressors;
  if (what == "title" && f.size() == 2) {
    m_request.title = f[1];
  } else if (what == "compressor" && f.size() == 4) {
    Compressor c;
    c.fourcc = f[1];
    c.name = f[2];
    c.description = f[3];
    list.push_back(std::move(c));
  } else if (what == "quality" && f.size() == 4 && !list.empty() && !list.back().quality) {
    // A second quality line for the same compressor does not reach this branch and fails in the
    // last one.
    Compressor& c = list.back();
    c.quality = true;
    if (!ParseNumber(f[1], 10000, &c.qualityValue) || (f[2] != "0" && f[2] != "1")) return Fail();
    c.qualityChosen = f[2] == "1";
    c.qualityText = f[3];
  } else if (what == "setting" && f.size() >= 6 && !list.empty()) {
    Setting s;
    s.name = f[1];
    if (!ParseNumber(f[2], UINT32_MAX, &s.minValue) || !ParseNumber(f[3], UINT32_MAX, &s.maxValue) ||
        !ParseNumber(f[4], UINT32_MAX, &s.step) || !ParseNumber(f[5], UINT32_MAX, &s.value)) {
      return Fail();
    }
    s.labels.assign(f.begin() + 6, f.end());
    if (s.minValue > s.maxValue || s.value < s.minValue || s.value > s.maxValue || s.step == 0) return Fail();
    // One label per value: 2 to 5 needs four. The range was checked above, so the subtraction
    // cannot wrap, and widening before adding 1 keeps 0 to UINT32_MAX from wrapping to zero.
    if (!s.labels.empty() && s.labels.size() != static_cast<uint64_t>(s.maxValue - s.minValue) + 1) return Fail();
    list.back().settings.push_back(std::move(s));
  } else if (what == "keyframes" && f.size() == 3 && !list.empty() && !list.back().keyFrames) {
    Compressor& c = list.back();
    c.keyFrames = true;
    // The maximum is read first because it bounds the interval: with a maximum of 250, an interval
    // of 300 fails.
    if (!ParseNumber(f[2], UINT32_MAX, &c.maxKeyFrameEvery) ||
        !ParseNumber(f[1], c.maxKeyFrameEvery, &c.keyFrameEvery)) {
      return Fail();
    }
  } else if (what == "select" && f.size() == 2) {
    uint32_t index = 0;
    if (!ParseNumber(f[1], UINT32_MAX, &index)) return Fail();
    m_request.selected = index;
  } else if (what == "end" && f.size() == 1) {
    // The index can be judged only now, since select may arrive before the compressors it counts.
    // Without a select line it stays 0.
    if (list.empty() || m_request.selected >= list.size()) return Fail();
    return m_state = State::Done;
  } else {
    return Fail();
  }
  return m_state;
}

std::string EncodeChosen(const Values& values) {
  Fields f = {"chosen", Number(static_cast<uint32_t>(values.index)), Quality(values.quality),
              Number(values.keyFrameEvery)};
  for (uint32_t v : values.settings) f.push_back(Number(v));
  return Line(f);
}

// The id takes the room of the key-frame interval, so settings start at field 4 here as in
// "chosen".
std::string EncodeDescribe(uint32_t id, const Values& values) {
  Fields f = {"describe", Number(id), Number(static_cast<uint32_t>(values.index)), Quality(values.quality)};
  for (uint32_t v : values.settings) f.push_back(Number(v));
  return Line(f);
}

// A false return may leave *values partly filled, since fields are stored as they are parsed.
bool ParseChosen(const Fields& fields, Values* values) {
  if (fields.size() < 4 || fields[0] != "chosen") return false;
  uint32_t index = 0;
  if (!ParseNumber(fields[1], UINT32_MAX, &index) || !ParseQuality(fields[2], &values->quality) ||
      !ParseNumber(fields[3], UINT32_MAX, &values->keyFrameEvery)) {
    return false;
  }
  values->index = index;
  return ParseSettings(fields, 4, &values->settings);
}

bool ParseDescribe(const Fields& fields, uint32_t* id, Values* values) {
  if (fields.size() < 4 || fields[0] != "describe") return false;
  uint32_t index = 0;
  if (!ParseNumber(fields[1], UINT32_MAX, id) || !ParseNumber(fields[2], UINT32_MAX, &index) ||
      !ParseQuality(fields[3], &values->quality)) {
    return false;
  }
  values->index = index;
  // The line carries no interval, so a reused *values must not keep an old one.
  values->keyFrameEvery = 0;
  return ParseSettings(fields, 4, &values->settings);
}

}  // namespace Vartel::Platform::Dialog::Protocol
