#pragma once
// The signals that end a run: the interrupt (SIGINT; Ctrl+C and Ctrl+Break in a Windows console)
// and the termination (SIGTERM; closing the console window, logging off or shutting down on
// Windows).
//
// Start-up arms them before the relay link runs and says when the stop has finished:
//
//     boost::asio::io_context io;
//     platform::StopSignals signals(io, [&] {
//         log::write("[Client] 종료 시그널 수신");
//         client.Stop();
//     });
//     co_spawn(io, client.Run(), [&](std::exception_ptr) {
//         releaseLock(std::move(lock));
//         signals.stopped();
//     });
//     io.run();
//
// Windows ends the process as soon as the handler of a console close, log-off or shut-down
// returns, so that handler does not return before stopped(): by then the close message has gone
// out and the lock file is gone.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace zorv::platform {

class StopSignals {
  public:
    // From now on the first signal runs `on_stop` on `io`'s thread; later ones are caught and
    // dropped, so they neither end the process nor stop it twice. One instance at a time.
    StopSignals(boost::asio::io_context& io, std::function<void()> on_stop);
    // On POSIX, leaves both signals ignored: the program is on its way out, and a late signal
    // must not turn its clean exit into a kill. (On Windows the process ends with the stop.)
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The stop has finished. Lets a waiting console handler return, and leaves `io` nothing of
    // ours to wait for, so that its run() can return; signals that follow are still dropped.
    void stopped();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zorv::platform
