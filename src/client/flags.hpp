#pragma once
// The command line: three string flags in the Go flag syntax. One or two dashes, the value joined
// by "=" or in the next argument, the last occurrence wins, and reading stops at the first
// argument that is not a flag.

#include "base/flag_set.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv::client {

// The flag values exactly as given (defaults for the flags not given).
struct Flags {
    std::string server;
    std::string local;
    std::string token;
};

using CommandLine = std::variant<Flags, EarlyExit>;

// Reads the arguments that follow the program's name. `program` is the name as invoked, which
// the usage listing shows.
CommandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace zorv::client
