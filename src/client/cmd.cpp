#include "client/cmd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "client/banner.hpp"
#include "client/client.hpp"
#include "client/flags.hpp"
#include "client/lock.hpp"
#include "client/prompt.hpp"
#include "platform/console.hpp"

namespace zorv::client {
namespace asio = boost::asio;

namespace {

// Acts on the first interrupt or termination signal; later ones are caught and ignored, so they
// neither end the process nor stop the client twice.
void watchSignals(asio::signal_set& signals, Client& client, bool& stopping) {
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (!stopping) {
            stopping = true;
            log::write("[Client] 종료 시그널 수신");
            client.Stop();
        }
        watchSignals(signals, client, stopping);
    });
}

}  // namespace

int RunCLI(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine line = parseCommandLine(argc > 0 ? argv[0] : "zorv-client", args);
    if (const auto* exit = std::get_if<EarlyExit>(&line)) {
        platform::write_stderr(exit->message);
        return exit->status;
    }
    const Flags& flags = std::get<Flags>(line);

    Result<platform::LockFile> lock = acquireLock();
    if (!lock.ok()) {
        promptLockFailure(lock.error(), Console{});
        return 1;
    }

    asio::io_context io;
    Client client(io.get_executor(), Config{flags.server, flags.local, flags.token});
    if (Error e = client.dashboard().Start(dashboardAddr)) {
        log::print("[Client] 대시보드 시작 실패 (계속 진행): {}", e);
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool stopping = false;
    watchSignals(signals, client, stopping);

    platform::write_stdout(banner());

    // The dashboard and the rate ticker live on the same loop; they simply end with it.
    asio::co_spawn(io, client.Run(), [&io](std::exception_ptr) { io.stop(); });
    io.run();

    releaseLock(std::move(*lock));
    return 0;
}

}  // namespace zorv::client
