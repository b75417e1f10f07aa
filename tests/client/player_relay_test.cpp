// Players through the whole tunnel on loopback: a player connects to the public port of the
// companion relay server, the client relays the stream to an echoing game server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include "base/log.hpp"
#include "client/client.hpp"
#include "relay/relay_server.hpp"
#include "support/mc.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"
#include "support/tunnel.hpp"

namespace zorv::client {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::concat;

// Raw bytes of the player's UUID as sent in the Login Start; uuidText is the dashed hex form that
// the dashboard and log lines are expected to show for them.
const std::vector<uint8_t> uuidBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr const char* uuidText = "00112233-4455-6677-8899-aabbccddeeff";

using test::hasPlayer;
using test::Tunnel;

// A login is relayed byte for byte, the sniffed name and UUID appear on the dashboard while the
// player is connected, and both directions are counted.
TEST(PlayerRelay, LoginIsSniffedForwardedUnchangedAndCounted) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        Tunnel tunnel(io);
        auto player = co_await tunnel.player();
        // The last handshake argument 2 pairs the handshake with a Login Start; the ping test uses
        // 1 with a status request instead.
        const auto opening = concat(test::handshake(769, "localhost", 25565, 2),
                                    test::loginStart("Steve", uuidBytes));
        // Game bytes that come with the Login Start must follow it directly, in order.
        std::vector<uint8_t> bulk(3 << 20);
        // The fixed seed makes the 3 << 20 = 3,145,728 random bytes the same on every run, so a
        // failure can be reproduced.
        std::mt19937 random(7);
        for (auto& b : bulk) b = static_cast<uint8_t>(random());
        const auto sent = concat(opening, bulk);

        // sent is the opening plus 3,145,728 bulk bytes, and the echo must return exactly that
        // many.
        std::vector<uint8_t> echoed(sent.size());
        // Writing and reading run together through the && operator: the server echoes while the 3
        // MiB are still being written, so a write-then-read order could stall once the socket
        // buffers fill.
        co_await (player->write(sent) && read_full(*player, echoed));
        EXPECT_TRUE(echoed == sent) << "the game server's bytes reach the player unchanged";
        // The game server's first bytes must begin with the untouched opening, so sniffing the
        // login does not consume or rewrite it.
        EXPECT_TRUE(std::equal(opening.begin(), opening.end(), tunnel.game.firstBytes.begin()));

        EXPECT_TRUE(hasPlayer(tunnel.dashboard(), "Steve"));
        auto snapshot = tunnel.dashboard().playerSnapshot();
        // The guard keeps a missing player from indexing an empty snapshot; hasPlayer above
        // already reports that case.
        if (!snapshot.empty()) {
            EXPECT_EQ(snapshot[0]->UUID, uuidText);
            EXPECT_EQ(snapshot[0]->Addr.rfind("127.0.0.1:", 0), 0u) << "the relay's address";
        }
        // Inbound and outbound totals both equal the whole stream, opening included, because every
        // byte is echoed.
        EXPECT_EQ(tunnel.dashboard().bytesInNow(), static_cast<int64_t>(sent.size()));
        EXPECT_EQ(tunnel.dashboard().bytesOutNow(), static_cast<int64_t>(sent.size()));

        player->close();
        // Removal after close is asynchronous, so the check polls until the player is gone instead
        // of testing once.
        EXPECT_TRUE(
            co_await test::eventually([&] { return !hasPlayer(tunnel.dashboard(), "Steve"); }));
        co_await tunnel.stop();
    });
    const auto messages = capture.messages();
    auto join = std::find(messages.begin(), messages.end(),
                          fmt::format("[Player] 접속: Steve ({})", uuidText));
    auto leave = std::find(messages.begin(), messages.end(),
                           fmt::format("[Player] 퇴장: Steve ({})", uuidText));
    // The log must hold the join line and the leave line, with the join line earlier, since
    // iterators into one vector compare by position.
    EXPECT_NE(join, messages.end());
    EXPECT_NE(leave, messages.end());
    EXPECT_LT(join, leave);
}

// A status ping has no Login Start to sniff, so the dashboard lists the connection as "unknown"
// until it closes.
TEST(PlayerRelay, ServerListPingShowsAsUnknownWhileItLasts) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        Tunnel tunnel(io);
        auto player = co_await tunnel.player();
        const auto ping =
            concat(test::handshake(769, "localhost", 25565, 1), test::statusRequest());
        std::vector<uint8_t> echoed(ping.size());
        co_await (player->write(ping) && read_full(*player, echoed));
        EXPECT_TRUE(hasPlayer(tunnel.dashboard(), "unknown"));
        player->close();
        EXPECT_TRUE(
            co_await test::eventually([&] { return tunnel.dashboard().playerSnapshot().empty(); }));
        co_await tunnel.stop();
    });
    EXPECT_TRUE(capture.contains("[Player] 접속: unknown"));
    EXPECT_TRUE(capture.contains("[Player] 퇴장: unknown"));
}

// With the sniff deadline cut to 200ms, a player that never sends a handshake is disconnected, and
// no dashboard entry is left behind.
TEST(PlayerRelay, SilentPlayerIsCutAtTheSniffDeadline) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        Timing timing;
        timing.sniff = 200ms;
        Tunnel tunnel(io, timing);
        auto player = co_await tunnel.player();
        uint8_t byte;
        // A one-byte read blocks until the relay ends the stream; a failed Result is the expected
        // outcome here.
        Result<size_t> end = co_await player->read_some(MutableBytes(&byte, 1));
        EXPECT_FALSE(end.ok()) << "the player's connection ends";
        EXPECT_EQ(tunnel.game.connections, 1)
            << "the game server saw the connection open and close";
        EXPECT_TRUE(tunnel.dashboard().playerSnapshot().empty());
        co_await tunnel.stop();
    });
    EXPECT_TRUE(capture.contains(
        "[Data] 초기 패킷 읽기 실패: read handshake packet: i/o deadline reached"));
}

TEST(PlayerRelay, GameServerDownClosesEachStreamWithoutAPlayer) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        // Binding to port 0 gets a free port; closing the acceptor at once leaves nothing
        // listening there, so every dial to the game server fails.
        tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        const std::string nowhere = test::loopback(probe.local_endpoint().port());
        probe.close();
        Tunnel tunnel(io, {}, nowhere);
        // Two players are run in turn so that each stream has to fail and log on its own, giving
        // the count of 2 below.
        for (int i = 0; i < 2; ++i) {
            auto player = co_await tunnel.player();
            (void)co_await player->write(test::handshake(769, "localhost", 25565, 2));
            uint8_t byte;
            Result<size_t> end = co_await player->read_some(MutableBytes(&byte, 1));
            EXPECT_FALSE(end.ok());
        }
        EXPECT_TRUE(tunnel.dashboard().playerSnapshot().empty());
        co_await tunnel.stop();
    });
    const auto messages = capture.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("[Data] 로컬 서버 연결 실패: dial tcp ");
                            }),
              2);
}

// When the relay stops, every player is dropped and the link goes down; a new relay on the same
// port is picked up by the client's next attempt.
TEST(PlayerRelay, LosingTheRelayEndsEveryPlayerAndTheNextAttemptServesAgain) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        Tunnel tunnel(io);
        std::vector<std::shared_ptr<TcpStream>> players;
        for (const char* name : {"Alex", "Steve"}) {
            auto player = co_await tunnel.player();
            const auto opening =
                concat(test::handshake(769, "h", 1, 2), test::loginStart(name, uuidBytes));
            std::vector<uint8_t> echoed(opening.size());
            co_await (player->write(opening) && read_full(*player, echoed));
            players.push_back(player);
        }
        EXPECT_EQ(tunnel.dashboard().playerSnapshot().size(), 2u);

        // The relay goes away mid-session; a new one comes up on the same address.
        const uint16_t relayPort = tunnel.relay->port();
        tunnel.relay->Stop();
        EXPECT_TRUE(
            co_await test::eventually([&] { return tunnel.dashboard().playerSnapshot().empty(); }));
        EXPECT_FALSE(tunnel.dashboard().isConnected());
        relay::Options sameAddress = test::loopbackRelayOptions();
        sameAddress.listen = test::loopback(relayPort);
        tunnel.relay = test::startRelay(io, sameAddress);

        auto again = co_await tunnel.player();
        // An empty UUID is enough for the name to be sniffed and the player listed.
        const auto opening = concat(test::handshake(769, "h", 1, 2), test::loginStart("Late", {}));
        std::vector<uint8_t> echoed(opening.size());
        co_await (again->write(opening) && read_full(*again, echoed));
        EXPECT_TRUE(hasPlayer(tunnel.dashboard(), "Late"));
        co_await tunnel.stop();
    });
    EXPECT_TRUE(capture.contains("[Player] 퇴장: Alex ("));
    EXPECT_TRUE(capture.contains("[Player] 퇴장: Steve ("));
    EXPECT_TRUE(capture.contains("[Client] 연결 종료: data stream accept: "));
    EXPECT_TRUE(capture.contains("[Player] 접속: Late"));
}

}  // namespace
}  // namespace zorv::client
