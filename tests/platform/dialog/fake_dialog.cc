// A stand-in for vartel-compressor-dialog that the tests start through
// VARTEL_COMPRESSOR_DIALOG, to play the program's failures and to report what
// it was started with. What it does comes from its environment:
//
//   FAKE_DIALOG_REPORT    a file to write, before anything else: its pid, its
//                         open descriptors, whether SIGINT is ignored and
//                         SIGUSR1 blocked, and FAKE_DIALOG_MARK's value
//   FAKE_DIALOG_MODE      after reading the whole request:
//                         crash    abort()
//                         silent   exit without an answer
//                         answer   send FAKE_DIALOG_ANSWER, then wait for the socket to close
//                         ask      send FAKE_DIALOG_QUESTION; if the reply is FAKE_DIALOG_EXPECT,
//                                  send FAKE_DIALOG_ANSWER, else "cancel"
//                         deaf     stop reading, send FAKE_DIALOG_QUESTION, exit soon after
//                         hang     send FAKE_DIALOG_ANSWER and never exit by itself
//
// Lines in these variables are given without their LF.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kFd = 3;

std::string Var(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void Send(const std::string& line) {
  const std::string text = line + "\n";
  if (::send(kFd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

// Reads until the text read so far ends with the marker; false at the end of
// the stream.
bool ReadThrough(std::string* read, const std::string& marker) {
  char c;
  while (read->size() < marker.size() || read->compare(read->size() - marker.size(), marker.size(), marker) != 0) {
    const ssize_t n = ::recv(kFd, &c, 1, 0);
    if (n <= 0) return false;
    *read += c;
  }
  return true;
}

void Report(const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) std::_Exit(4);
  std::fprintf(out, "pid %d\n", static_cast<int>(::getpid()));
  std::fprintf(out, "fds");
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr) {
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir) && fd != ::fileno(out)) std::fprintf(out, " %d", fd);
  }
  if (dir != nullptr) ::closedir(dir);
  std::fprintf(out, "\n");
  struct sigaction action {};
  ::sigaction(SIGINT, nullptr, &action);
  std::fprintf(out, "sigint %s\n", action.sa_handler == SIG_IGN ? "ignored" : "default");
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::fprintf(out, "sigusr1 %s\n", sigismember(&mask, SIGUSR1) ? "blocked" : "open");
  std::fprintf(out, "mark %s\n", Var("FAKE_DIALOG_MARK").c_str());
  std::fclose(out);
}

}  // namespace

int main() {
  if (!Var("FAKE_DIALOG_REPORT").empty()) Report(Var("FAKE_DIALOG_REPORT"));
  std::string request;
  if (!ReadThrough(&request, "\nend\n")) return 2;
  const std::string mode = Var("FAKE_DIALOG_MODE");
  if (mode == "crash") std::abort();
  if (mode == "silent") return 0;
  if (mode == "deaf") {
    ::shutdown(kFd, SHUT_RD);
    Send(Var("FAKE_DIALOG_QUESTION"));
    ::usleep(200 * 1000);
    return 0;
  }
  if (mode == "ask") {
    Send(Var("FAKE_DIALOG_QUESTION"));
    std::string reply;
    if (!ReadThrough(&reply, "\n")) return 2;
    reply.pop_back();
    Send(reply == Var("FAKE_DIALOG_EXPECT") ? Var("FAKE_DIALOG_ANSWER") : "cancel");
  } else {
    Send(Var("FAKE_DIALOG_ANSWER"));
  }
  if (mode == "hang") {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  std::string rest;
  ReadThrough(&rest, "\n\n\n");  // until the platform closes its end
  return 0;
}
