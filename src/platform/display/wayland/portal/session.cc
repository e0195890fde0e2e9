/*
 * Talks to the desktop's screen-cast portal over a private session bus connection, taking a cast
 * from first contact to a PipeWire descriptor. Open runs the portal's steps in a fixed order:
 * CreateSession, SelectSources and Start each go through Request, which sends the call and then
 * waits for a separate Response signal; OpenPipeWireRemote answers directly. Signal handlers run
 * only while the bus is processed, in WaitFor or Process, and report through the Response struct
 * or the shared m_ended flag. Once m_ended is set, waits stop early and Process returns false.
 * Close gives up the session and the bus, while the PipeWire descriptor has its own life.
 */
#include "platform/display/wayland/portal/session.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace Vartel::Platform::Cast {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// The longest Close waits for the portal to confirm, so that tearing down a cast cannot hang on a
// stuck portal.
constexpr std::chrono::milliseconds kCloseTimeout{1000};

// The portal's source types and cursor modes (bit masks).
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kSourceWindow = 2;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;

// The Response's codes.
constexpr uint32_t kResponseSuccess = 0;
constexpr uint32_t kResponseCancelled = 1;

// A deadline already past gives 0. Without the clamp, a negative count cast to unsigned would
// become an almost endless wait.
uint64_t MicrosecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint64_t>(left) : 0;
}

// Gives up one reference; the message itself lives on while others hold theirs, as OnResponse
// relies on.
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error e{};  // SD_BUS_ERROR_NULL, without its compound literal
  ~BusError() { sd_bus_error_free(&e); }
  bool Named(const char* name) const { return sd_bus_error_has_name(&e, name) != 0; }
};

// The portal's answer to one request.
struct Response {
  // Tells an arrived answer from none at all, since code 2 alone could be either. That starting
  // code is neither success nor cancelled.
  bool received = false;
  uint32_t code = 2;
  Message results;  // positioned at the results' a{sv}
};

// Runs inside sd_bus_process, with the Response of the waiting Request as userdata. A signal
// without a readable code leaves received false, so the wait goes on.
int OnResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* r = static_cast<Response*>(userdata);
  uint32_t code = 2;
  if (sd_bus_message_read(m, "u", &code) < 0) return 0;
  r->received = true;
  r->code = code;
  // The bus drops its own reference after dispatch, so one is taken here to keep the results
  // readable once the wait is over.
  r->results.reset(sd_bus_message_ref(m));
  // Zero lets the signal go on to other handlers; a negative value would count as a handler's
  // failure.
  return 0;
}

// Reads an a{sv} at the message's position, calling take(key, message) with
// the message at each value's variant; take returns false to have it skipped.
bool ReadDict(sd_bus_message* m, const std::function<bool(const char*, sd_bus_message*)>& take) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  // Zero means the array's end. Each entry must be read to its end before it can be left, which is
  // why a value that take refuses is skipped.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return false;
    if (!take(key, m) && sd_bus_message_skip(m, "v") < 0) return false;
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// Reads a variant of the given single type into out; false (and nothing
// read) when the variant holds another type.
template <typename T>
bool ReadVariant(sd_bus_message* m, const char* type, T* out) {
  // A mismatch leaves the position before the variant, so ReadDict can still skip it. A string
  // read this way points into the message and is valid only while the message is.
  if (sd_bus_message_enter_container(m, 'v', type) <= 0) return false;
  const bool ok = sd_bus_message_read(m, type, out) >= 0;
  sd_bus_message_exit_container(m);
  return ok;
}

// Waits until done() or deadline, handling what arrives. False on timeout
// or a broken connection.
bool WaitFor(sd_bus* bus, Clock::time_point deadline, const std::function<bool()>& done) {
  while (true) {
    int r;
    // A positive result means something was handled and more may be queued, so the queue is
    // emptied before done is asked.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return false;
    // Asked before the clock is looked at: an answer that has already arrived counts even when no
    // time is left.
    if (done()) return true;
    // Worked out anew each round, so unrelated messages that wake the wait do not lengthen it.
    const uint64_t left = MicrosecondsLeft(deadline);
    if (left == 0) return false;
    if (sd_bus_wait(bus, left) < 0) return false;
  }
}

}  // namespace

// Close leaves the PipeWire descriptor alone, so it is closed here unless TakePipeWireFd has
// handed it out.
PortalSession::~PortalSession() {
  Close();
  if (m_pipewireFd >= 0) ::close(m_pipewireFd);
}

// Ownership passes to the caller, who must close the descriptor. A second call gives -1, and the
// destructor then has nothing to close.
int PortalSession::TakePipeWireFd() {
  const int fd = m_pipewireFd;
  m_pipewireFd = -1;
  return fd;
}

// The bus's descriptor, for watching when Process has work; it still belongs to the bus and must
// not be closed by the caller. It is -1 before Connect and after Close.
int PortalSession::Fd() const { return m_bus != nullptr ? sd_bus_get_fd(m_bus) : -1; }

Result PortalSession::Connect(Clock::time_point deadline, std::string* detail) {
  if (m_bus != nullptr) return Result::Ok;
  sd_bus* bus = nullptr;
  // A connection of our own (never the thread's default one), started at once.
  if (sd_bus_open_user(&bus) < 0 || bus == nullptr) {
    *detail = "no session bus";
    return Result::NoPortal;
  }
  // Stored before the setup is waited for, so the destructor releases the connection on the
  // failure paths below too.
  m_bus = bus;
  // Milliseconds to microseconds. This covers the calls that pass no limit of their own, such as
  // GetAll and OpenPipeWireRemote.
  sd_bus_set_method_call_timeout(m_bus, static_cast<uint64_t>(kReplyTimeout.count()) * 1000);
  // The connection's setup (authentication, Hello) is waited for here, within
  // the deadline; sd-bus itself would wait for it without a limit.
  if (!WaitFor(m_bus, deadline, [this] { return sd_bus_is_ready(m_bus) > 0; })) {
    *detail = "the session bus did not answer";
    return Result::NoPortal;
  }
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(m_bus, &unique) < 0 || unique == nullptr) {
    *detail = "the session bus gave no name";
    return Result::NoPortal;
  }
  // Request paths spell the sender ":1.42" as "1_42".
  m_sender.clear();
  // Only a leading colon is dropped, and every dot becomes an underscore. Request builds its paths
  // from the result, so a wrong spelling would make it listen where no answer comes.
  for (const char* p = unique[0] == ':' ? unique + 1 : unique; *p != '\0'; ++p) m_sender += *p == '.' ? '_' : *p;
  return Result::Ok;
}

// Fills m_version, m_sourceTypes and m_cursorModes in one round trip. Open picks its options from
// them, so this must succeed before any session is made.
Result PortalSession::ReadProperties(std::string* detail) {
  BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(m_bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll", &error.e,
                                   &reply, "s", kScreenCast);
  Message owned(reply);
  if (r < 0) {
    // No portal on the bus (none running, none to start), or one without a
    // screen-cast backend.
    if (error.Named(SD_BUS_ERROR_NO_REPLY) || error.Named(SD_BUS_ERROR_TIMEOUT)) {
      *detail = "the portal did not answer";
      return Result::TimedOut;
    }
    *detail = std::string("no screen-cast portal: ") + (error.e.message != nullptr ? error.e.message : "");
    return Result::NoPortal;
  }
  // Properties not named here return false and are skipped, so a portal that offers more of them
  // still reads well.
  const bool ok = ReadDict(reply, [this](const char* key, sd_bus_message* m) {
    if (std::strcmp(key, "version") == 0) return ReadVariant(m, "u", &m_version);
    if (std::strcmp(key, "AvailableSourceTypes") == 0) return ReadVariant(m, "u", &m_sourceTypes);
    if (std::strcmp(key, "AvailableCursorModes") == 0) return ReadVariant(m, "u", &m_cursorModes);
    return false;
  });
  // A version of 0 is taken as not read, because the choices of options in Open compare against
  // it.
  if (!ok || m_version == 0) {
    *detail = "the screen-cast portal's properties could not be read";
    return Result::NoPortal;
  }
  return Result::Ok;
}

// Asks without showing a dialog: it reads the properties but creates no session. The temporary
// connection is closed by the local object's destructor on every return.
Result PortalSession::Probe(Kind kind) {
  PortalSession session;
  std::string detail;
  Result r = session.Connect(Clock::now() + kReplyTimeout, &detail);
  if (r == Result::Ok) r = session.ReadProperties(&detail);
  if (r != Result::Ok) return r;
  const uint32_t wanted = kind == Kind::PortalWindow ? kSourceWindow : kSourceMonitor;
  return (session.m_sourceTypes & wanted) != 0 ? Result::Ok : Result::Unsupported;
}

// Makes one portal request and waits for its Response. append writes the arguments that follow the
// session handle, and its options must carry the same token, since the answer's path is built from
// it. On Ok, *results is a message the caller must unref, placed at the results' dictionary;
// otherwise it is not set.
Result PortalSession::Request(const char* method, const std::string& session, const std::string& token,
                              const std::function<int(sd_bus_message*)>& append, Clock::time_point deadline,
                              sd_bus_message** results, std::string* detail) {
  // With sender ":1.42" and token "vartel77_1" this ends in "/request/1_42/vartel77_1".
  const std::string path = std::string(kPortalPath) + "/request/" + m_sender + "/" + token;
  // Declared before the slots that point to it, so they are destroyed first and no handler can
  // write to a Response that is gone.
  Response response;
  sd_bus_slot* slot = nullptr;
  // The match goes out before the call, so that no Response can come first;
  // the bus handles one connection's messages in order.
  if (sd_bus_match_signal_async(m_bus, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                OnResponse, nullptr, &response) < 0) {
    *detail = "the portal's answer could not be waited for";
    return Result::Failed;
  }
  struct SlotDeleter {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
  };
  // Holds the match for the whole of this call; dropping the slot removes it on every return.
  std::unique_ptr<sd_bus_slot, SlotDeleter> responseSlot(slot);

  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(m_bus, &call, kPortal, kPortalPath, kScreenCast, method) < 0)
    return Result::Failed;
  Message owned(call);
  // CreateSession passes an empty session, having none yet; the other requests take the handle as
  // their first argument.
  if (!session.empty() && sd_bus_message_append(call, "o", session.c_str()) < 0) return Result::Failed;
  if (append(call) < 0) return Result::Failed;
  BusError error;
  sd_bus_message* reply = nullptr;
  // The direct reply only hands over the request's handle, so it is due within kReplyTimeout even
  // when the deadline leaves minutes for a dialog. The user's decision comes later, in the
  // Response.
  const uint64_t replyWait =
      std::min<uint64_t>(MicrosecondsLeft(deadline), static_cast<uint64_t>(kReplyTimeout.count()) * 1000);
  const int r = sd_bus_call(m_bus, call, replyWait, &error.e, &reply);
  Message replyOwned(reply);
  if (r < 0) {
    *detail = std::string(method) + " failed: " + (error.e.message != nullptr ? error.e.message : "");
    if (error.Named(SD_BUS_ERROR_NO_REPLY) || error.Named(SD_BUS_ERROR_TIMEOUT)) return Result::TimedOut;
    if (error.Named(SD_BUS_ERROR_ACCESS_DENIED)) return Result::Denied;
    return Result::NoPortal;
  }
  const char* handle = nullptr;
  // Lives outside the block below so that the second match lasts through the wait.
  std::unique_ptr<sd_bus_slot, SlotDeleter> otherSlot;
  if (sd_bus_message_read(reply, "o", &handle) >= 0 && handle != nullptr && path != handle) {
    // A portal older than handle tokens answers on a path of its own.
    sd_bus_slot* other = nullptr;
    sd_bus_match_signal_async(m_bus, &other, nullptr, handle, "org.freedesktop.portal.Request", "Response", OnResponse,
                              nullptr, &response);
    otherSlot.reset(other);
  }
  // A closed session or a vanished portal ends the wait at once instead of at the deadline. If a
  // Response came as well, it still counts.
  const bool answered = WaitFor(m_bus, deadline, [&] { return response.received || m_ended; });
  if (!answered || !response.received) {
    // Only an open bus means the time ran out. A broken connection also fails the wait, but then
    // no Close can be sent.
    if (!answered && sd_bus_is_open(m_bus) > 0) {
      // Closing the request takes the dialog away.
      BusError ignored;
      sd_bus_call_method(m_bus, kPortal, handle != nullptr ? handle : path.c_str(), "org.freedesktop.portal.Request",
                         "Close", &ignored.e, nullptr, "");
      *detail = std::string(method) + ": the portal did not answer in time";
      return Result::TimedOut;
    }
    *detail = std::string(method) + ": the session ended";
    return Result::Denied;
  }
  if (response.code == kResponseCancelled) {
    *detail = std::string(method) + ": cancelled";
    return Result::Cancelled;
  }
  if (response.code != kResponseSuccess) {
    *detail = std::string(method) + ": refused";
    return Result::Denied;
  }
  // Other handlers of the signal may have moved its read position: read it
  // again from the start, past the code.
  uint32_t code = 0;
  // Rewinding goes to the start of the whole message; reading the code again leaves the position
  // at the dictionary the caller expects.
  if (sd_bus_message_rewind(response.results.get(), 1) < 0 ||
      sd_bus_message_read(response.results.get(), "u", &code) < 0) {
    return Result::Failed;
  }
  *results = response.results.release();
  return Result::Ok;
}

// Each step gets a fresh deadline, so a slow one does not use up the time of the next. On failure
// *detail may name the step that failed. On Ok the node, size, restore token and PipeWire
// descriptor are ready.
Result PortalSession::Open(const StartOptions& options, std::string* detail) {
  const Clock::time_point start = Clock::now();
  Result r = Connect(start + kReplyTimeout, detail);
  if (r == Result::Ok) r = ReadProperties(detail);
  if (r != Result::Ok) return r;
  const uint32_t type = options.kind == Kind::PortalWindow ? kSourceWindow : kSourceMonitor;
  // The types are bits: a portal offering only monitors (1) asked for a window (2) gives 1 & 2 = 0
  // and is turned down before a session exists.
  if ((m_sourceTypes & type) == 0) {
    *detail =
        options.kind == Kind::PortalWindow ? "the portal does not offer windows" : "the portal does not offer monitors";
    return Result::Unsupported;
  }

  // The counter keeps tokens distinct within this session, as request paths must be. In process
  // 77, counting from 0, the first two are "vartel77_1" and "vartel77_2".
  auto nextToken = [this] { return "vartel" + std::to_string(::getpid()) + "_" + std::to_string(++m_tokens); };

  // CreateSession: the session's handle comes in the Response.
  {
    const std::string token = nextToken();
    const std::string sessionToken = nextToken();
    const std::function<int(sd_bus_message*)> append = [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", token.c_str(), "session_handle_token", "s",
                                   sessionToken.c_str());
    };
    sd_bus_message* results = nullptr;
    r = Request("CreateSession", "", token, append, Clock::now() + kReplyTimeout, &results, detail);
    if (r != Result::Ok) return r;
    Message owned(results);
    const char* handle = nullptr;
    ReadDict(results, [&](const char* key, sd_bus_message* m) {
      return std::strcmp(key, "session_handle") == 0 && ReadVariant(m, "s", &handle);
    });
    if (handle == nullptr) {
      *detail = "the portal gave no session";
      return Result::Denied;
    }
    // Copied here, because the handle points into the results, which are released at the end of
    // this block.
    m_session = handle;
  }
  // The session ends when the portal closes it or leaves the bus.
  sd_bus_match_signal_async(
      m_bus, &m_closedSlot, nullptr, m_session.c_str(), "org.freedesktop.portal.Session", "Closed",
      [](sd_bus_message*, void* userdata, sd_bus_error*) {
        // Only sets the flag; the teardown is left to Close, outside the dispatch of this message.
        static_cast<PortalSession*>(userdata)->m_ended = true;
        return 0;
      },
      nullptr, this);
  sd_bus_add_match_async(
      m_bus, &m_ownerSlot,
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.freedesktop.portal.Desktop'",
      [](sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        // An empty new owner means the portal's name left the bus. A change to another owner is
        // not treated as the end.
        if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && after != nullptr && after[0] == '\0') {
          static_cast<PortalSession*>(userdata)->m_ended = true;
        }
        return 0;
      },
      nullptr, this);

  // SelectSources: what to share, whether with the pointer, and whether the
  // choice may be remembered.
  {
    uint32_t cursor = 0;
    if (m_version >= 2 && m_cursorModes != 0) {
      const uint32_t wanted = options.cursor ? kCursorEmbedded : kCursorHidden;
      // Falls back to a hidden pointer when the wanted mode is missing: wanted 2 with modes 1
      // gives 1. Wanted 1 with modes 2 gives 0, and the option is then left out.
      cursor = (m_cursorModes & wanted) != 0 ? wanted : (m_cursorModes & kCursorHidden) != 0 ? kCursorHidden : 0;
    }
    const bool persist = m_version >= 4 && options.persist != 0;
    // A restore token is sent only along with persist_mode, so an old token is ignored when
    // persistence is off or the portal's version is below 4.
    const bool restore = persist && !options.restoreToken.empty();
    const std::string token = nextToken();
    const std::function<int(sd_bus_message*)> append = [&](sd_bus_message* m) {
      // Each step runs only while the ones before it succeeded. The first error reaches Request,
      // which then returns without sending the call.
      int e = sd_bus_message_open_container(m, 'a', "{sv}");
      if (e >= 0) e = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
      if (e >= 0) e = sd_bus_message_append(m, "{sv}", "types", "u", type);
      if (e >= 0) e = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
      if (e >= 0 && cursor != 0) e = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", cursor);
      if (e >= 0 && persist) e = sd_bus_message_append(m, "{sv}", "persist_mode", "u", options.persist);
      if (e >= 0 && restore) {
        e = sd_bus_message_append(m, "{sv}", "restore_token", "s", options.restoreToken.c_str());
      }
      if (e >= 0) e = sd_bus_message_close_container(m);
      return e;
    };
    sd_bus_message* results = nullptr;
    r = Request("SelectSources", m_session, token, append, Clock::now() + kReplyTimeout, &results, detail);
    if (r != Result::Ok) return r;
    // Success is all that matters here, but the message is still ours to release.
    sd_bus_message_unref(results);
  }

  // Start: the user's dialog, unless a restore token stands for it.
  {
    const std::string token = nextToken();
    const std::function<int(sd_bus_message*)> append = [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "sa{sv}", "", 1, "handle_token", "s", token.c_str());
    };
    sd_bus_message* results = nullptr;
    // The one request that may wait for a person, hence the caller's dialogTimeout in place of
    // kReplyTimeout.
    r = Request("Start", m_session, token, append, Clock::now() + options.dialogTimeout, &results, detail);
    if (r != Result::Ok) {
      Close();
      return r;
    }
    Message owned(results);
    bool haveStream = false;
    ReadDict(results, [&](const char* key, sd_bus_message* m) {
      if (std::strcmp(key, "restore_token") == 0) {
        const char* t = nullptr;
        if (!ReadVariant(m, "s", &t)) return false;
        // Copied, since t points into the results.
        m_restoreToken = t != nullptr ? t : "";
        return true;
      }
      if (std::strcmp(key, "streams") != 0) return false;
      if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0) return false;
      if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") > 0) {
        // Every stream is read, even though only the first is kept, because a container can be
        // left only at its end.
        while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
          uint32_t node = 0;
          int w = 0, h = 0;
          sd_bus_message_read(m, "u", &node);
          // A stream without a readable size keeps 0 x 0; the node alone is enough to go on.
          ReadDict(m, [&](const char* k, sd_bus_message* v) {
            if (std::strcmp(k, "size") != 0) return false;
            if (sd_bus_message_enter_container(v, 'v', "(ii)") <= 0) return false;
            sd_bus_message_read(v, "(ii)", &w, &h);
            sd_bus_message_exit_container(v);
            return true;
          });
          sd_bus_message_exit_container(m);
          if (!haveStream) {  // one source was asked for: the first stream is it
            haveStream = true;
            m_node = node;
            m_width = w;
            m_height = h;
          }
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      return true;
    });
    if (!haveStream) {
      *detail = "the portal gave no stream";
      Close();
      return Result::NoStream;
    }
  }

  // OpenPipeWireRemote: a PipeWire connection that sees the session's stream.
  {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int e = sd_bus_call_method(m_bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote", &error.e, &reply,
                                     "oa{sv}", m_session.c_str(), 0);
    Message owned(reply);
    int fd = -1;
    if (e < 0 || sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) {
      *detail = std::string("OpenPipeWireRemote failed: ") + (error.e.message != nullptr ? error.e.message : "");
      Close();
      return Result::NoPipeWire;
    }
    // The descriptor belongs to the message: a copy of our own outlives it.
    m_pipewireFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The copy is numbered 3 or higher, which keeps it off the standard streams' numbers, and it
    // is not inherited across exec.
    if (m_pipewireFd < 0) {
      Close();
      return Result::NoPipeWire;
    }
  }
  return Result::Ok;
}

// Handles what has arrived without waiting, letting the Closed and owner handlers run. False means
// the cast is over: the session ended, the portal left, or the bus broke.
bool PortalSession::Process() {
  if (m_bus == nullptr) return false;
  int r;
  while ((r = sd_bus_process(m_bus, nullptr)) > 0) {
  }
  if (r < 0 || sd_bus_is_open(m_bus) <= 0) m_ended = true;
  return !m_ended;
}

// May be called repeatedly: Open calls it on late failures and the destructor calls it again, when
// a null m_bus makes it return at once.
void PortalSession::Close() {
  if (m_bus == nullptr) return;
  // The portal is told only of a session it still has; its reply is waited for briefly, and an
  // error changes nothing below.
  if (!m_session.empty() && !m_ended && sd_bus_is_open(m_bus) > 0) {
    BusError ignored;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(m_bus, &call, kPortal, m_session.c_str(), "org.freedesktop.portal.Session",
                                       "Close") >= 0) {
      Message owned(call);
      sd_bus_call(m_bus, call, static_cast<uint64_t>(kCloseTimeout.count()) * 1000, &ignored.e, nullptr);
    }
  }
  m_ended = true;
  // Both handlers hold this object as userdata, so they are removed before the bus goes. The unref
  // returns null, which clears the field.
  m_closedSlot = sd_bus_slot_unref(m_closedSlot);
  m_ownerSlot = sd_bus_slot_unref(m_ownerSlot);
  // Closed without flushing: nothing more is waited for.
  sd_bus_close(m_bus);
  m_bus = sd_bus_unref(m_bus);
}

}  // namespace Vartel::Platform::Cast
