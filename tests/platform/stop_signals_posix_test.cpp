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

}  // namespace
}  // namespace zorv::platform
