#pragma once
// Loopback peers for relay-link tests: a game server that echoes, and a scripted central server
// that speaks the control protocol in the multiplexer's server role.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "base/tcp.hpp"
#include "multiplexer/session.hpp"
#include "shared/protocol.hpp"
#include "support/loopback.hpp"

namespace zorv::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts game connections and echoes every byte back; counts connections and bytes.
class EchoGameServer {
  public:
    explicit EchoGameServer(asio::io_context& io)
        : listener_(io, [this](tcp::socket socket) {
              ++connections;
              auto conn = std::make_shared<TcpStream>(std::move(socket));
              conns_.push_back(conn);
              asio::co_spawn(listener_.executor(), echo(conn, connections == 1), asio::detached);
          }) {}
    uint16_t port() const { return listener_.port(); }
    std::string address() const { return listener_.address(); }
    void stop() {
        listener_.close();
        for (auto& c : conns_) c->close();
    }
    // Ends the `index`th connection mid-stream: a close, or with `reset` an RST.
    void drop(size_t index, bool reset) {
        auto& conn = conns_.at(index);
        if (reset) {
            boost::system::error_code ignored;
            conn->socket().set_option(asio::socket_base::linger(true, 0), ignored);
        }
        conn->close();
    }

    int connections = 0;
    size_t bytes = 0;
    std::vector<uint8_t> firstBytes;  // the start of what the first connection received

  private:
    awaitable<void> echo(std::shared_ptr<TcpStream> conn, bool first) {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            Result<size_t> n = co_await conn->read_some(buffer);
            if (!n.ok()) break;
            bytes += *n;
            if (first && firstBytes.size() < 4096) {
                firstBytes.insert(firstBytes.end(), buffer.begin(),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            if (co_await conn->write(Bytes(buffer).first(*n))) break;
        }
        conn->close();
    }

    std::vector<std::shared_ptr<TcpStream>> conns_;
    LoopbackListener listener_;
};

// A central server whose behaviour after the handshake is a script. Each client connection runs
// the script with the session and the control stream once the handshake frame has arrived.
class ScriptedRelay {
  public:
    using Script =
        std::function<awaitable<void>(std::shared_ptr<mux::Session>, std::shared_ptr<mux::Stream>)>;

    ScriptedRelay(asio::io_context& io, Script script)
        : script_(std::move(script)), listener_(io, [this](tcp::socket socket) {
              ++attempts;
              asio::co_spawn(listener_.executor(), serve(std::move(socket)), asio::detached);
          }) {}
    std::string address() const { return listener_.address(); }

    int attempts = 0;
    std::vector<shared::Frame> handshakes;

    static awaitable<void> assign(mux::Stream& control, uint16_t port, std::string ip = "") {
        auto payload = shared::PortAssignment{port, true, std::move(ip), ""}.Marshal();
        (void)co_await shared::WriteFrame(control, shared::Frame{shared::MsgPortAssign, *payload});
    }

  private:
    awaitable<void> serve(tcp::socket socket) {
        auto session = mux::Session::create(std::move(socket), mux::Role::server);
        if (!session.ok()) co_return;
        auto control = co_await (*session)->accept();
        if (!control.ok()) co_return;
        auto hello = co_await shared::ReadFrame(**control);
        if (!hello.ok()) co_return;
        handshakes.push_back(*hello);
        co_await script_(*session, *control);
    }

    Script script_;
    LoopbackListener listener_;
};

}  // namespace zorv::test
