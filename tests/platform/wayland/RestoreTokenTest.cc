// avirec's keeping of the portal's restore tokens in the user's state folder:
// where the folder is, that the folder and the tokens stay private whatever
// the umask or the modes found, that a link in a token's place is never
// followed, and that anything but a token is not handed back to the portal.
// Run as the session's unprivileged user, so that modes mean what they say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "StateFolder.h"
#include "platform/wayland/WaylandStack.h"

namespace Vartel::Testing {
namespace {

using Avirec::PlausibleToken;
using Avirec::StateFolder;
using Avirec::TokenStore;

constexpr const char* kName = "portal-monitor.token";
constexpr const char* kToken = "2f7c1e9a-5b3d-4e8f-9a6c-0d1b2c3e4f5a";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder of the test's own under the session's work folder.
class RestoreTokenTest : public testing::Test {
 protected:
  void SetUp() override {
    m_root = SessionWork("tokens-" + std::to_string(::getpid()));
    std::filesystem::remove_all(m_root);
    std::filesystem::create_directories(m_root);
    m_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(m_umask);
    std::filesystem::remove_all(m_root);
  }
  const std::string& root() const { return m_root; }

 private:
  std::string m_root;
  mode_t m_umask = 022;
};

TEST_F(RestoreTokenTest, TheFolderFollowsTheXdgRules) {
  WAYLAND_REQUIRE();
  struct Row {
    const char* description;
    std::optional<std::string> stateHome, home;
    std::string expected;
  };
  const Row rows[] = {
      {"XDG_STATE_HOME names it", "/srv/state", "/home/u", "/srv/state/avirec"},
      {"a relative XDG_STATE_HOME is ignored", "rel/state", "/home/u", "/home/u/.local/state/avirec"},
      {"an empty XDG_STATE_HOME is ignored", "", "/home/u", "/home/u/.local/state/avirec"},
      {"without XDG_STATE_HOME, under HOME", std::nullopt, "/home/u", "/home/u/.local/state/avirec"},
      {"neither known", std::nullopt, std::nullopt, ""},
  };
  const std::string savedState = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";
  const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    auto set = [](const char* name, const std::optional<std::string>& value) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("XDG_STATE_HOME", row.stateHome);
    set("HOME", row.home);
    EXPECT_EQ(StateFolder(), row.expected);
  }
  ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  ::setenv("HOME", savedHome.c_str(), 1);
  // Without a folder nothing is kept, and nothing is found.
  EXPECT_NE(TokenStore("").Save(kName, kToken), "");
  EXPECT_EQ(TokenStore("").Load(kName), "");
}

// The folder (and the parents it needs) are made 0700 and the token file
// 0600, whatever the umask; a folder found with other modes is set to 0700.
TEST_F(RestoreTokenTest, TheFolderAndTheTokenArePrivate) {
  WAYLAND_REQUIRE();
  struct Row {
    const char* description;
    mode_t umask;
    std::optional<mode_t> existing;  // the folder's mode when it is there before
  };
  const Row rows[] = {
      {"made afresh under the usual umask", 022, std::nullopt},
      {"made afresh under no umask at all", 0, std::nullopt},
      {"made afresh under a umask that takes the owner's write", 0277, std::nullopt},
      {"found open to everyone", 022, 0777},
      {"found readable by others", 022, 0755},
      {"found without the owner's write", 022, 0500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    std::filesystem::remove_all(root() + "/state");
    const std::string parent = root() + "/state/deep";
    const std::string folder = parent + "/avirec";
    if (row.existing) {
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), *row.existing), 0);
    }
    ::umask(row.umask);
    const TokenStore store(folder);
    EXPECT_EQ(store.Save(kName, kToken), "");
    ::umask(022);
    EXPECT_EQ(ModeOf(folder), 0700u);
    if (!row.existing) {
      EXPECT_EQ(ModeOf(parent), 0700u);
      EXPECT_EQ(ModeOf(root() + "/state"), 0700u);
    }
    EXPECT_EQ(ModeOf(folder + "/" + kName), 0600u);
    EXPECT_EQ(store.Load(kName), kToken);
    // A second token replaces the first and leaves nothing else behind.
    EXPECT_EQ(store.Save(kName, "second-token"), "");
    EXPECT_EQ(store.Load(kName), "second-token");
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename(), kName);
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
    ::chmod(folder.c_str(), 0700);
  }
}

// A token file that others may read is taken, and made private.
TEST_F(RestoreTokenTest, AReadableTokenIsMadePrivate) {
  WAYLAND_REQUIRE();
  const std::string folder = root() + "/avirec";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string file = folder + "/" + kName;
  std::ofstream(file) << kToken << "\n";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(TokenStore(folder).Load(kName), kToken);
  EXPECT_EQ(ModeOf(file), 0600u);
}

// A symbolic link where the token belongs is neither read nor written
// through: the file it points to stays as it was, and saving puts a file of
// the tool's own in the link's place.
TEST_F(RestoreTokenTest, ALinkInTheTokensPlaceIsNotFollowed) {
  WAYLAND_REQUIRE();
  const std::string folder = root() + "/avirec";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string target = root() + "/elsewhere";
  std::ofstream(target) << "someone-elses-token\n";
  const std::string file = folder + "/" + kName;
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  const TokenStore store(folder);
  EXPECT_EQ(store.Load(kName), "");
  EXPECT_EQ(store.Save(kName, kToken), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  EXPECT_EQ(store.Load(kName), kToken);
  EXPECT_EQ(ReadFile(target), "someone-elses-token\n");
}

// What a token file holds is handed to the portal only when it can be a
// token; anything else counts as no token, and is never saved either.
TEST_F(RestoreTokenTest, OnlyATokenIsHandedBack) {
  WAYLAND_REQUIRE();
  struct Row {
    const char* description;
    std::string contents;
    std::string loaded;
  };
  const Row rows[] = {
      {"a token and its line end", std::string(kToken) + "\n", kToken},
      {"a token without a line end", kToken, kToken},
      {"the longest token", std::string(256, 'a'), std::string(256, 'a')},
      {"an empty file", "", ""},
      {"a token too long", std::string(257, 'a'), ""},
      {"a space inside", "two words\n", ""},
      {"two lines", "first\nsecond\n", ""},
      {"a control character", "tok\x01en\n", ""},
      {"a path", "../../etc/passwd\n", ""},
  };
  const std::string folder = root() + "/avirec";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const TokenStore store(folder);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    std::ofstream(folder + "/" + kName, std::ios::trunc | std::ios::binary) << row.contents;
    EXPECT_EQ(store.Load(kName), row.loaded);
    std::string token = row.contents;
    if (!token.empty() && token.back() == '\n') token.pop_back();
    EXPECT_EQ(PlausibleToken(token), !row.loaded.empty());
    EXPECT_EQ(store.Save("other.token", token).empty(), !row.loaded.empty());
  }
  // A FIFO in the token's place holds nothing up.
  ASSERT_EQ(::unlink((folder + "/" + kName).c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/" + kName).c_str(), 0600), 0);
  EXPECT_EQ(store.Load(kName), "");
  store.Remove(kName);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + kName)));
}

// A folder that cannot be made says why, and what is in its way is left alone.
TEST_F(RestoreTokenTest, AFolderThatCannotBeMadeSaysWhy) {
  WAYLAND_REQUIRE();
  const std::string blocker = root() + "/state";
  std::ofstream(blocker) << "a file where the folder should be\n";
  const std::string problem = TokenStore(blocker + "/avirec").Save(kName, kToken);
  EXPECT_NE(problem.find(blocker), std::string::npos) << problem;
  EXPECT_EQ(ReadFile(blocker), "a file where the folder should be\n");
}

}  // namespace
}  // namespace Vartel::Testing
