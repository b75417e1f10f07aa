// The companion relay server against our own client on loopback.

#include "relay/relay_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "client/client.hpp"
#include "support/mc.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace zorv::relay {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

Options loopbackOptions() {
    Options options;
    options.listen = "127.0.0.1:0";
    options.bind = "127.0.0.1";
    options.publicHost = "127.0.0.1";
    options.firstPort = 0;  // any free port
    return options;
}

struct Hosting {
    std::shared_ptr<RelayServer> relay;
    std::shared_ptr<client::Client> client;
    bool returned = false;

    Hosting(asio::io_context& io, Options options, std::string token, std::string local) {
        relay = std::make_shared<RelayServer>(io.get_executor(), std::move(options));
        EXPECT_FALSE(relay->Start());
        client::Timing timing;
        timing.reconnectDelay = 100ms;
        client = std::make_shared<client::Client>(
            io.get_executor(),
            client::Config{test::loopback(relay->port()), std::move(local), std::move(token)},
            timing);
        asio::co_spawn(
            io,
            [c = client, this]() -> awaitable<void> {
                co_await c->Run();
                returned = true;
            },
            asio::detached);
    }
    awaitable<void> stop() {
        client->Stop();
        co_await test::eventually([&] { return returned; });
        relay->Stop();
    }
};

TEST(RelayServer, RefusesAWrongTokenAndServesTheRightOne) {
    for (const std::string token : {"wrong", "right"}) {
        log::Capture capture;
        test::run([&](asio::io_context& io) -> awaitable<void> {
            Options options = loopbackOptions();
            options.token = "right";
            Hosting hosting(io, options, token, "127.0.0.1:1");
            const bool right = token == "right";
            EXPECT_TRUE(co_await test::eventually([&] {
                return right
                           ? hosting.client->dashboard().isConnected()
                           : capture.contains("[Client] 연결 종료: 포트 할당 거부: invalid token");
            }));
            co_await hosting.stop();
        });
    }
}

TEST(RelayServer, RefusesWhenNoPublicPortIsFree) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        tcp::acceptor occupied(io, {asio::ip::make_address("127.0.0.1"), 0});
        const uint16_t port = occupied.local_endpoint().port();
        Options options = loopbackOptions();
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
        Options options = loopbackOptions();
        options.maxPlayersPerClient = 2;
        Hosting hosting(io, options, "", game.address());
        auto& dashboard = hosting.client->dashboard();
        EXPECT_TRUE(co_await test::eventually([&] { return dashboard.isConnected(); }));
        const std::string publicAddress = test::loopback(dashboard.assignedPortNow());

        std::vector<std::shared_ptr<TcpStream>> players;
        for (int i = 0; i < 3; ++i) {
            auto socket = co_await dial(publicAddress, 2s);
            EXPECT_TRUE(socket.ok());
            if (!socket.ok()) co_return;
            players.push_back(std::make_shared<TcpStream>(std::move(*socket)));
        }
        for (int i = 0; i < 2; ++i) {
            const auto opening = test::concat(test::handshake(769, "h", 1, 2),
                                              test::loginStart(fmt::format("p{}", i), {}));
            std::vector<uint8_t> echoed(opening.size());
            co_await (players[static_cast<size_t>(i)]->write(opening) &&
                      read_full(*players[static_cast<size_t>(i)], echoed));
            EXPECT_EQ(echoed, opening);
        }
        uint8_t byte;
        Result<size_t> third = co_await players[2]->read_some(MutableBytes(&byte, 1));
        EXPECT_FALSE(third.ok()) << "the third player is turned away";
        EXPECT_TRUE(capture.contains("(최대 2명)"));

        hosting.client->Stop();
        co_await test::eventually([&] { return hosting.returned; });
        EXPECT_TRUE(co_await test::eventually(
            [&] { return capture.contains("[Relay] 클라이언트 127.0.0.1:"); }));
        co_await test::pause(50ms);
        auto late = co_await dial(publicAddress, 2s);
        EXPECT_FALSE(late.ok()) << "the public port closes with the client's session";
        hosting.relay->Stop();
    });
}

}  // namespace
}  // namespace zorv::relay
