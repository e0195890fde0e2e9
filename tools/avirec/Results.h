// What every command ends with: its exit code, the one-line message that says
// why it failed, and the AVI error codes in words.
#pragma once

#include <string>

namespace Avirec {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadArguments = 2;

// Prints "avirec: message" on stderr and returns code, for a command to return.
int Fail(int code, const std::string& message);

// The text in double quotes, as messages quote what the user gave.
std::string Quote(const std::string& text);

// The AVI error code in words.
std::string DescribeResult(long hr);

}  // namespace Avirec
