#pragma once
// Loopback addresses and listeners for tests.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace zorv::test {

inline std::string loopback(uint16_t port) {
    return fmt::format("127.0.0.1:{}", port);
}

// A loopback port free a moment ago, for programs that must be told their port beforehand.
inline uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// Listens on a free loopback port and hands every connection to `onConnection` until closed.
class LoopbackListener {
  public:
    using OnConnection = std::function<void(boost::asio::ip::tcp::socket)>;

    LoopbackListener(boost::asio::io_context& io, OnConnection onConnection)
        : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          onConnection_(std::move(onConnection)) {
        boost::asio::co_spawn(io, acceptLoop(), boost::asio::detached);
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string address() const { return loopback(port()); }
    boost::asio::any_io_executor executor() { return acceptor_.get_executor(); }
    void close() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

  private:
    boost::asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(
                boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            onConnection_(std::move(socket));
        }
    }

    boost::asio::ip::tcp::acceptor acceptor_;
    OnConnection onConnection_;
};

}  // namespace zorv::test
