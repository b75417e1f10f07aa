/*
 * Builds the client's Flags from the command line. parseFlags checks the arguments against the
 * definition table, and any EarlyExit it returns is passed straight back. Otherwise the three
 * values are picked out by name.
 */
#include "client/flags.hpp"

#include <array>

#include "client/deployment.hpp"

namespace zorv::client {
namespace {

// In the order the usage listing shows them: alphabetical.
constexpr std::array<FlagDefinition, 3> flagDefinitions{{
    {"local", "로컬 MC 서버 주소", "127.0.0.1:25565"},
    {"server", "중앙 서버 주소", deployment::defaultServer},
    {"token", "인증 토큰 (선택)", ""},
}};

}  // namespace

CommandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::variant<FlagValues, EarlyExit> parsed = parseFlags(program, args, flagDefinitions);
    if (auto* exit = std::get_if<EarlyExit>(&parsed)) return std::move(*exit);
    FlagValues& values = std::get<FlagValues>(parsed);
    // The Flags fields are declared server, local, token, so this brace initialisation must list
    // them in that order.
    return Flags{values["server"], values["local"], values["token"]};
}

}  // namespace zorv::client
