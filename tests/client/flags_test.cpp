/*
 * Exercises parseCommandLine, which reads the arguments after the program name into a CommandLine
 * variant. The variant holds either Flags (server, local and token) or an EarlyExit with an exit
 * status and the full text to print. A flag takes one or two dashes, and its value follows "=" or
 * comes in the next argument. Errors give status 2 with a complaint followed by the usage text;
 * help gives status 0 with the usage text alone.
 */
#include "client/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/deployment.hpp"

namespace zorv::client {
namespace {

const std::string program = "./zorv-client";

// The exact usage text expected for the program name above, listing local, server and token with
// their defaults; the server default is taken from deployment::defaultServer, so the text follows
// it.
const std::string usageText =
    "Usage of ./zorv-client:\n"
    "  -local string\n"
    "    \t로컬 MC 서버 주소 (default \"127.0.0.1:25565\")\n"
    "  -server string\n"
    "    \t중앙 서버 주소 (default \"" +
    std::string(deployment::defaultServer) +
    "\")\n"
    "  -token string\n"
    "    \t인증 토큰 (선택)\n";

// Returns the parsed Flags, or records a failure carrying the EarlyExit message and returns empty
// Flags, so the checks that follow fail on their values instead of crashing.
Flags parsed(const std::vector<std::string>& args) {
    CommandLine line = parseCommandLine(program, args);
    const Flags* flags = std::get_if<Flags>(&line);
    if (flags == nullptr) {
        ADD_FAILURE() << "ended early: " << std::get<EarlyExit>(line).message;
        return {};
    }
    return *flags;
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
    Flags flags = parsed({});
    EXPECT_EQ(flags.server, deployment::defaultServer);
    // The default server must carry port 19132.
    EXPECT_TRUE(flags.server.ends_with(":19132")) << flags.server;
    EXPECT_EQ(flags.local, "127.0.0.1:25565");
    EXPECT_EQ(flags.token, "");
}

TEST(CommandLine, ValuesAreTakenExactlyAsWritten) {
    struct Case {
        std::vector<std::string> args;
        std::string server, local, token;
    };
    const std::string server(deployment::defaultServer);
    // Later occurrences override earlier ones, a value is split off at the first "=" only, and
    // "-token=" sets an empty token.
    const Case cases[] = {
        {{"--token=x"}, server, "127.0.0.1:25565", "x"},
        {{"-token", "x"}, server, "127.0.0.1:25565", "x"},
        {{"--local", "h:1", "-server=s:2"}, "s:2", "h:1", ""},
        {{"-server", "a", "-server", "b"}, "b", "127.0.0.1:25565", ""},
        {{"-token=a=b"}, server, "127.0.0.1:25565", "a=b"},
        {{"-token="}, server, "127.0.0.1:25565", ""},
        {{"-server", " spaced "}, " spaced ", "127.0.0.1:25565", ""},
        // The next argument is the value even when it looks like a flag.
        {{"-token", "-local"}, server, "127.0.0.1:25565", "-local"},
        // Reading stops at the first operand, a lone dash or after "--".
        {{"-local", "addr", "word", "-token", "x"}, server, "addr", ""},
        {{"-token", "t", "--", "-x"}, server, "127.0.0.1:25565", "t"},
        {{"-", "-token", "x"}, server, "127.0.0.1:25565", ""},
        {{"", "-token", "x"}, server, "127.0.0.1:25565", ""},
        {{"word", "-nonsense"}, server, "127.0.0.1:25565", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Flags flags = parsed(c.args);
        EXPECT_EQ(flags.server, c.server);
        EXPECT_EQ(flags.local, c.local);
        EXPECT_EQ(flags.token, c.token);
    }
}

TEST(CommandLine, MalformedLinesComplainWithTheUsageAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string complaint;
    };
    // An unknown name is reported with a single dash and without its value, names are
    // case-sensitive, a final flag with no value lacks its argument, and a name that is empty or
    // starts with a third dash is bad syntax.
    const Case cases[] = {
        {{"-port", "1"}, "flag provided but not defined: -port"},
        {{"--verbose=yes"}, "flag provided but not defined: -verbose"},
        {{"-Server", "x"}, "flag provided but not defined: -Server"},
        {{"-token"}, "flag needs an argument: -token"},
        {{"-server", "a", "--local"}, "flag needs an argument: -local"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-token", "t", "---"}, "bad flag syntax: ---"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        CommandLine line = parseCommandLine(program, c.args);
        const EarlyExit* exit = std::get_if<EarlyExit>(&line);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 2);
        // Status 2, and the message is the complaint, a line feed, then the whole usage text.
        EXPECT_EQ(exit->message, c.complaint + "\n" + usageText);
    }
}

TEST(CommandLine, HelpGivesTheUsageAloneAndStatusZero) {
    // Every spelling with one or two dashes counts, and a value given to help with "=" does not
    // change the outcome.
    for (std::string arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
        SCOPED_TRACE(arg);
        // Help sits after a valid flag and before an unknown one; it ends reading at once, so
        // "-nonsense" is never reported.
        CommandLine line = parseCommandLine(program, {"-token", "t", arg, "-nonsense"});
        const EarlyExit* exit = std::get_if<EarlyExit>(&line);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(exit->message, usageText);
    }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
    // The program string appears as given, backslashes and spaces included, with no path taken
    // off.
    CommandLine line = parseCommandLine(R"(C:\Games\zorv client.exe)", {"-h"});
    EXPECT_TRUE(std::get<EarlyExit>(line).message.starts_with(
        "Usage of C:\\Games\\zorv client.exe:\n  -local string\n"));
}

}  // namespace
}  // namespace zorv::client
