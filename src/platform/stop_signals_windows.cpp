#include <boost/asio/post.hpp>

#include <cassert>
#include <condition_variable>
#include <mutex>

#include "platform/stop_signals.hpp"
// After Asio, which brings in winsock2.h: that must come before windows.h.
#include "platform/stop_signals_windows.hpp"

namespace zorv::platform {
namespace {

// The system runs console handlers on threads of its own, and such a thread may still wait here
// while the process exits; so this state is never destroyed.
struct Console {
    std::mutex mutex;
    std::condition_variable finished_changed;
    boost::asio::io_context* io = nullptr;  // null while nothing is armed
    std::function<void()> on_stop;
    bool signalled = false;
    bool finished = false;
};

Console& console() {
    static Console& state = *new Console;
    return state;
}

}  // namespace

BOOL WINAPI handle_console_event(DWORD event) {
    bool termination = false;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            termination = true;
            break;
        default:
            return FALSE;
    }
    Console& state = console();
    std::unique_lock lock(state.mutex);
    if (state.io == nullptr) return FALSE;
    if (!state.signalled) {
        state.signalled = true;
        boost::asio::post(*state.io, state.on_stop);
    }
    // Returning ends the process at once; it must not end before the stop has.
    if (termination) state.finished_changed.wait(lock, [&] { return state.finished; });
    return TRUE;
}

// Nothing per instance: the console handler's state lives in console().
struct StopSignals::State {};

StopSignals::StopSignals(boost::asio::io_context& io, std::function<void()> on_stop) {
    Console& state = console();
    {
        std::lock_guard lock(state.mutex);
        assert(state.io == nullptr && "one StopSignals at a time");
        state.io = &io;
        state.on_stop = std::move(on_stop);
        state.signalled = false;
        state.finished = false;
    }
    SetConsoleCtrlHandler(handle_console_event, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(handle_console_event, FALSE);
    stopped();
    Console& state = console();
    std::lock_guard lock(state.mutex);
    state.io = nullptr;
    state.on_stop = nullptr;
}

void StopSignals::stopped() {
    Console& state = console();
    {
        std::lock_guard lock(state.mutex);
        state.finished = true;
    }
    state.finished_changed.notify_all();
}

}  // namespace zorv::platform
