// 64-byte messages sent and echoed one at a time: the round trip through our multiplexer
// against that of the bare TCP connection under it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "base/io.hpp"
#include "figures.hpp"
#include "multiplexer/session.hpp"

namespace zorv::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t message_size = 64;
constexpr int warm_up = 1000;

// Sorts the samples and picks by index: with 20000 samples, the median is element 10000 and the
// p99 is element 19800.
RoundTrips summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Echoes over a plain socket until the end of data.
awaitable<void> echo_tcp(tcp::socket socket) {
    std::array<uint8_t, message_size> message{};
    boost::system::error_code ec;
    for (;;) {
        // async_read waits for all 64 bytes, so each message goes back whole. Any error ends the
        // coroutine, and with it the echo thread's work; this includes the end of data after the
        // client shuts down.
        co_await asio::async_read(socket, asio::buffer(message),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await asio::async_write(socket, asio::buffer(message),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// Echoes on the first stream of a session until the end of data.
awaitable<void> echo_mux(std::shared_ptr<mux::Session> session) {
    auto stream = co_await session->accept();
    if (!stream.ok()) co_return;
    std::array<uint8_t, message_size> message{};
    // read_full gives an empty Error on success. The loop echoes while whole messages arrive and
    // stops at the end of data or at the first failed write, then closes so the client's last read
    // sees eof.
    while (!co_await read_full(**stream, message)) {
        if (co_await (*stream)->write(message)) break;
    }
    co_await (*stream)->close();
}

// Runs the echo side in a thread of its own, serving the first connection to its listener.
template <typename StartEcho>
class EchoThread {
  public:
    // The acceptor binds port 0 here, before the thread starts, so address() is valid as soon as
    // the constructor returns. The thread serves one connection and exits when io_ runs out of
    // work.
    explicit EchoThread(StartEcho start)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), start_(std::move(start)) {
        thread_ = std::thread([this] {
            acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
                if (ec) return;
                // Nagle's algorithm would hold back small 64-byte writes and add delay to every
                // round trip, so both ends set no_delay.
                socket.set_option(tcp::no_delay(true));
                start_(io_, std::move(socket));
            });
            io_.run();
        });
    }
    // Joining blocks until the echo's work is done, so the client must end its connection before
    // this runs, as both ping-pong functions do.
    ~EchoThread() { thread_.join(); }
    tcp::endpoint address() const { return acceptor_.local_endpoint(); }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    StartEcho start_;
    std::thread thread_;
};

tcp::socket connect(asio::io_context& io, const tcp::endpoint& address) {
    tcp::socket socket(io);
    socket.connect(address);
    socket.set_option(tcp::no_delay(true));
    return socket;
}

}  // namespace

std::optional<RoundTrips> ping_pong_tcp(int rounds) {
    EchoThread echo([](asio::io_context& io, tcp::socket socket) {
        asio::co_spawn(io, echo_tcp(std::move(socket)), asio::detached);
    });
    asio::io_context io;
    tcp::socket socket = connect(io, echo.address());
    std::array<uint8_t, message_size> message{};
    std::vector<double> samples;
    // The first warm_up rounds (1000) run but are not recorded, so 20000 rounds send 21000
    // messages and keep 20000 samples.
    for (int i = 0; i < warm_up + rounds; ++i) {
        auto start = Clock::now();
        asio::write(socket, asio::buffer(message));
        asio::read(socket, asio::buffer(message));
        std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
        if (i >= warm_up) samples.push_back(elapsed.count());
    }
    // The half-close lets echo_tcp read the end of data and return, so the echo thread finishes
    // and the EchoThread destructor can join it.
    socket.shutdown(tcp::socket::shutdown_send);
    return summarize(std::move(samples));
}

std::optional<RoundTrips> ping_pong_ours(int rounds) {
    EchoThread echo([](asio::io_context& io, tcp::socket socket) {
        auto session = mux::Session::create(std::move(socket), mux::Role::server);
        if (session.ok()) asio::co_spawn(io, echo_mux(*session), asio::detached);
    });
    asio::io_context io;
    auto session = mux::Session::create(connect(io, echo.address()), mux::Role::client);
    if (!session.ok()) return std::nullopt;
    std::optional<RoundTrips> result;
    // The coroutine captures session, rounds and result by reference. That holds because io.run()
    // below does not return until the coroutine has finished.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto stream = co_await (*session)->open();
            if (!stream.ok()) co_return;
            std::array<uint8_t, message_size> message{};
            std::vector<double> samples;
            for (int i = 0; i < warm_up + rounds; ++i) {
                auto start = Clock::now();
                // Any failed write or read ends the run without setting result, so the caller gets
                // nullopt.
                if (co_await (*stream)->write(message)) co_return;
                if (co_await read_full(**stream, message)) co_return;
                std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
                if (i >= warm_up) samples.push_back(elapsed.count());
            }
            result = summarize(std::move(samples));
            co_await (*stream)->close();
            // After its own half-close, the client reads until the echo side's close shows up as
            // the end of data. Only then does it close the session, so the echo side has already
            // closed its stream.
            uint8_t rest = 0;
            (void)co_await (*stream)->read_some({&rest, 1});
            (*session)->close();
        },
        asio::detached);
    io.run();
    return result;
}

}  // namespace zorv::bench
