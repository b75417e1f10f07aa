#pragma once
// Command-line flags read the way console tools written in Go read them: one or two dashes, the
// value joined by "=" or in the next argument, the last occurrence wins, and reading stops at the
// first argument that is not a flag (or after "--"). Every flag here takes a string value.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv {

struct FlagDefinition {
    std::string_view name;
    std::string_view usage;
    std::string_view defaultValue;  // empty: the usage listing shows no default
};

// Flag name to value; every defined flag is present, with its default when not given.
using FlagValues = std::map<std::string, std::string, std::less<>>;

// The command line ends the process before anything starts: `message` goes to standard error
// and the process exits with `status` (0 after a help request, 2 after a malformed line).
struct EarlyExit {
    int status;
    std::string message;
};

// Reads the arguments that follow the program's name. `program` is the name as invoked, which
// the usage listing shows; `flags` are listed in the order given (keep them alphabetical).
std::variant<FlagValues, EarlyExit> parseFlags(std::string_view program,
                                               const std::vector<std::string>& args,
                                               std::span<const FlagDefinition> flags);

// `text` in double quotes with Go-style escapes, as the usage listing shows defaults.
std::string quote(std::string_view text);

}  // namespace zorv
