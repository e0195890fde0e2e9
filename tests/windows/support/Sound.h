// The sound the killed host hands in, known to the test that checks its file.
#pragma once

#include <cstdint>

namespace Vartel::Testing {

// Sample n of the killed host's sound: a ramp of a few hundred samples, so
// that a sample lost, doubled or moved shows.
inline int16_t KilledHostSample(int n) { return static_cast<int16_t>((n * 37) % 20000 - 10000); }

}  // namespace Vartel::Testing
