// Faults of one player's stream inside a healthy session: the game server ends one connection,
// one player stops reading. Only that player may feel it.

#include <gtest/gtest.h>

#include "faults/fault_fixture.hpp"

namespace zorv::test {
namespace {
using namespace std::chrono_literals;

// Alex and Steve logged in through the tunnel, Alex's game connection first; both null if either
// could not join.
awaitable<std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>>> joinAlexAndSteve(
    Tunnel& tunnel) {
    auto alex = co_await joinPlayer(tunnel.dashboard(), "Alex");
    auto steve = co_await joinPlayer(tunnel.dashboard(), "Steve");
    if (!alex || !steve) co_return std::pair{nullptr, nullptr};
    co_return std::pair{alex, steve};
}

TEST(StreamFaults, GameServerEndingOneConnectionMidStreamEndsOnlyThatPlayer) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        log::Capture capture;
        run(
            [&](asio::io_context& io) -> awaitable<void> {
                Tunnel tunnel(io, faultTiming());
                auto [alex, steve] = co_await joinAlexAndSteve(tunnel);
                if (!alex) co_return;

                auto cut = makeBulk(size_t{1} << 30, 1);
                const size_t before = tunnel.game.bytes;
                startBulk(alex, cut);
                EXPECT_TRUE(co_await eventually(
                    [&] { return tunnel.game.bytes > before + (1 << 20); }, 10s));
                tunnel.game.drop(0, reset);  // Alex's connection, the first to arrive

                EXPECT_TRUE(co_await eventually([&] { return cut->ended; }, 10s));
                EXPECT_FALSE(cut->complete()) << "Alex's relay ended mid-stream";
                EXPECT_FALSE(cut->wrong) << "what arrived before the end is intact";
                EXPECT_TRUE(co_await eventually(
                    [&] { return !hasPlayer(tunnel.dashboard(), "Alex"); }, 10s));

                auto going = makeBulk(4 << 20, 2);
                startBulk(steve, going);
                EXPECT_TRUE(co_await eventually([&] { return going->ended; }, 20s));
                EXPECT_TRUE(going->complete()) << "Steve's relay carries on";
                EXPECT_TRUE(hasPlayer(tunnel.dashboard(), "Steve"));
                EXPECT_TRUE(tunnel.dashboard().isConnected());
                co_await tunnel.stop();
            },
            faultLimit());
        EXPECT_TRUE(capture.contains("[Player] 퇴장: Alex"));
        EXPECT_EQ(countStarting(capture, "[Player] 퇴장: Steve"), 1u) << "only at the stop";
        EXPECT_EQ(countStarting(capture, "[Client] 연결 종료: "), 1u) << "only at the stop";
        EXPECT_EQ(countStarting(capture, "[ERR]"), 0u);
    }
}

// Each stream has a window of its own: a player who reads nothing fills the windows on the path
// of their own stream, and the other player's transfer goes through meanwhile.
TEST(StreamFaults, PlayerWhoStopsReadingStallsOnlyTheirOwnStream) {
    log::Capture capture;
    run(
        [&](asio::io_context& io) -> awaitable<void> {
            Tunnel tunnel(io, faultTiming());
            auto [alex, steve] = co_await joinAlexAndSteve(tunnel);
            if (!alex) co_return;

            // Alex writes far more than every window and socket buffer on the path can hold,
            // and never reads the echo.
            const auto flood = randomBytes(64 << 20, 3);
            bool floodWritten = false;
            asio::co_spawn(
                io,
                [&]() -> awaitable<void> {
                    (void)co_await alex->write(flood);
                    floodWritten = true;
                },
                asio::detached);
            // Stalled: the game server takes in nothing more from Alex for a while.
            size_t seen = 0;
            auto stalled = co_await eventually(
                [&, last = mux::Clock::now()]() mutable {
                    if (tunnel.game.bytes != seen) {
                        seen = tunnel.game.bytes;
                        last = mux::Clock::now();
                    }
                    return mux::Clock::now() - last > 1s;
                },
                20s);
            EXPECT_TRUE(stalled) << logText(capture);
            const size_t stalledAt = tunnel.game.bytes;
            EXPECT_LT(stalledAt, flood.size()) << "Alex's stream is held by its windows";

            auto transfer = makeBulk(8 << 20, 4);
            startBulk(steve, transfer);
            EXPECT_TRUE(co_await eventually([&] { return transfer->ended; }, 20s));
            EXPECT_TRUE(transfer->complete()) << "Steve's transfer went through in full\n"
                                              << logText(capture);
            EXPECT_EQ(tunnel.game.bytes, stalledAt + transfer->total)
                << "Alex's stream stayed stalled meanwhile";
            EXPECT_FALSE(floodWritten);

            // Alex reads again, and the stalled stream drains to its end.
            auto drained = std::make_shared<size_t>(0);
            asio::co_spawn(
                io,
                [](std::shared_ptr<TcpStream> p, std::shared_ptr<size_t> total) -> awaitable<void> {
                    std::vector<uint8_t> buffer(65536);
                    for (;;) {
                        Result<size_t> n = co_await p->read_some(buffer);
                        if (!n.ok()) co_return;
                        *total += *n;
                    }
                }(alex, drained),
                asio::detached);
            EXPECT_TRUE(co_await eventually([&] { return *drained == flood.size(); }, 60s));
            EXPECT_TRUE(floodWritten);
            co_await tunnel.stop();
        },
        productSpans() ? faultLimit() : std::chrono::seconds(90));
    EXPECT_EQ(countStarting(capture, "[Client] 연결 종료: "), 1u) << "only at the stop";
}

}  // namespace
}  // namespace zorv::test
