#include "client/cmd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "client/banner.hpp"
#include "client/client.hpp"
#include "client/flags.hpp"
#include "client/lock.hpp"
#include "client/prompt.hpp"
#include "platform/console.hpp"
#include "platform/stop_signals.hpp"

namespace zorv::client {
namespace asio = boost::asio;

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

    // One thread runs everything: completions it posts itself skip the scheduler's lock.
    asio::io_context io(1);
    Client client(io.get_executor(), Config{flags.server, flags.local, flags.token});
    if (Error e = client.dashboard().Start(dashboardAddr)) {
        log::print("[Client] 대시보드 시작 실패 (계속 진행): {}", e);
    }

    // The first signal stops the client; later ones are caught and dropped.
    platform::StopSignals signals(io, [&client] {
        log::write("[Client] 종료 시그널 수신");
        client.Stop();
    });

    platform::write_stdout(banner());

    // The dashboard and the rate ticker live on the same loop; they simply end with it. The lock
    // goes before the stop is declared finished: on Windows the process ends right after that.
    asio::co_spawn(io, client.Run(), [&](std::exception_ptr) {
        releaseLock(std::move(*lock));
        signals.stopped();
        io.stop();
    });
    io.run();
    return 0;
}

}  // namespace zorv::client
