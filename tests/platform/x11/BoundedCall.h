// Calls that must return although an X server has stopped answering, run so
// that a test fails, rather than hangs, when one does not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace Vartel::Testing {

// How long a call may take before the test calls it hung: far above any wait
// of the library, so that only a call that waits without limit reaches it.
// Nothing is measured against it.
inline constexpr auto kHangLimit = std::chrono::seconds(30);

// Runs call() on a thread of its own and waits for it until kHangLimit.
// Returns its result, or nullopt when it has not returned by then. A call that
// hangs is left running with what it holds, so it must own everything it
// uses: capture by value (handles, shared pointers), never by reference.
template <typename Call>
auto ReturnsInTime(Call call) -> std::optional<std::invoke_result_t<Call&>> {
  using Result = std::invoke_result_t<Call&>;
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> result;
  };
  auto state = std::make_shared<State>();
  std::thread([state, call = std::move(call)]() mutable {
    Result result = call();
    std::lock_guard lock(state->mutex);
    state->result.emplace(std::move(result));
    state->done.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  state->done.wait_for(lock, kHangLimit, [&] { return state->result.has_value(); });
  return state->result;
}

// Calls attempt() every 50 ms until it returns true, each call bounded as
// above, for kHangLimit at most. True once it has; false when it never did
// or a call hung.
template <typename Attempt>
bool Eventually(Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<bool> ok = ReturnsInTime(attempt);
    if (!ok.has_value()) return false;
    if (*ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace Vartel::Testing
