#include "StateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Avirec {
namespace {

constexpr size_t kLongestToken = 256;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kTokenMode = 0600;

// An open file descriptor, closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  bool ok() const { return m_fd >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes now; false when closing reported an error (a write that failed late).
  bool Close() {
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd;
};

std::string Errno() { return std::strerror(errno); }

// Makes each missing folder of path, mode 0700 as the XDG rules ask for the
// folders under the user's state home.
std::string MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), kFolderMode) == 0) {
      // The umask may have narrowed it past what the folders inside need.
      ::chmod(prefix.c_str(), kFolderMode);
    } else if (errno != EEXIST) {
      return "cannot make the folder " + prefix + ": " + Errno();
    }
  }
  return "";
}

// Opens the folder, which must be the user's own, and sets its mode to 0700.
// *error says why it cannot be used.
int OpenOwnFolder(const std::string& folder, std::string* error) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) {
    *error = "cannot open the folder " + folder + ": " + Errno();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *error = "cannot read the folder " + folder + ": " + Errno();
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    *error = "the folder " + folder + " belongs to another user";
    return -1;
  }
  // Exactly 0700: nothing for others, and (under a narrow umask) what the
  // user needs to write the token.
  if ((st.st_mode & 0777) != kFolderMode && ::fchmod(fd.get(), kFolderMode) != 0) {
    *error = "cannot make the folder " + folder + " private: " + Errno();
    return -1;
  }
  return fd.Release();
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The XDG rules say a relative path there is to be ignored.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/avirec";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/avirec";
  return "";
}

bool PlausibleToken(const std::string& token) {
  if (token.empty() || token.size() > kLongestToken) return false;
  for (char c : token) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '_' && c != '.' && c != ':') return false;
  }
  return true;
}

std::string TokenStore::Load(const std::string& name) const {
  if (m_folder.empty()) return "";
  Fd folder(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return "";
  // O_NONBLOCK: a FIFO put in the token's place must not hold the tool up.
  Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) return "";
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return "";
  if ((st.st_mode & 077) != 0) ::fchmod(file.get(), kTokenMode);
  char bytes[kLongestToken + 2];
  size_t used = 0;
  while (used < sizeof bytes) {
    const ssize_t n = ::read(file.get(), bytes + used, sizeof bytes - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  std::string token(bytes, used);
  if (!token.empty() && token.back() == '\n') token.pop_back();
  return PlausibleToken(token) ? token : "";
}

std::string TokenStore::Save(const std::string& name, const std::string& token) const {
  if (m_folder.empty()) return "neither XDG_STATE_HOME nor HOME names a folder to keep it in";
  if (!PlausibleToken(token)) return "the portal's token is not one avirec can keep";
  if (std::string problem = MakeFolders(m_folder); !problem.empty()) return problem;
  std::string error;
  Fd folder(OpenOwnFolder(m_folder, &error));
  if (!folder.ok()) return error;
  // A new file of the tool's own, never an existing one, replaces the token
  // in one step.
  static std::atomic<unsigned> serial{0};
  const std::string temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  Fd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTokenMode));
  if (!file.ok()) return "cannot write into " + m_folder + ": " + Errno();
  // The mode asked for at creation is narrowed by the umask; make it exact.
  bool written = ::fchmod(file.get(), kTokenMode) == 0 && WriteAll(file.get(), token + "\n");
  if (written) written = ::fsync(file.get()) == 0;
  const std::string why = written ? "" : Errno();
  if (!file.Close() || !written) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return "cannot write into " + m_folder + ": " + (why.empty() ? Errno() : why);
  }
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    const std::string renameError = Errno();
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return "cannot write " + m_folder + "/" + name + ": " + renameError;
  }
  return "";
}

void TokenStore::Remove(const std::string& name) const {
  if (m_folder.empty()) return;
  Fd folder(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.ok()) ::unlinkat(folder.get(), name.c_str(), 0);
}

}  // namespace Avirec
