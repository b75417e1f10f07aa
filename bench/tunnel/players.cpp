/*
 * Drives player connections over loopback, whether to the echo server directly or through a
 * tunnel. joinedPlayer connects and passes the opening packets, checking that they come back
 * unchanged. bulk and pingPong open all their connections first, then hand them to worker threads
 * through onThreads, which joins every thread and rethrows the first exception. Ping-pong samples
 * from all players are merged before the median and 99th percentile are taken.
 */
#include "tunnel/players.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "support/mc.hpp"

namespace zorv::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

tcp::socket joinedPlayer(asio::io_context& io, uint16_t port) {
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(tcp::no_delay(true));
    // The far end echoes, so exactly as many bytes as were sent are read back, and they must match
    // or an exception is thrown.
    const auto opening = test::concat(test::handshake(765, "127.0.0.1", port, 2),
                                      test::loginStart("Bench", std::vector<uint8_t>(16, 1)));
    asio::write(socket, asio::buffer(opening));
    std::vector<uint8_t> echoed(opening.size());
    asio::read(socket, asio::buffer(echoed));
    if (echoed != opening) throw std::runtime_error("the opening packets came back changed");
    return socket;
}

namespace {

// Runs `work(i)` for i in [0, count) on threads of their own and waits for all; the first
// failure is thrown again here.
void onThreads(int count, const std::function<void(int)>& work) {
    std::mutex mutex;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    // Every thread is joined before the failure is rethrown, so none outlives the mutex, failure
    // and work that it captured.
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

double bulk(uint16_t port, int players, uint64_t bytesEach, const std::function<void()>& during) {
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < players; ++i) sockets.push_back(joinedPlayer(io, port));
    std::atomic<int> running = 2 * players;
    const auto start = Clock::now();
    std::thread sampler([&] {
        while (running > 0) {
            during();
            std::this_thread::sleep_for(100ms);
        }
    });
    onThreads(2 * players, [&](int i) {
        // Two threads share each socket: even i sends while odd i reads the echo. With 3 players,
        // thread 4 writes socket 2 while thread 5 drains it.
        tcp::socket& socket = sockets[static_cast<size_t>(i / 2)];
        std::vector<uint8_t> buffer(256 << 10);
        if (i % 2 == 0) {
            // Fills the 256 KiB buffer with 0, 1, ..., 255 repeating, since the uint8_t counter
            // wraps.
            std::iota(buffer.begin(), buffer.end(), uint8_t{0});
            for (uint64_t sent = 0; sent < bytesEach;) {
                const auto n =
                    static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytesEach - sent));
                asio::write(socket, asio::buffer(buffer.data(), n));
                sent += n;
            }
        } else {
            // read_some returns however many bytes arrived, so the reader stops once at least
            // bytesEach have come back.
            for (uint64_t got = 0; got < bytesEach;) got += socket.read_some(asio::buffer(buffer));
        }
        --running;
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The sampler sees this at its next check, at most one 100 ms sleep later.
    running = 0;
    sampler.join();
    return seconds;
}

RoundTrips pingPong(uint16_t port, int players, int rounds) {
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < players; ++i) sockets.push_back(joinedPlayer(io, port));
    std::mutex mutex;
    std::vector<double> samples;
    onThreads(players, [&](int p) {
        tcp::socket& socket = sockets[static_cast<size_t>(p)];
        std::array<uint8_t, 64> message{};
        std::vector<double> mine;
        mine.reserve(static_cast<size_t>(rounds));
        for (int i = -1000; i < rounds; ++i) {  // the first thousand warm up
            // The first byte changes from round to round, so consecutive messages differ.
            message[0] = static_cast<uint8_t>(i);
            const auto start = Clock::now();
            asio::write(socket, asio::buffer(message));
            asio::read(socket, asio::buffer(message));
            if (i >= 0)
                mine.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        std::lock_guard lock(mutex);
        samples.insert(samples.end(), mine.begin(), mine.end());
    });
    std::sort(samples.begin(), samples.end());
    // With 4 players of 10000 rounds each, the 40000 sorted samples put the median at index 20000
    // and the p99 at 39600.
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace zorv::bench
