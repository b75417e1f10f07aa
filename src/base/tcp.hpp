#pragma once
// TCP connections in the byte-stream vocabulary of io.hpp.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/io.hpp"

namespace zorv {

class TcpStream {
  public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    awaitable<Result<size_t>> read_some(MutableBytes buffer);
    awaitable<Error> write(Bytes data);
    // Closes the connection; operations still waiting on it fail with "use of closed network
    // connection". Closing twice does nothing.
    void close();

    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  private:
    boost::asio::ip::tcp::socket socket_;
    // Set by close(): what fails afterwards failed because we closed it, whatever the system's
    // own error says (Windows reports it differently from Linux).
    bool closed_ = false;
};

// "host:port" split at its last colon; an IPv6 host comes in square brackets ("[::1]:80").
struct HostPort {
    std::string host;
    std::string port;
};
Result<HostPort> split_host_port(std::string_view address);

// The usual text form of an endpoint: "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Dials "host:port" (a name or an address), allowing `timeout` for the whole dial, name
// resolution included, and trying every resolved address in turn. The connection has
// TCP_NODELAY set: game traffic is many small packets. Errors read "dial tcp <address>: <cause>".
awaitable<Result<boost::asio::ip::tcp::socket>> dial(std::string_view address,
                                                     std::chrono::steady_clock::duration timeout);

}  // namespace zorv
