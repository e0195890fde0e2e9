// A session of the desktop's screen-cast portal (org.freedesktop.portal.ScreenCast),
// over a private connection to the session bus (sd-bus).
//
// Open() runs the portal's exchange on the calling thread: CreateSession,
// SelectSources, Start (which shows the user's dialog) and OpenPipeWireRemote,
// each request answered by a Response signal on its request object. Every
// wait is bounded: each reply and each Response by kReplyTimeout, except
// Start's Response, which waits for the user up to the options' dialog
// timeout; then the request and the session are closed and the result is
// TimedOut. No sd-bus call here waits without a limit (the connection's own
// setup included).
//
// After Open() the session lives until Close() or its end: the portal closes
// it (the user stopped sharing, the source went away), the portal leaves the
// bus, or the bus connection breaks. Whoever owns the session watches Fd()
// and calls Process() when it is readable (the stream's PipeWire loop does).
// Not thread-safe: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/display/wayland/source.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace Vartel::Platform::Cast {

inline constexpr std::chrono::milliseconds kReplyTimeout{10000};

class PortalSession {
 public:
  PortalSession() = default;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;
  ~PortalSession();

  // Runs the exchange; on Ok, node(), TakePipeWireFd() and restoreToken() are set.
  Result Open(const StartOptions& options, std::string* detail);

  // Whether the portal offers the kind of source, without a dialog.
  static Result Probe(Kind kind);

  uint32_t node() const { return m_node; }
  int width() const { return m_width; }  // the stream's size as the portal gave it (0: not given)
  int height() const { return m_height; }
  const std::string& restoreToken() const { return m_restoreToken; }
  // The PipeWire remote's descriptor; the caller owns it from then on.
  int TakePipeWireFd();

  // The bus connection's descriptor, to watch for input.
  int Fd() const;
  // Handles what the bus sent. False once the session has ended.
  bool Process();
  // Closes the session (waiting kCloseTimeout at most) and the connection.
  void Close();

 private:
  Result Connect(std::chrono::steady_clock::time_point deadline, std::string* detail);
  Result ReadProperties(std::string* detail);
  // Calls method on the ScreenCast interface (the session's path first, when
  // given, then what append adds) and waits until deadline for the Response
  // of the request named by token. On Ok, *results is the Response, read up
  // to its results' a{sv}; the caller unrefs it.
  Result Request(const char* method, const std::string& session, const std::string& token,
                 const std::function<int(sd_bus_message*)>& append, std::chrono::steady_clock::time_point deadline,
                 sd_bus_message** results, std::string* detail);

  sd_bus* m_bus = nullptr;
  sd_bus_slot* m_closedSlot = nullptr;  // the session's Closed signal
  sd_bus_slot* m_ownerSlot = nullptr;   // the portal leaving the bus
  std::string m_sender;                 // our unique name as request paths spell it
  std::string m_session;                // the session's object path
  uint32_t m_version = 0;
  uint32_t m_sourceTypes = 0;
  uint32_t m_cursorModes = 0;
  uint32_t m_node = 0;
  int m_width = 0, m_height = 0;
  int m_pipewireFd = -1;
  std::string m_restoreToken;
  bool m_ended = false;
  unsigned m_tokens = 0;  // handle tokens made so far
};

}  // namespace Vartel::Platform::Cast
