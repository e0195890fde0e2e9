// The authority entry sent to a server that requires one. The platform looks
// up the entry for a local display itself, by libxcb's rules, so that making
// a connection takes no lock that a stalled one could hold: a server started
// with an authority file accepts a connection exactly when the file named by
// $XAUTHORITY holds a matching cookie.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <vartel/platform/gdi.h>

#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

constexpr uint16_t kFamilyLocal = 256;
constexpr uint16_t kFamilyWild = 65535;

struct Entry {
  uint16_t family;
  std::string address;
  std::string number;  // empty: any display
  std::string name;
  std::string data;
};

// Writes entries in the authority file's form: each field a big-endian
// 16-bit length and its bytes, after the family.
void WriteAuthority(const std::string& path, const std::vector<Entry>& entries) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put16 = [&](uint16_t v) {
    const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    out.write(bytes, 2);
  };
  auto putField = [&](const std::string& s) {
    put16(static_cast<uint16_t>(s.size()));
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
  };
  for (const Entry& e : entries) {
    put16(e.family);
    putField(e.address);
    putField(e.number);
    putField(e.name);
    putField(e.data);
  }
}

// Sets an environment variable while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_previous = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (m_previous) {
      ::setenv(m_name, m_previous->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_previous;
};

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

TEST(Authority, ConnectionsCarryTheMatchingCookie) {
  if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  const std::string cookie = "\x13\x57\x9b\xdf\x02\x46\x8a\xce\x11\x22\x33\x44\x55\x66\x77\x88";
  const std::string other = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
  TempDir dir;
  // The server takes every cookie of its file, whatever display it names;
  // the wild entry also lets the fixture's own check connect.
  const std::string serverFile = dir.File("server");
  WriteAuthority(serverFile, {{kFamilyWild, "", "", "MIT-MAGIC-COOKIE-1", cookie}});
  ScopedVariable authority("XAUTHORITY", serverFile);
  XvfbServer server("320x240x24", {"-auth", serverFile});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string number = server.display().substr(1);
  const std::string host = HostName();
  const std::string wrongNumber = std::to_string(std::stoi(number) + 1);

  const struct {
    const char* description;
    std::vector<Entry> entries;
    bool connects;
  } cases[] = {
      {"a wild entry", {{kFamilyWild, "", "", "MIT-MAGIC-COOKIE-1", cookie}}, true},
      {"a local entry for this host and display", {{kFamilyLocal, host, number, "MIT-MAGIC-COOKIE-1", cookie}}, true},
      {"a local entry for this host and any display", {{kFamilyLocal, host, "", "MIT-MAGIC-COOKIE-1", cookie}}, true},
      {"the matching entry after others that do not match",
       {{kFamilyLocal, host, wrongNumber, "MIT-MAGIC-COOKIE-1", other},
        {kFamilyLocal, host + "x", number, "MIT-MAGIC-COOKIE-1", other},
        {kFamilyLocal, host, number, "OTHER-KIND-1", other},
        {kFamilyLocal, host, number, "MIT-MAGIC-COOKIE-1", cookie}},
       true},
      {"the first of two matching entries counts",
       {{kFamilyLocal, host, number, "MIT-MAGIC-COOKIE-1", cookie}, {kFamilyWild, "", "", "MIT-MAGIC-COOKIE-1", other}},
       true},
      {"the right cookie, for another display only",
       {{kFamilyLocal, host, wrongNumber, "MIT-MAGIC-COOKIE-1", cookie}},
       false},
      {"the right cookie, for another host only",
       {{kFamilyLocal, host + "x", number, "MIT-MAGIC-COOKIE-1", cookie}},
       false},
      {"a wrong cookie", {{kFamilyLocal, host, number, "MIT-MAGIC-COOKIE-1", other}}, false},
      {"an empty file", {}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.description);
    const std::string path = dir.File("client" + std::to_string(i));
    WriteAuthority(path, c.entries);
    ScopedVariable clientAuthority("XAUTHORITY", path);
    HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    EXPECT_EQ(screen != nullptr, c.connects);
    if (screen != nullptr) DeleteDC(screen);
  }
  {
    SCOPED_TRACE("no file at all");
    ScopedVariable clientAuthority("XAUTHORITY", dir.File("missing"));
    EXPECT_EQ(CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr), nullptr);
  }
}

}  // namespace
}  // namespace Vartel::Testing
