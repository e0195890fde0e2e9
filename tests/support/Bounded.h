// Calls that may block for ever when the code under test is wrong (an open of
// a pipe that waits for its other end), run where a test can give up on them.
#pragma once

#include <functional>
#include <string>

namespace Vartel::Testing {

// Runs call in a child process (forked, no exec) and waits for it, at most
// limitSeconds; a child still running then is killed. Returns the child's
// result, or a description of what went wrong ("still running after 20 s",
// "killed by signal 11"). Call it before the test starts threads of its own:
// the child has only the calling thread.
struct BoundedResult {
  bool finished = false;  // the call returned within the limit
  int result = -1;        // what it returned (0 to 255), when it finished
  std::string failure;    // why it did not finish
};
BoundedResult RunBounded(const std::function<int()>& call, int limitSeconds = 20);

}  // namespace Vartel::Testing
