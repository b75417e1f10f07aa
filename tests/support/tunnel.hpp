#pragma once
// In-process clients for tests: a client running on the test's io_context, and a whole tunnel on
// loopback (the companion relay server, a client connected to it, and an echoing game server).

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <string>

#include "client/client.hpp"
#include "relay/relay_server.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace zorv::test {

// Test timing: a reconnect follows a lost session at once.
inline client::Timing quickReconnect(client::Timing timing = {}) {
    timing.reconnectDelay = std::chrono::milliseconds(100);
    return timing;
}

// Runs a client until stop(); Run's return is observed.
struct RunningClient {
    std::shared_ptr<client::Client> client;
    bool returned = false;

    RunningClient(asio::io_context& io, client::Config cfg, client::Timing timing)
        : client(std::make_shared<client::Client>(io.get_executor(), std::move(cfg), timing)) {
        asio::co_spawn(
            io,
            [c = client, this]() -> awaitable<void> {
                co_await c->Run();
                returned = true;
            },
            asio::detached);
    }
    client::ClientDashboard& dashboard() { return client->dashboard(); }

    // Stops and reports how long Run took to return.
    awaitable<std::chrono::steady_clock::duration> stop() {
        const auto start = std::chrono::steady_clock::now();
        client->Stop();
        co_await eventually([&] { return returned; });
        co_return std::chrono::steady_clock::now() - start;
    }
};

// The companion relay server's settings on loopback: clients and players on free ports.
inline relay::Options loopbackRelayOptions() {
    relay::Options options;
    options.listen = "127.0.0.1:0";
    options.bind = "127.0.0.1";
    options.publicHost = "127.0.0.1";
    options.firstPort = 0;  // any free port
    return options;
}

inline std::shared_ptr<relay::RelayServer> startRelay(
    asio::io_context& io, relay::Options options = loopbackRelayOptions()) {
    auto relay = std::make_shared<relay::RelayServer>(io.get_executor(), options);
    EXPECT_FALSE(relay->Start());
    return relay;
}

inline bool hasPlayer(client::ClientDashboard& d, const std::string& name) {
    for (const auto& p : d.playerSnapshot()) {
        if (p->Name == name) return true;
    }
    return false;
}

// Connects a player to the client's public port once the client has one.
inline awaitable<std::shared_ptr<TcpStream>> connectPlayer(client::ClientDashboard& dashboard) {
    EXPECT_TRUE(co_await eventually([&] { return dashboard.isConnected(); }));
    auto socket = co_await dial(loopback(dashboard.assignedPortNow()), std::chrono::seconds(2));
    EXPECT_TRUE(socket.ok());
    if (!socket.ok()) co_return nullptr;
    co_return std::make_shared<TcpStream>(std::move(*socket));
}

struct Tunnel {
    EchoGameServer game;
    std::shared_ptr<relay::RelayServer> relay;
    RunningClient running;

    explicit Tunnel(asio::io_context& io, client::Timing timing = {}, std::string local = "")
        : game(io),
          relay(startRelay(io)),
          running(
              io,
              client::Config{loopback(relay->port()), local.empty() ? game.address() : local, ""},
              quickReconnect(timing)) {}
    client::ClientDashboard& dashboard() { return running.dashboard(); }
    awaitable<std::shared_ptr<TcpStream>> player() { return connectPlayer(dashboard()); }
    awaitable<void> stop() {
        co_await running.stop();
        relay->Stop();
        game.stop();
    }
};

}  // namespace zorv::test
