#pragma once
// The command line: three string flags in the Go flag syntax. One or two dashes, the value joined
// by "=" or in the next argument, the last occurrence wins, and reading stops at the first
// argument that is not a flag.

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

// The command line ends the process before anything starts: `message` goes to standard error
// and the process exits with `status` (0 after a help request, 2 after a malformed line).
struct EarlyExit {
    int status;
    std::string message;
};

using CommandLine = std::variant<Flags, EarlyExit>;

// Reads the arguments that follow the program's name. `program` is the name as invoked, which
// the usage listing shows.
CommandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args);

// `text` in double quotes with Go-style escapes, as the usage listing shows defaults.
std::string quote(std::string_view text);

}  // namespace zorv::client
