#pragma once
// The console and the local clock, the same on every operating system.

#include <ctime>
#include <string_view>

namespace zorv::platform {

// Writes the text to standard error / standard output in one piece.
void write_stderr(std::string_view text);
void write_stdout(std::string_view text);

// The broken-down local time of a moment.
std::tm local_time(std::time_t moment);

}  // namespace zorv::platform
