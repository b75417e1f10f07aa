// The companion relay server against our own client on loopback.

#include "relay/relay_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "client/client.hpp"
#include "support/mc.hpp"
#include "support/tunnel.hpp"

namespace zorv::relay {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The relay server with its settings, and our client hosting `local` through it.
struct Hosting {
    // Declared before `running`, so it is constructed first: the client's config is built from
    // relay->port(), which needs the relay already started.
    std::shared_ptr<RelayServer> relay;
    test::RunningClient running;

    // `token` is what the client presents and `local` is where it forwards; `options` carries the
    // relay's own token, port range and player limit.
    Hosting(asio::io_context& io, Options options, std::string token, std::string local)
        : relay(test::startRelay(io, std::move(options))),
          running(io,
                  client::Config{test::loopback(relay->port()), std::move(local), std::move(token)},
                  test::quickReconnect()) {}
    client::ClientDashboard& dashboard() { return running.dashboard(); }
    // Stops the client before the relay, so the client's session ends while the relay is still
    // running.
    awaitable<void> stop() {
        co_await running.stop();
        relay->Stop();
    }
};

// Each pass starts a relay whose own token is "right", so only the pass presenting "right" should
// connect. The other pass must find the client's refusal log line, ending in the relay's reason
// "invalid token".
TEST(RelayServer, RefusesAWrongTokenAndServesTheRightOne) {
    for (const std::string token : {"wrong", "right"}) {
        log::Capture capture;
        test::run([&](asio::io_context& io) -> awaitable<void> {
            Options options = test::loopbackRelayOptions();
            options.token = "right";
            Hosting hosting(io, options, token, "127.0.0.1:1");
            const bool right = token == "right";
            EXPECT_TRUE(co_await test::eventually([&] {
                return right
                           ? hosting.dashboard().isConnected()
                           : capture.contains("[Client] 연결 종료: 포트 할당 거부: invalid token");
            }));
            co_await hosting.stop();
        });
    }
}

TEST(RelayServer, RefusesWhenNoPublicPortIsFree) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        // Binding port 0 lets the system pick a free port, and keeping this acceptor open holds
        // it. Narrowing the relay's range to that one port leaves it no free candidate, and the
        // expected reason prints the range as port-port, e.g. 40000-40000.
        tcp::acceptor occupied(io, {asio::ip::make_address("127.0.0.1"), 0});
        const uint16_t port = occupied.local_endpoint().port();
        Options options = test::loopbackRelayOptions();
        options.firstPort = options.lastPort = port;
        Hosting hosting(io, options, "", "127.0.0.1:1");
        EXPECT_TRUE(co_await test::eventually([&] {
            return capture.contains(fmt::format(
                "[Client] 연결 종료: 포트 할당 거부: no free public port in {}-{}", port, port));
        }));
        co_await hosting.stop();
    });
}

TEST(RelayServer, TurnsAwayPlayersBeyondTheLimitAndClosesThePortWhenTheClientLeaves) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        test::EchoGameServer game(io);
        Options options = test::loopbackRelayOptions();
        // With a limit of 2, the third of the three connections below is expected to be refused.
        options.maxPlayersPerClient = 2;
        Hosting hosting(io, options, "", game.address());
        auto& dashboard = hosting.dashboard();
        EXPECT_TRUE(co_await test::eventually([&] { return dashboard.isConnected(); }));
        const std::string publicAddress = test::loopback(dashboard.assignedPortNow());

        std::vector<std::shared_ptr<TcpStream>> players;
        for (int i = 0; i < 3; ++i) {
            // All three players connect before any of them sends data; a failed dial ends the
            // coroutine early.
            auto socket = co_await dial(publicAddress, 2s);
            EXPECT_TRUE(socket.ok());
            if (!socket.ok()) co_return;
            players.push_back(std::make_shared<TcpStream>(std::move(*socket)));
        }
        // Each of the first two players sends a handshake and a login start, and the game server
        // echoes them. Reading back the same bytes shows traffic crossing the relay in both
        // directions.
        for (int i = 0; i < 2; ++i) {
            const auto opening = test::concat(test::handshake(769, "h", 1, 2),
                                              test::loginStart(fmt::format("p{}", i), {}));
            std::vector<uint8_t> echoed(opening.size());
            // The && from awaitable_operators runs the write and the full read together and waits
            // for both.
            co_await (players[static_cast<size_t>(i)]->write(opening) &&
                      read_full(*players[static_cast<size_t>(i)], echoed));
            EXPECT_EQ(echoed, opening);
        }
        uint8_t byte;
        // The third player sent nothing, so a failed one-byte read shows the relay closed its
        // connection.
        Result<size_t> third = co_await players[2]->read_some(MutableBytes(&byte, 1));
        EXPECT_FALSE(third.ok()) << "the third player is turned away";
        EXPECT_TRUE(capture.contains("(최대 2명)"));

        // Only the client stops here; the relay keeps running, so the test can see whether it
        // closes the public port on its own.
        co_await hosting.running.stop();
        EXPECT_TRUE(co_await test::eventually(
            [&] { return capture.contains("[Relay] 클라이언트 127.0.0.1:"); }));
        // A short wait after the relay logs the client's departure, before dialing the old public
        // port.
        co_await test::pause(50ms);
        auto late = co_await dial(publicAddress, 2s);
        EXPECT_FALSE(late.ok()) << "the public port closes with the client's session";
        hosting.relay->Stop();
    });
}

}  // namespace
}  // namespace zorv::relay
