// zorv-relay: the companion relay server that tunnel clients connect to.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <array>
#include <cstdlib>

#include "base/flag_set.hpp"
#include "base/log.hpp"
#include "platform/console.hpp"
#include "relay/relay_server.hpp"

using namespace zorv;

namespace {

// Each entry is a name, its usage text and the value used when the flag is not given, listed
// alphabetically.
constexpr std::array<FlagDefinition, 6> flagDefinitions{{
    {"bind", "공개 포트를 열 주소", "0.0.0.0"},
    {"listen", "클라이언트 접속을 받을 주소", "0.0.0.0:19132"},
    {"max-players", "클라이언트 하나당 최대 플레이어 수 (비우면 기본값)", ""},
    {"ports", "공개 포트 범위", "25500-25600"},
    {"public-host", "플레이어가 접속할 주소로 알려 줄 호스트 이름", ""},
    {"token", "인증 토큰 (비우면 누구나 접속)", ""},
}};

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is left out of the parsed arguments and passed separately as the program name.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parseFlags(argv[0], args, flagDefinitions);
    // An EarlyExit ends the program with its own message and status, before any server is built.
    if (auto* exit = std::get_if<EarlyExit>(&parsed)) {
        platform::write_stderr(exit->message);
        return exit->status;
    }
    FlagValues& flags = std::get<FlagValues>(parsed);

    relay::Options options;
    options.listen = flags["listen"];
    options.bind = flags["bind"];
    options.publicHost = flags["public-host"];
    options.token = flags["token"];
    // An empty value keeps the limit already in Options.
    if (const std::string maxPlayers = flags["max-players"]; !maxPlayers.empty()) {
        char* end = nullptr;
        const unsigned long limit = std::strtoul(maxPlayers.c_str(), &end, 10);
        // strtoul must consume the whole string and give a non-zero count: "12x" stops at x and
        // "0" gives 0, and both exit with status 2.
        if (*end != '\0' || limit == 0) {
            platform::write_stderr("invalid max-players: " + maxPlayers + "\n");
            return 2;
        }
        options.maxPlayersPerClient = limit;
    }
    auto range = relay::parsePortRange(flags["ports"]);
    if (!range.ok()) {
        platform::write_stderr(range.error().message() + "\n");
        return 2;
    }
    // The parsed range unpacks into the first and last public port.
    std::tie(options.firstPort, options.lastPort) = *range;

    boost::asio::io_context io;
    auto server = std::make_shared<relay::RelayServer>(io.get_executor(), options);
    if (Error e = server->Start()) {
        log::print("[Relay] 시작 실패: {}", e);
        return 1;
    }
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // A non-zero ec means the wait ended without a signal, so the server is left running.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        log::write("[Relay] 종료 시그널 수신");
        server->Stop();
        // Stopping io makes io.run() return, so main exits with status 0.
        io.stop();
    });
    io.run();
    return 0;
}
