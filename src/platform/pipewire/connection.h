// A PipeWire thread loop with its context and one connection to the daemon,
// with a listener on the core and one on its registry: what the screen cast
// and the sound capture each run their streams on. Header only, for the
// modules that link libpipewire; the library itself loads no PipeWire.
#pragma once

#include <mutex>

#include "platform/pipewire/headers.h"

namespace Vartel::Platform::PipeWire {

// PipeWire's library is set up once per process, by the first that needs it.
inline void EnsureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct Connection {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;          // set by the owner's connect, under the loop's lock
  pw_registry* registry = nullptr;  // set by Listen
  spa_hook coreListener{};
  spa_hook registryListener{};

  // Makes the loop (its thread named name) and its context and starts the
  // thread. Returns null, or what could not be done; End undoes what was.
  const char* Start(const char* name) {
    EnsureInitialised();
    loop = pw_thread_loop_new(name, nullptr);
    if (loop == nullptr) return "cannot make PipeWire's loop";
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (context == nullptr) return "cannot make a PipeWire context";
    if (pw_thread_loop_start(loop) < 0) return "cannot start PipeWire's loop";
    return nullptr;
  }

  // Listens to the core and asks for its registry, both with data as the
  // listeners' data. REQUIRES: the loop's lock held, core set.
  void Listen(const pw_core_events* coreEvents, const pw_registry_events* registryEvents, void* data) {
    pw_core_add_listener(core, &coreListener, coreEvents, data);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registryListener, registryEvents, data);
  }

  // Ends the connection, then the loop's thread, and frees the loop and the
  // context. REQUIRES: the loop's lock held (End lets it go), every stream
  // on the core destroyed first.
  void End() {
    if (registry != nullptr) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core != nullptr) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
      core = nullptr;
    }
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context != nullptr) pw_context_destroy(context);
    context = nullptr;
    pw_thread_loop_destroy(loop);
    loop = nullptr;
  }
};

}  // namespace Vartel::Platform::PipeWire
