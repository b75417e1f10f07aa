// Losing the central server while players are relayed: the relay process killed outright, and a
// relay that goes silent behind a route that carries nothing more.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "faults/fault_fixture.hpp"
#include "support/child_process.hpp"
#include "support/proxy.hpp"

namespace zorv::test {
namespace {
using namespace std::chrono_literals;

// The relay executable on fixed loopback ports, so that a new one takes the old one's place.
struct RelayProcess {
    uint16_t listen = freePort();
    uint16_t publicPort = freePort();
    std::unique_ptr<ChildProcess> child;

    void start() {
        const std::string ports = fmt::format("{}-{}", publicPort, publicPort);
        child = std::make_unique<ChildProcess>(
            ZORV_RELAY_BIN, std::vector<std::string>{"-listen", loopback(listen), "-bind",
                                                     "127.0.0.1", "-ports", ports});
        EXPECT_TRUE(child->waitForErr("[Relay] 클라이언트 대기: ", 10s)) << child->err();
    }
    void kill() {
        child->signal(SIGKILL);
        EXPECT_EQ(child->wait(5s), -SIGKILL);
    }
};

TEST(RelayLoss, RelayKilledMidTransferEndsEveryPlayerAndTheClientReconnectsAfterTheDelay) {
    log::Capture capture;
    const client::Timing timing = faultTiming();
    std::chrono::steady_clock::duration waited{};
    run(
        [&](asio::io_context& io) -> awaitable<void> {
            EchoGameServer game(io);
            RelayProcess relay;
            relay.start();
            RunningClient running(io, client::Config{loopback(relay.listen), game.address(), ""},
                                  timing);
            auto alex = co_await joinPlayer(running.dashboard(), "Alex");
            auto steve = co_await joinPlayer(running.dashboard(), "Steve");
            if (!alex || !steve) co_return;
            std::vector<std::shared_ptr<Bulk>> bulks;
            for (const auto& player : {alex, steve}) {
                bulks.push_back(makeBulk(size_t{1} << 30, 5));
                startBulk(player, bulks.back());
            }
            const size_t before = game.bytes;
            EXPECT_TRUE(co_await eventually([&] { return game.bytes > before + (2 << 20); }, 10s));

            relay.kill();
            EXPECT_TRUE(co_await eventually(
                [&] { return running.dashboard().playerSnapshot().empty(); }, 10s));
            for (const auto& bulk : bulks) {
                EXPECT_TRUE(co_await eventually([&] { return bulk->ended; }, 10s));
                EXPECT_FALSE(bulk->complete()) << "the transfer was cut";
                EXPECT_FALSE(bulk->wrong);
            }
            EXPECT_TRUE(
                co_await eventually([&] { return capture.contains("[Client] 연결 종료: "); }));
            const auto lost = std::chrono::steady_clock::now();
            EXPECT_FALSE(running.dashboard().isConnected());

            relay.start();
            EXPECT_TRUE(co_await eventually(
                [&] { return countStarting(capture, "[Client] 중앙 서버 연결 중: ") >= 2; },
                timing.reconnectDelay + 10s));
            waited = std::chrono::steady_clock::now() - lost;
            auto late = co_await joinPlayer(running.dashboard(), "Late");
            EXPECT_TRUE(late && hasPlayer(running.dashboard(), "Late"));
            co_await running.stop();
        },
        faultLimit());
    EXPECT_GE(waited, timing.reconnectDelay - 20ms) << "the next attempt waits out the delay";
    // The killed process's kernel ends the connection with a FIN, or with an RST when unread
    // bytes were left in its buffers; the client meets either on a read, or on a write first.
    const auto messages = capture.messages();
    auto ended = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("[Client] 연결 종료: ");
    });
    ASSERT_NE(ended, messages.end());
    const std::string cause = ended->substr(ended->find("data stream accept: ") + 20);
    EXPECT_THAT(cause, ::testing::AnyOf("EOF", "Connection reset by peer", "Broken pipe"))
        << *ended;
    for (const auto& m : messages) {
        if (!m.starts_with("[ERR]")) continue;
        EXPECT_THAT(m, ::testing::AnyOf("[ERR] yamux: Failed to write header: " + cause,
                                        "[ERR] yamux: Failed to write body: " + cause));
    }
    for (const char* name : {"Alex", "Steve"}) {
        EXPECT_EQ(countStarting(capture, fmt::format("[Player] 퇴장: {}", name)), 1u) << name;
    }
    EXPECT_TRUE(capture.contains("[Player] 접속: Late"));
}

// Silent while idle, the keep-alive ping goes out and is never answered; silent in the middle of
// a transfer, the connection's buffers fill and the ping cannot even be written.
TEST(RelayLoss, SilentRelayIsFoundByTheKeepAliveAndTheClientReconnects) {
    client::Timing timing = faultTiming();
    if (!productSpans()) {
        timing.session.keepalive_interval = 300ms;
        timing.session.connection_write_timeout = 1s;
    }
    const auto& s = timing.session;
    // A ping after the interval, up to the write timeout to write it, as long for its answer.
    const auto bound = s.keepalive_interval + 2 * s.connection_write_timeout;
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "mid-transfer" : "idle");
        log::Capture capture;
        std::chrono::steady_clock::duration detected{};
        run(
            [&](asio::io_context& io) -> awaitable<void> {
                EchoGameServer game(io);
                auto relay = startRelay(io);
                LoopbackProxy route(io, loopback(relay->port()));
                RunningClient running(io, client::Config{route.address(), game.address(), ""},
                                      timing);
                auto alex = co_await joinPlayer(running.dashboard(), "Alex");
                if (!alex) co_return;
                auto bulk = makeBulk(size_t{1} << 30, 6);
                if (busy) {
                    startBulk(alex, bulk);
                    const size_t before = game.bytes;
                    EXPECT_TRUE(
                        co_await eventually([&] { return game.bytes > before + (2 << 20); }));
                }

                route.silence();
                const auto silent = std::chrono::steady_clock::now();
                EXPECT_TRUE(co_await eventually(
                    [&] { return capture.contains("[Client] 연결 종료: "); }, bound + 10s));
                detected = std::chrono::steady_clock::now() - silent;
                EXPECT_TRUE(
                    co_await eventually([&] { return !hasPlayer(running.dashboard(), "Alex"); }));

                EXPECT_TRUE(co_await eventually([&] { return running.dashboard().isConnected(); },
                                                timing.reconnectDelay + 10s));
                auto late = co_await joinPlayer(running.dashboard(), "Late");
                EXPECT_TRUE(late && hasPlayer(running.dashboard(), "Late"));
                EXPECT_EQ(route.connections, 2);
                co_await running.stop();
                relay->Stop();
            },
            faultLimit());
        EXPECT_LE(detected, bound + 2s);
        const auto messages = capture.messages();
        auto failed = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.starts_with("[ERR] yamux: keepalive failed: ");
        });
        ASSERT_NE(failed, messages.end());
        if (busy) {
            EXPECT_THAT(*failed, ::testing::AnyOf(
                                     "[ERR] yamux: keepalive failed: i/o deadline reached",
                                     "[ERR] yamux: keepalive failed: connection write timeout"));
        } else {
            EXPECT_EQ(*failed, "[ERR] yamux: keepalive failed: i/o deadline reached");
        }
        EXPECT_EQ(countStarting(capture, "[Player] 퇴장: Alex"), 1u);
        auto ended = std::find_if(failed, messages.end(), [](const std::string& m) {
            return m.starts_with("[Client] 연결 종료: ");
        });
        ASSERT_NE(ended, messages.end());
        const std::string keepalive = "[Client] 연결 종료: data stream accept: keepalive timeout";
        if (productSpans()) {
            // A heartbeat may then be waiting for its reply on the control stream as the session
            // ends; whichever task reports first names the attempt's end.
            EXPECT_THAT(*ended,
                        ::testing::AnyOf(keepalive, "[Client] 연결 종료: heartbeat recv: EOF"));
        } else {
            EXPECT_EQ(*ended, keepalive);
        }
    }
}

}  // namespace
}  // namespace zorv::test
