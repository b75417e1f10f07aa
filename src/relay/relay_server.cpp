/*
 * Runs the relay. Start binds the client listener and spawns acceptClients, which spawns
 * serveClient for each connection. serveClient wraps the socket in a server-role mux session and
 * takes the first accepted stream as the control stream. Over that stream it reads a handshake
 * frame, checks the token, binds a public port with takePublicPort and sends the PortAssignment;
 * it then answers heartbeats until the stream fails, closes or stays idle. For each player
 * accepted on that port, acceptPlayers spawns relayPlayer, which opens a new mux stream and copies
 * bytes both ways. Each client's ClientLink is shared by these coroutines and kept in links_ so
 * that Stop can end it.
 */
#include "relay/relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "base/event.hpp"
#include "base/log.hpp"
#include "base/tcp.hpp"
#include "multiplexer/session.hpp"
#include "platform/listen.hpp"
#include "shared/protocol.hpp"

namespace zorv::relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using shared::Frame;

namespace {

// Awaited operations complete with an (error_code, result) tuple instead of throwing, so the
// accept loops can inspect and log errors themselves.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Compares without stopping at the first difference, so the time taken tells nothing about
// how much of a guessed token was right.
bool sameToken(std::string_view a, std::string_view b) {
    // The size check matters where the padding hides a difference: "ab" against "ab\0" XORs to
    // zero at every index, and only this starting 1 makes them unequal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

// Marshal fails only when a text is longer than 65535 bytes; the error is returned and nothing is
// written to the stream.
awaitable<Error> sendAssignment(mux::Stream& control, shared::PortAssignment assignment) {
    Result<std::vector<uint8_t>> payload = assignment.Marshal();
    if (!payload.ok()) co_return payload.error();
    co_return co_await shared::WriteFrame(control, Frame{shared::MsgPortAssign, *payload});
}

}  // namespace

// Per-client state, owned through shared_ptr by serveClient, acceptPlayers and every relayPlayer,
// and listed in links_ while its client is served.
struct RelayServer::ClientLink {
    std::shared_ptr<mux::Session> session;
    std::string remote;
    std::optional<tcp::acceptor> publicPort;
    // Stays 0 until a public port is bound, and is set just before the assignment is sent.
    std::uint16_t port = 0;
    // Player streams currently relayed; relayPlayer inserts each one and erases it when its relay
    // ends.
    std::set<std::shared_ptr<TcpStream>> players;

    // The public port is closed first so that acceptPlayers' pending accept fails and its loop
    // returns. Closing the players and the session then ends every relayPlayer. Close errors on
    // the port are ignored.
    void end() {
        if (publicPort) {
            boost::system::error_code ignored;
            publicPort->close(ignored);
        }
        for (const auto& player : players) player->close();
        session->close();
    }
};

// Example: "25500-25600" gives {25500, 25600}. "0-10" fails because first is 0, "10-5" because
// first > last, "-5" because a side is empty, and "1-2-3" because the second side, "2-3", is not
// wholly a number.
Result<std::pair<std::uint16_t, std::uint16_t>> parsePortRange(std::string_view text) {
    auto bad = [&] {
        return make_error(
            fmt::format("invalid port range {:?}: want FIRST-LAST", std::string(text)));
    };
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return bad();
    auto number = [](std::string_view s, std::uint16_t& out) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // from_chars also fails on values above 65535, so "70000-70001" is refused here.
        return ec == std::errc() && end == s.data() + s.size() && !s.empty();
    };
    std::uint16_t first = 0, last = 0;
    if (!number(text.substr(0, dash), first) || !number(text.substr(dash + 1), last)) return bad();
    if (first == 0 || first > last) return bad();
    return std::pair{first, last};
}

RelayServer::RelayServer(asio::any_io_executor executor, Options options)
    : executor_(executor), options_(std::move(options)), listener_(executor) {}

// The address is resolved as passive and only the first endpoint is used. Each setup step runs
// only if the one before it succeeded, and any failure is returned wrapped with the configured
// listen address. On success, the accept loop is spawned and an empty Error is returned.
Error RelayServer::Start() {
    Result<HostPort> hp = split_host_port(options_.listen);
    if (!hp.ok()) return hp.error();
    boost::system::error_code ec;
    tcp::resolver resolver(executor_);
    auto endpoints = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (ec) return from_asio(ec).wrap(fmt::format("listen tcp {}", options_.listen));
    const tcp::endpoint endpoint = *endpoints.begin();
    listener_.open(endpoint.protocol(), ec);
    if (!ec) ec = platform::prepare_listener(listener_);
    if (!ec) listener_.bind(endpoint, ec);
    if (!ec) listener_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return from_asio(ec).wrap(fmt::format("listen tcp {}", options_.listen));
    log::print("[Relay] 클라이언트 대기: {}", endpoint_text(listener_.local_endpoint()));
    asio::co_spawn(executor_, acceptClients(), asio::detached);
    return Error();
}

// The error is ignored; if the listener is not open, Asio returns a default endpoint, so the port
// is 0.
std::uint16_t RelayServer::port() const {
    boost::system::error_code ec;
    return listener_.local_endpoint(ec).port();
}

// stopped_ is set before the close so that acceptClients, woken by the close, returns instead of
// logging a failure. Links stay in links_ until each serveClient finishes its cleanup.
void RelayServer::Stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    listener_.close(ignored);
    for (const auto& link : links_) link->end();
}

// self keeps the server alive while the coroutine is suspended. stopped_ is checked before ec, so
// a connection whose accept completes after Stop is dropped. Other accept errors are logged and
// the loop continues.
awaitable<void> RelayServer::acceptClients() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await listener_.async_accept(use_tuple);
        if (stopped_) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            log::print("[Relay] 클라이언트 수락 실패: {}", from_asio(ec));
            continue;
        }
        asio::co_spawn(executor_, serveClient(std::move(socket)), asio::detached);
    }
}

// Ports are tried in ascending order and the first that opens, binds and listens is returned; a
// failed acceptor is destroyed at the end of its iteration. The counter is 32-bit, so a lastPort
// of 65535 ends the loop instead of wrapping to 0. Example: with 25500 taken, a range of
// 25500-25600 yields 25501.
Result<tcp::acceptor> RelayServer::takePublicPort() {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options_.bind, ec);
    if (ec) return from_asio(ec).wrap(fmt::format("bind address {}", options_.bind));
    for (std::uint32_t port = options_.firstPort; port <= options_.lastPort; ++port) {
        tcp::acceptor acceptor(executor_);
        const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) ec = platform::prepare_listener(acceptor);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
    }
    return make_error(
        fmt::format("no free public port in {}-{}", options_.firstPort, options_.lastPort));
}

awaitable<void> RelayServer::serveClient(tcp::socket socket) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    // Read before the socket is moved into the session; an error leaves a default endpoint's text.
    const std::string remote = endpoint_text(socket.remote_endpoint(ec));
    Result<std::shared_ptr<mux::Session>> created =
        mux::Session::create(std::move(socket), mux::Role::server, options_.session);
    if (!created.ok()) {
        log::print("[Relay] {} 세션 생성 실패: {}", remote, created.error());
        co_return;
    }
    auto link = std::make_shared<ClientLink>();
    link->session = *created;
    link->remote = remote;
    // Registered before the handshake, so Stop also ends clients that are still handshaking.
    links_.insert(link);

    // The lambda returns why the client ended; every exit path reaches the single cleanup below.
    const Error ended = co_await [&]() -> awaitable<Error> {
        asio::steady_timer limit(executor_, options_.handshakeTimeout);
        // Whichever finishes first wins and the other operation is cancelled; index 1 means the
        // timer fired before any stream arrived.
        auto accepted = co_await (link->session->accept() || limit.async_wait(use_tuple));
        if (accepted.index() == 1) co_return make_error("no control stream");
        Result<std::shared_ptr<mux::Stream>>& control = std::get<0>(accepted);
        if (!control.ok()) co_return control.error().wrap("control stream");
        mux::Stream& stream = **control;

        // Bounds the handshake frame read with the same timeout as the stream accept.
        stream.set_read_deadline(mux::Clock::now() + options_.handshakeTimeout);
        Result<Frame> hello = co_await shared::ReadFrame(stream);
        if (!hello.ok()) co_return hello.error().wrap("handshake");
        if (hello->Type != shared::MsgHandshake) {
            co_return make_error(fmt::format("handshake: unexpected type=0x{:02x}", hello->Type));
        }
        Result<shared::HandshakeRequest> request =
            shared::UnmarshalHandshakeRequest(hello->Payload);
        if (!request.ok()) co_return request.error().wrap("handshake");
        // An empty configured token skips the check. A refusal is still sent so the client learns
        // the reason; a send failure is ignored because the link ends either way.
        if (!options_.token.empty() && !sameToken(request->Token, options_.token)) {
            shared::PortAssignment refusal{0, false, "", "invalid token"};
            (void)co_await sendAssignment(stream, std::move(refusal));
            co_return make_error("invalid token");
        }
        // A port is taken only after the token has passed, so refused clients hold none.
        Result<tcp::acceptor> publicPort = takePublicPort();
        if (!publicPort.ok()) {
            shared::PortAssignment refusal{0, false, "", publicPort.error().message()};
            (void)co_await sendAssignment(stream, std::move(refusal));
            co_return publicPort.error();
        }
        // The port is read before the acceptor is moved into the link.
        link->port = publicPort->local_endpoint().port();
        link->publicPort.emplace(std::move(*publicPort));
        shared::PortAssignment assignment{link->port, true, options_.publicHost, ""};
        if (Error e = co_await sendAssignment(stream, std::move(assignment))) {
            co_return e.wrap("port assignment");
        }
        log::print("[Relay] 클라이언트 {}: 공개 포트 {}", remote, link->port);
        // Players are accepted only after the client has been sent its assignment.
        asio::co_spawn(executor_, acceptPlayers(link), asio::detached);

        for (;;) {
            // The deadline is renewed before every read, so any frame counts as activity. Frame
            // types other than close and heartbeat are read and ignored.
            stream.set_read_deadline(mux::Clock::now() + options_.idleTimeout);
            Result<Frame> frame = co_await shared::ReadFrame(stream);
            if (!frame.ok()) co_return frame.error();
            if (frame->Type == shared::MsgClose) co_return make_error("client closed");
            if (frame->Type == shared::MsgHeartbeat) {
                if (Error e =
                        co_await shared::WriteFrame(stream, Frame{shared::MsgHeartbeatACK, {}})) {
                    co_return e;
                }
            }
        }
    }();

    // Ending the link fails acceptPlayers' accept and closes every player, which ends their
    // relays.
    link->end();
    links_.erase(link);
    log::print("[Relay] 클라이언트 {} 종료: {}", remote, log::escape(ended.message()));
}

// Any accept error, including the one caused by end() closing the port, ends the loop. The limit
// is checked against the players currently in the set; a player over the limit is closed at once.
awaitable<void> RelayServer::acceptPlayers(std::shared_ptr<ClientLink> link) {
    for (;;) {
        auto [ec, player] = co_await link->publicPort->async_accept(use_tuple);
        if (ec) co_return;
        // ec is reused and ignored; a failed lookup gives a default endpoint's text.
        const std::string who = endpoint_text(player.remote_endpoint(ec));
        if (link->players.size() >= options_.maxPlayersPerClient) {
            log::print("[Relay] 공개 포트 {}: 플레이어 {} 거부 (최대 {}명)", link->port, who,
                       options_.maxPlayersPerClient);
            player.close(ec);
            continue;
        }
        asio::co_spawn(executor_, relayPlayer(link, std::move(player)), asio::detached);
    }
}

// The player is added to players before the stream is opened so that end() can close it while the
// open is pending. If the open fails, the player is closed and removed.
awaitable<void> RelayServer::relayPlayer(std::shared_ptr<ClientLink> link, tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto player = std::make_shared<TcpStream>(std::move(socket));
    link->players.insert(player);
    Result<std::shared_ptr<mux::Stream>> opened = co_await link->session->open();
    if (!opened.ok()) {
        player->close();
        link->players.erase(player);
        co_return;
    }
    std::shared_ptr<mux::Stream> stream = *opened;
    // Held through shared_ptr so the completion handlers can still fire it after this coroutine
    // has moved on. The first pipe to finish, by success or exception, wakes the wait.
    auto finished = std::make_shared<Event>(executor_);
    auto onEnd = [finished](std::exception_ptr) { finished->fire(); };
    // from and to are shared_ptr copies, so both ends stay alive for as long as the copy runs.
    auto pipe = [](auto from, auto to) -> awaitable<void> {
        co_await copy(*from, *to, shared::PeekBufferSize);
    };
    asio::co_spawn(executor_, pipe(player, stream), onEnd);
    asio::co_spawn(executor_, pipe(stream, player), onEnd);
    co_await finished->wait();
    // Closing both ends stops the pipe that is still running; then the player leaves the set.
    player->close();
    co_await stream->close();
    link->players.erase(player);
}

}  // namespace zorv::relay
