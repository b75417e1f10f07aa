/*
 * Drives one wave of simulated game players through the tunnel and tallies the outcome in a shared
 * ChurnTotals. runWave spawns one play coroutine per player on its own executor, then waits on an
 * Event that the last completion handler fires. Each play dials the public address, sends a
 * handshake, a Login Start and a block of seeded random bytes, and reads back exactly as many
 * bytes, expecting the echo server's copy. joined counts successful dials, completed counts
 * byte-exact echoes, and each player's error lands in failures under its name.
 */
#include "soak/churn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <random>

#include "base/event.hpp"
#include "base/tcp.hpp"
#include "support/mc.hpp"

namespace zorv::soak {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Sixteen 0x5a bytes with the index in the last one, so index 10 ends in 0x0a, matching the
// "…5a0a" text that playerUUID gives for the same index.
std::vector<uint8_t> uuidBytes(int index) {
    std::vector<uint8_t> uuid(16, 0x5a);
    uuid[15] = static_cast<uint8_t>(index);
    return uuid;
}

awaitable<Error> play(const std::string& publicAddr, int index, size_t bulk, ChurnTotals& totals) {
    // A failed dial returns before joined is bumped, so joined counts only connections that were
    // actually made.
    auto dialed = co_await dial(publicAddr, 5s);
    if (!dialed.ok()) co_return dialed.error();
    ++totals.joined;
    TcpStream player(std::move(*dialed));
    // Next state 2 makes the Login Start that follows a valid login, which the client logs as a
    // join; the echo must return these packets too, not just the bulk.
    std::vector<uint8_t> sent = test::concat(test::handshake(769, "localhost", 25565, 2),
                                             test::loginStart(playerName(index), uuidBytes(index)));
    // Seeding with the index makes each player's bulk bytes repeatable from run to run.
    std::mt19937 random(static_cast<unsigned>(index));
    for (size_t i = 0; i < bulk; ++i) sent.push_back(static_cast<uint8_t>(random()));

    std::vector<uint8_t> echoed(sent.size());
    // Writing and reading run at the same time so the echo can drain while the bulk is still being
    // sent, rather than both sides filling their buffers and stalling.
    auto [written, read] = co_await (player.write(sent) && read_full(player, echoed));
    player.close();
    if (written) co_return written.wrap("write");
    if (read) co_return read.wrap("read");
    if (echoed != sent) co_return make_error("the echo differs from what was sent");
    ++totals.completed;
    co_return Error{};
}

}  // namespace

std::string playerName(int index) {
    return fmt::format("soak{}", index);
}

std::string playerUUID(int index) {
    return fmt::format("5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a{:02x}", index);
}

awaitable<void> runWave(std::string publicAddr, int players, size_t bulk, ChurnTotals& totals) {
    auto executor = co_await asio::this_coro::executor;
    Event allLeft(executor);
    int left = players;
    for (int i = 0; i < players; ++i) {
        asio::co_spawn(executor, play(publicAddr, i, bulk, totals),
                       [&, i](std::exception_ptr, Error e) {
                           if (e)
                               totals.failures.push_back(fmt::format("{}: {}", playerName(i), e));
                           if (--left == 0) allLeft.fire();
                       });
    }
    co_await allLeft.wait();
}

}  // namespace zorv::soak
