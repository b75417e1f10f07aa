#pragma once
// What the fault tests share: the time spans they run with, players that join and move bulk data
// through the tunnel, and questions about the captured log.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "base/log.hpp"
#include "client/client.hpp"
#include "support/mc.hpp"
#include "support/tunnel.hpp"

namespace zorv::test {

// By hand, ZORV_FAULT_SPANS=product runs the faults with the product's own spans (reconnect
// after 5 s, a keep-alive ping every 10 s answered within 10 s); CI shortens them.
inline bool productSpans() {
    const char* spans = std::getenv("ZORV_FAULT_SPANS");
    return spans && std::string(spans) == "product";
}

// The keep-alive keeps the product's spans unless a test is about it: shortened, a loaded
// machine could miss a ping's answer and end a session the test means to keep.
inline client::Timing faultTiming() {
    client::Timing timing;
    if (!productSpans()) timing.reconnectDelay = std::chrono::milliseconds(200);
    return timing;
}

// How long a test body may run: the product's spans need more than the guard's usual 20 s.
inline std::chrono::seconds faultLimit() {
    return std::chrono::seconds(productSpans() ? 120 : 30);
}

inline size_t countStarting(const log::Capture& capture, std::string_view prefix) {
    const auto messages = capture.messages();
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
        return std::string_view(m).starts_with(prefix);
    }));
}

// The captured log, one message a line, to show with a failure.
inline std::string logText(const log::Capture& capture) {
    std::string text;
    for (const auto& m : capture.messages()) text += m + "\n";
    return text;
}

inline std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Connects a player and logs it in under `name`; returns once the game server's echo of the
// login has come back, so the player is relayed and on the dashboard.
inline awaitable<std::shared_ptr<TcpStream>> joinPlayer(client::ClientDashboard& dashboard,
                                                        const std::string& name) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto player = co_await connectPlayer(dashboard);
    if (!player) co_return nullptr;
    const auto opening = concat(handshake(769, "localhost", 25565, 2), loginStart(name, {}));
    std::vector<uint8_t> echoed(opening.size());
    auto [written, read] = co_await (player->write(opening) && read_full(*player, echoed));
    EXPECT_FALSE(written);
    EXPECT_FALSE(read);
    EXPECT_TRUE(echoed == opening);
    co_return player;
}

// A player's bulk data going through the echoing game server: one random block over and over,
// so that a transfer may be far longer than what is held in memory.
struct Bulk {
    std::vector<uint8_t> block;
    size_t total = 0;
    size_t echoed = 0;  // bytes that came back, equal to what was sent unless `wrong`
    bool wrong = false;
    bool ended = false;  // the reading side finished: all back, or the connection ended
    bool complete() const { return echoed == total && !wrong; }
};

inline std::shared_ptr<Bulk> makeBulk(size_t total, unsigned seed) {
    auto bulk = std::make_shared<Bulk>();
    bulk->block = randomBytes(std::min<size_t>(total, 1 << 20), seed);
    bulk->total = total;
    return bulk;
}

// Writes the bulk in the background and reads its echo until all is back or the player's
// connection ends; `bulk->ended` tells when.
inline void startBulk(const std::shared_ptr<TcpStream>& player, std::shared_ptr<Bulk> bulk) {
    auto executor = player->socket().get_executor();
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<TcpStream> p, std::shared_ptr<Bulk> b) -> awaitable<void> {
            for (size_t written = 0; written < b->total;) {
                const size_t n = std::min(b->block.size(), b->total - written);
                if (co_await p->write(Bytes(b->block).first(n))) co_return;
                written += n;
            }
        }(player, bulk),
        boost::asio::detached);
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<TcpStream> p, std::shared_ptr<Bulk> b) -> awaitable<void> {
            std::vector<uint8_t> buffer(65536);
            while (b->echoed < b->total) {
                Result<size_t> n = co_await p->read_some(buffer);
                if (!n.ok()) break;
                for (size_t i = 0; i < *n; ++i) {
                    if (buffer[i] != b->block[(b->echoed + i) % b->block.size()]) b->wrong = true;
                }
                b->echoed += *n;
            }
            b->ended = true;
        }(player, bulk),
        boost::asio::detached);
}

}  // namespace zorv::test
