#include "platform/stop_signals.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/stop_signals_windows.hpp"

namespace zorv::platform {
namespace {

// The system calls console handlers on threads of its own.
std::future<BOOL> deliver(DWORD event) {
    return std::async(std::launch::async, [event] { return handle_console_event(event); });
}

TEST(StopSignals, CtrlCAndCtrlBreakStopOnceAndReturnAtOnce) {
    for (DWORD first : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
        SCOPED_TRACE(first);
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        int stops = 0;
        StopSignals signals(io, [&] {
            ++stops;
            work.reset();
        });
        EXPECT_EQ(deliver(first).get(), TRUE);
        EXPECT_EQ(deliver(CTRL_C_EVENT).get(), TRUE);
        EXPECT_EQ(deliver(CTRL_BREAK_EVENT).get(), TRUE);
        io.run();
        EXPECT_EQ(stops, 1);
        signals.stopped();
    }
}

// Windows ends the process when the handler returns, so the stop must be over by then.
TEST(StopSignals, ClosingLoggingOffAndShuttingDownWaitUntilTheStopHasFinished) {
    for (DWORD event :
         {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
        SCOPED_TRACE(event);
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::future<BOOL> handler;
        bool returnedBeforeStopped = true;
        StopSignals signals(io, [&] {
            // The stop's own work (the close message, the lock file) runs on the loop meanwhile.
            boost::asio::post(io, [&] {
                returnedBeforeStopped =
                    handler.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
                signals.stopped();
                work.reset();
            });
        });
        handler = deliver(event);
        io.run();
        EXPECT_FALSE(returnedBeforeStopped);
        EXPECT_EQ(handler.get(), TRUE);
    }
}

TEST(StopSignals, OtherEventsAndDisarmedHandlersLeaveTheDefault) {
    {
        boost::asio::io_context io;
        StopSignals signals(io, [] {});
        EXPECT_EQ(deliver(7).get(), FALSE);  // no such event
    }
    EXPECT_EQ(deliver(CTRL_C_EVENT).get(), FALSE);
}

}  // namespace
}  // namespace zorv::platform
