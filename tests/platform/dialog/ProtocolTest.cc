// The dialog program's protocol: what one side writes, the other reads back
// exactly, and a request that breaks the rules is refused whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dialog/protocol.h"

namespace Vartel::Platform::Dialog::Protocol {
namespace {

// Checks the text protocol in layers, from a single line to whole requests and answers, with no
// process or socket involved. Line and Split turn fields into one escaped line and back,
// LineBuffer cuts a byte stream into lines, and RequestReader takes a request line by line until
// its state is no longer More. Encoded text ends in a newline, but Split and Take want the line
// without it, so the tests cut it off in between.
TEST(ProtocolTest, FieldsRoundTripWhateverTheyHold) {
  const Fields fields = {"plain", "", "tab\there", "line\nbreak", "back\\slash\\t", "cr\r", "ünïcode"};
  const std::string line = Line(fields);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the fields hold
  Fields back;
  ASSERT_TRUE(Split(line.substr(0, line.size() - 1), &back));
  EXPECT_EQ(back, fields);
  // A backslash has to start a known escape. With nothing after it, or with an x, Split fails
  // instead of passing it through as text.
  for (const char* bad : {"ends in a backslash\\", "unknown \\x escape"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Split(bad, &back));
  }
}

TEST(ProtocolTest, LinesComeWholeAndLongOnesStopTheStream) {
  LineBuffer buffer;
  std::string line;
  // The bytes stop in the middle of the second line, so "sec" has to stay buffered until the next
  // Append completes it.
  buffer.Append("first\nsec", 9);
  ASSERT_TRUE(buffer.Next(&line));
  EXPECT_EQ(line, "first");
  EXPECT_FALSE(buffer.Next(&line));
  buffer.Append("ond\n", 4);
  ASSERT_TRUE(buffer.Next(&line));
  EXPECT_EQ(line, "second");
  const std::string huge(kMaxLine + 1, 'x');
  buffer.Append(huge.data(), huge.size());
  EXPECT_FALSE(buffer.Next(&line));
  EXPECT_TRUE(buffer.overflowed());
  // Overflow is final: these bytes hold two newlines, yet no line comes out after the one that was
  // too long.
  buffer.Append("\nmore\n", 6);
  EXPECT_FALSE(buffer.Next(&line));
}

Request SampleRequest() {
  Request r;
  r.title = "Title\twith a tab";
  Compressor plain;
  plain.fourcc = "DIB ";
  plain.name = "Full Frames";
  plain.description = "as they are";
  Compressor rich;
  rich.fourcc = "H264";
  rich.name = "H.264";
  rich.description = "lossy or lossless";
  rich.quality = true;
  rich.qualityValue = 7700;
  rich.qualityChosen = true;
  rich.qualityText = "CRF 11.7";
  // The numbers are minimum, maximum, step and value. Labels, when given, match the range one to
  // one: 0 to 1 needs two. The value need not lie on a step: 8000 is not a multiple of 500 away
  // from 1.
  rich.settings = {{"Mode", 0, 1, 1, 1, {"lossy", "lossless"}}, {"Bit rate", 1, 1000000, 500, 8000, {}}};
  rich.keyFrames = true;
  rich.keyFrameEvery = 25;
  rich.maxKeyFrameEvery = 100000;
  r.compressors = {plain, rich};
  r.selected = 1;
  return r;
}

// Each line in the text must end in a newline. Without one, end is npos, start wraps round to 0
// and the text is read again from its beginning. Text that runs out early gives More.
RequestReader::State Read(const std::string& text, RequestReader* reader) {
  RequestReader::State state = RequestReader::State::More;
  size_t start = 0;
  while (state == RequestReader::State::More && start < text.size()) {
    const size_t end = text.find('\n', start);
    state = reader->Take(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  return state;
}

TEST(ProtocolTest, RequestRoundTrips) {
  const Request sent = SampleRequest();
  RequestReader reader;
  ASSERT_EQ(Read(EncodeRequest(sent), &reader), RequestReader::State::Done);
  const Request& got = reader.request();
  EXPECT_EQ(got.title, sent.title);
  EXPECT_EQ(got.selected, 1u);
  ASSERT_EQ(got.compressors.size(), 2u);
  EXPECT_FALSE(got.compressors[0].quality);
  EXPECT_FALSE(got.compressors[0].keyFrames);
  EXPECT_TRUE(got.compressors[0].settings.empty());
  const Compressor& c = got.compressors[1];
  EXPECT_EQ(c.fourcc, "H264");
  EXPECT_TRUE(c.quality);
  EXPECT_EQ(c.qualityValue, 7700u);
  EXPECT_TRUE(c.qualityChosen);
  EXPECT_EQ(c.qualityText, "CRF 11.7");
  ASSERT_EQ(c.settings.size(), 2u);
  EXPECT_EQ(c.settings[0].labels, (std::vector<std::string>{"lossy", "lossless"}));
  EXPECT_EQ(c.settings[0].value, 1u);
  EXPECT_EQ(c.settings[1].maxValue, 1000000u);
  EXPECT_EQ(c.settings[1].step, 500u);
  EXPECT_EQ(c.keyFrameEvery, 25u);
  EXPECT_EQ(c.maxKeyFrameEvery, 100000u);
}

TEST(ProtocolTest, BadRequestsAreRefused) {
  // A valid beginning with one compressor, so index 0 is the only one to select. Several cases add
  // a single bad line and no end line: the reader must refuse at that line, or Read would return
  // More.
  const std::string head = "vartel-compressor-dialog\t1\ntitle\tT\ncompressor\tMJPG\tM\td\n";
  struct Case {
    const char* description;
    std::string text;
    RequestReader::State state;
  };
  const Case cases[] = {
      {"another version", "vartel-compressor-dialog\t2\n", RequestReader::State::BadVersion},
      {"no greeting", "title\tT\n", RequestReader::State::Bad},
      {"no compressor", "vartel-compressor-dialog\t1\ntitle\tT\nselect\t0\nend\n", RequestReader::State::Bad},
      {"selects past the list", head + "select\t1\nend\n", RequestReader::State::Bad},
      {"a setting before any compressor", "vartel-compressor-dialog\t1\nsetting\tS\t0\t1\t1\t0\n",
       RequestReader::State::Bad},
      {"a value outside its range", head + "setting\tS\t2\t5\t1\t9\n", RequestReader::State::Bad},
      {"labels that do not match the range", head + "setting\tS\t0\t2\t1\t0\ta\tb\n", RequestReader::State::Bad},
      {"a step of 0", head + "setting\tS\t0\t2\t0\t0\n", RequestReader::State::Bad},
      {"a quality past 10000", head + "quality\t10001\t0\tq\n", RequestReader::State::Bad},
      {"key frames past their maximum", head + "keyframes\t11\t10\n", RequestReader::State::Bad},
      {"a number with a sign", head + "select\t-0\nend\n", RequestReader::State::Bad},
      {"an unknown line", head + "colour\tred\n", RequestReader::State::Bad},
      {"a good one", head + "quality\t8500\t0\tJPEG quality 85\nselect\t0\nend\n", RequestReader::State::Done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RequestReader reader;
    EXPECT_EQ(Read(c.text, &reader), c.state);
  }
}

TEST(ProtocolTest, AnswersRoundTrip) {
  Values chosen;
  chosen.index = 2;
  chosen.quality = 6500;
  chosen.keyFrameEvery = 30;
  chosen.settings = {0, 3, 8000};
  Fields f;
  std::string line = EncodeChosen(chosen);
  ASSERT_TRUE(Split(line.substr(0, line.size() - 1), &f));
  Values back;
  // ParseChosen gets the fields alone, not the compressors offered, so checking the index and
  // settings against those is left to its caller.
  ASSERT_TRUE(ParseChosen(f, &back));
  EXPECT_EQ(back.index, 2u);
  EXPECT_EQ(back.quality, std::optional<uint32_t>(6500));
  EXPECT_EQ(back.keyFrameEvery, 30u);
  EXPECT_EQ(back.settings, chosen.settings);

  // back still holds 6500 from the first parse, so ParseDescribe must clear the quality, and
  // replace the settings rather than add to them.
  chosen.quality.reset();
  line = EncodeDescribe(77, chosen);
  ASSERT_TRUE(Split(line.substr(0, line.size() - 1), &f));
  uint32_t id = 0;
  ASSERT_TRUE(ParseDescribe(f, &id, &back));
  EXPECT_EQ(id, 77u);
  EXPECT_FALSE(back.quality.has_value());
  EXPECT_EQ(back.settings, chosen.settings);
  // The quality is a number or the word default, and the key frame field after it is required even
  // when there are no settings.
  EXPECT_FALSE(ParseChosen({"chosen", "1", "lots", "0"}, &back));
  EXPECT_FALSE(ParseChosen({"chosen", "1", "default"}, &back));
}

}  // namespace
}  // namespace Vartel::Platform::Dialog::Protocol
