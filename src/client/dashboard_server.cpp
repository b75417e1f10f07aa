/*
 * Runs the dashboard's HTTP server. listen parses host:port, then opens, binds and listens, and
 * returns a server that accepts nothing until serve starts the accept task. That task spawns one
 * task per connection; each reads requests one at a time, checks Host, answers through
 * routeDashboardRequest, and closes on time-out, error or no keep-alive. The server holds the
 * dashboard record only weakly, while each task holds the server through shared_from_this, so the
 * server lives as long as any task runs.
 */
#include "client/dashboard_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>

#include "base/log.hpp"
#include "platform/listen.hpp"

namespace zorv::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Completions hand back the error as a tuple value instead of throwing, so each loop decides by
// comparing error codes.
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

// Generous for a browser's requests, small enough that a connection costs little.
constexpr std::uint32_t requestHeaderLimit = 64 * 1024;
// A request past either limit fails the read and is answered with 400, after which the connection
// closes.
constexpr std::uint64_t requestBodyLimit = 1024 * 1024;

Error listenError(std::string_view addr, std::string_view step, const std::error_code& ec) {
    return Error(ec, fmt::format("listen tcp {}: {}: {}", addr, step, ec.message()));
}

// Splits at the last colon so IPv6 literals keep theirs: "[::1]:8080" gives host ::1 and port
// 8080, and ":8080" gives the IPv4 wildcard on 8080.
Result<tcp::endpoint> parseListenAddress(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        return make_error(fmt::format("listen tcp {}: missing port in address", addr));
    }
    std::string_view host = addr.substr(0, colon);
    std::string_view portText = addr.substr(colon + 1);
    std::uint16_t port = 0;
    // Parsing into a uint16_t rejects values above 65535 as out of range, and the end check
    // rejects trailing text such as "80x".
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
        return make_error(fmt::format("listen tcp {}: invalid port", addr));
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) return tcp::endpoint(tcp::v4(), port);
    // localhost maps to the IPv4 loopback without a name lookup; any other name that is not an IP
    // literal is an error.
    if (host == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code parseError;
    auto ip = asio::ip::make_address(std::string(host), parseError);
    if (parseError) {
        return make_error(fmt::format("listen tcp {}: not an IP address: {}", addr, host));
    }
    return tcp::endpoint(ip, port);
}

// Brackets IPv6 addresses so the port stays separable, as in [::1]:8080.
std::string hostPort(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Accept failures that pass when the process has descriptors or memory again; the server waits
// a little and goes on rather than giving up the dashboard for the rest of the run.
bool isTransientAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// endpoint_ is read back from the acceptor, so a bind to port 0 records the port the system chose.
// hosts_ is declared after endpoint_, so it is built from that real endpoint.
DashboardServer::DashboardServer(tcp::acceptor acceptor,
                                 std::weak_ptr<const ClientDashboard> dashboard,
                                 DashboardHttpLimits limits)
    : acceptor_(std::move(acceptor)),
      endpoint_(acceptor_.local_endpoint()),
      dashboard_(std::move(dashboard)),
      limits_(limits),
      hosts_(endpoint_.address().to_string(), endpoint_.port()) {}

Result<std::shared_ptr<DashboardServer>> DashboardServer::listen(
    asio::any_io_executor executor, std::string_view addr,
    std::weak_ptr<const ClientDashboard> dashboard, DashboardHttpLimits limits) {
    auto endpoint = parseListenAddress(addr);
    if (!endpoint) return endpoint.error();
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (ec) return listenError(addr, "socket", ec);
    // Lets a restarted client take its port back while old connections linger in TIME_WAIT.
    ec = platform::prepare_listener(acceptor);
    if (ec) return listenError(addr, "setsockopt", ec);
    // Open, options, bind, listen run in that order; a failure at any step drops the acceptor and
    // names the step in the error.
    acceptor.bind(*endpoint, ec);
    if (ec) return listenError(addr, "bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError(addr, "listen", ec);
    return std::make_shared<DashboardServer>(std::move(acceptor), std::move(dashboard), limits);
}

void DashboardServer::serve() {
    // The captured pointer keeps the server alive until acceptLoop takes its own.
    asio::co_spawn(
        acceptor_.get_executor(), [self = shared_from_this()] { return self->acceptLoop(); },
        asio::detached);
}

asio::awaitable<void> DashboardServer::acceptLoop() {
    // Held for the whole loop so the acceptor outlives each pending accept even when no other
    // owner remains.
    auto self = shared_from_this();
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(tupled);
        if (ec == asio::error::operation_aborted) co_return;  // our own close: not a failure
        // The pause doubles from 5 ms (5, 10, 20, … 640) and then stays at 1000 ms for each
        // further failure in a row; one successful accept resets it.
        if (ec && isTransientAcceptError(ec)) {
            backoff =
                std::min(backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                         std::chrono::milliseconds(1000));
            asio::steady_timer pause(acceptor_.get_executor(), backoff);
            co_await pause.async_wait(tupled);
            continue;
        }
        // Any other accept error is logged with the bound address and ends accepting for good,
        // while open connections run on.
        if (ec) {
            log::print("[ClientDashboard] 서버 에러: accept tcp {}: {}", hostPort(endpoint_),
                       ec.message());
            co_return;
        }
        backoff = backoff.zero();
        asio::co_spawn(acceptor_.get_executor(), serveConnection(std::move(socket)),
                       asio::detached);
    }
}

asio::awaitable<void> DashboardServer::serveConnection(tcp::socket socket) {
    // Keeps limits_, hosts_ and the server alive while this connection runs.
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // Lives across requests because bytes read past one request may already hold the start of the
    // next.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser takes a single message, so a fresh one with the limits is made for each
        // request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(requestHeaderLimit);
        parser.body_limit(requestBodyLimit);
        // One span for the whole request; it also ends a kept-alive connection left idle.
        stream.expires_after(limits_.readTimeout);
        auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, tupled);
        // A peer that closed, stayed idle past the read time-out, or was cancelled gets no answer;
        // the socket is closed below.
        if (readError == http::error::end_of_stream || readError == beast::error::timeout ||
            readError == asio::error::operation_aborted) {
            break;
        }
        HttpResponse response;
        bool keepAlive = false;
        bool headOnly = false;
        // Other read failures get 400 with keepAlive still false, so the connection ends after
        // this answer.
        if (readError) {
            response = errorResponse(http::status::bad_request, "400 Bad Request");
        } else {
            const HttpRequest& request = parser.get();
            auto dashboard = dashboard_.lock();
            // Once the record is gone, the connection closes without an answer.
            if (!dashboard) break;
            keepAlive = request.keep_alive();
            // A HEAD request is sent only the header, whose Content-Length prepare_payload still
            // takes from the full body.
            headOnly = request.method() == http::verb::head;
            // Host is checked before routing, so a refused request never reads the dashboard.
            response = hosts_.allows(request)
                           ? routeDashboardRequest(*dashboard, request)
                           : errorResponse(http::status::forbidden, "403 Forbidden");
        }
        response.keep_alive(keepAlive);
        response.prepare_payload();

        // A failed or timed-out write only ends this connection; nothing is reported.
        stream.expires_after(limits_.writeTimeout);
        http::response_serializer<http::string_body> serializer(response);
        auto [writeError, written] =
            headOnly ? co_await http::async_write_header(stream, serializer, tupled)
                     : co_await http::async_write(stream, serializer, tupled);
        if (writeError || !keepAlive) break;
    }
    boost::system::error_code ignored;
    // Shutting down the send side first lets the peer read the end of the stream before the close;
    // errors are ignored because the connection is ending either way.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

}  // namespace zorv::client

namespace zorv::client {

// On failure listener is left unset and nothing is served; on success the server is kept and its
// accept task started.
Error ClientDashboard::Start(std::string_view addr, DashboardHttpLimits limits) {
    auto server = DashboardServer::listen(executor_, addr, weak_from_this(), limits);
    if (!server) return server.error();
    listener = std::move(server).value();
    listener->serve();
    return {};
}

std::uint16_t ClientDashboard::listeningPort() const {
    // 0 until Start has succeeded, since listener is set only then.
    return listener ? listener->endpoint().port() : 0;
}

}  // namespace zorv::client
