#include "platform/stop_signals.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <csignal>

namespace zorv::platform {
namespace {

TEST(StopSignals, TheFirstSignalStopsOnceAndLaterOnesAreDropped) {
    for (int first : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(first);
        boost::asio::io_context io;
        int stops = 0;
        StopSignals signals(io, [&] {
            ++stops;
            // Later signals arrive while the stop is under way.
            std::raise(SIGINT);
            std::raise(SIGTERM);
            boost::asio::post(io, [&] { signals.stopped(); });
        });
        std::raise(first);
        io.run();  // returns once nothing of ours waits any more
        EXPECT_EQ(stops, 1);
        // Still caught after the stop has finished.
        std::raise(SIGTERM);
        io.restart();
        io.poll();
        EXPECT_EQ(stops, 1);
    }
}

TEST(StopSignals, SignalsAfterTheEndAreIgnoredRatherThanFatal) {
    boost::asio::io_context io;
    {
        StopSignals signals(io, [] {});
    }
    std::raise(SIGINT);  // would end this test program if the default action were back
    std::raise(SIGTERM);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction action {};
        sigaction(sig, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_IGN) << sig;
        std::signal(sig, SIG_DFL);  // children of later tests inherit ignored signals
    }
}

}  // namespace
}  // namespace zorv::platform
