/*
 * Implements TCP streams and dialing on Boost.Asio coroutines. Asio completions arrive as (error,
 * value) tuples rather than exceptions, and from_asio turns their codes into Error. The closed_
 * flag set by close() overrides whatever the system reports afterwards. dial splits the address,
 * resolves it and connects, all raced against one deadline.
 */
#include "base/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <variant>

namespace zorv {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

awaitable<Result<size_t>> TcpStream::read_some(MutableBytes buffer) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    // Bytes received are returned first; any error that came with them is not reported by this
    // call.
    if (n > 0) co_return n;
    // After close(), every failure reads as closed, whatever code the platform gave.
    if (closed_) co_return Error(Errc::closed);
    if (ec) co_return from_asio(ec);
    co_return Error(Errc::eof);
}

awaitable<Error> TcpStream::write(Bytes data) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data), use_tuple);
    if (ec && closed_) co_return Error(Errc::closed);
    co_return from_asio(ec);
}

void TcpStream::close() {
    closed_ = true;
    boost::system::error_code ignored;
    // The error_code overload keeps close from throwing, including on a second call.
    socket_.close(ignored);
}

Result<HostPort> split_host_port(std::string_view address) {
    auto missing = [&] {
        return make_error(fmt::format("address {}: missing port in address", address));
    };
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return missing();
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    // For "[::1]:80", the last colon splits off "80" and the brackets are stripped, leaving host
    // "::1". An unbracketed "::1:80" fails below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return make_error(fmt::format("address {}: too many colons in address", address));
    }
    return HostPort{std::string(host), std::string(port)};
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // IPv6 gets brackets so split_host_port can take the text apart again.
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

awaitable<Result<tcp::socket>> dial(std::string_view address,
                                    std::chrono::steady_clock::duration timeout) {
    // address is a non-owning view; the copy keeps the text for error messages after the
    // suspensions below.
    const std::string target(address);
    auto failed = [&](const Error& cause) {
        return cause.wrap(fmt::format("dial tcp {}", target));
    };

    Result<HostPort> hp = split_host_port(address);
    if (!hp.ok()) co_return hp.error();

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, timeout);
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);

    auto connect = [&]() -> awaitable<boost::system::error_code> {
        // An address needs no lookup, and then no trip through the resolver's own thread,
        // which is never started.
        boost::system::error_code ec;
        // The numeric-only flags make this synchronous call fail for a name, which then falls
        // through to the asynchronous lookup.
        auto endpoints = resolver.resolve(
            hp->host, hp->port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
        if (ec) {
            auto [lookup_ec, looked_up] =
                co_await resolver.async_resolve(hp->host, hp->port, use_tuple);
            if (lookup_ec) co_return lookup_ec;
            endpoints = std::move(looked_up);
        }
        auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
        co_return cec;
    };
    // Whichever finishes first wins and the other is cancelled, so the timeout covers lookup and
    // connect together.
    auto outcome = co_await (connect() || deadline.async_wait(use_tuple));
    if (outcome.index() == 1) co_return failed(Error(Errc::timeout, "i/o timeout"));
    if (auto ec = std::get<0>(outcome)) co_return failed(from_asio(ec));

    boost::system::error_code ignored;
    // A failure to set the option does not fail the dial.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

}  // namespace zorv
