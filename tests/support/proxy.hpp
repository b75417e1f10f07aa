#pragma once
// A TCP proxy on loopback between a client and its central server, with the connection faults a
// network produces: it forwards, or goes silent (reads and writes nothing more, yet keeps every
// connection open), or cuts every connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "base/event.hpp"
#include "base/tcp.hpp"
#include "support/peers.hpp"

namespace zorv::test {

class LoopbackProxy {
  public:
    LoopbackProxy(asio::io_context& io, std::string target)
        : target_(std::move(target)), listener_(io, [this](tcp::socket socket) {
              ++connections;
              auto link = std::make_shared<Link>(listener_.executor());
              link->near = std::make_shared<TcpStream>(std::move(socket));
              links_.push_back(link);
              asio::co_spawn(listener_.executor(), connect(link), asio::detached);
          }) {}
    std::string address() const { return listener_.address(); }

    // The connections made so far carry nothing more either way and stay open, as behind a
    // dead route; later connections are forwarded again.
    void silence() {
        for (auto& link : links_) link->silent = true;
    }
    // Closes every connection made so far, both sides.
    void cut() {
        for (auto& link : links_) link->close();
        links_.clear();
    }

    int connections = 0;

  private:
    struct Link {
        explicit Link(const asio::any_io_executor& executor) : released(executor) {}
        void close() {
            if (near) near->close();
            if (far) far->close();
            released.fire();
        }
        std::shared_ptr<TcpStream> near, far;
        bool silent = false;
        Event released;  // a silent pump parks on it until the link is closed
    };

    awaitable<void> connect(std::shared_ptr<Link> link) {
        auto far = co_await dial(target_, std::chrono::seconds(5));
        if (!far.ok()) {
            link->close();
            co_return;
        }
        link->far = std::make_shared<TcpStream>(std::move(*far));
        asio::co_spawn(listener_.executor(), pump(link, link->near, link->far), asio::detached);
        co_await pump(link, link->far, link->near);
    }
    // Bytes read while the link goes silent are dropped: they never arrive, as on a dead route.
    static awaitable<void> pump(std::shared_ptr<Link> link, std::shared_ptr<TcpStream> from,
                                std::shared_ptr<TcpStream> to) {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            Result<size_t> n = co_await from->read_some(buffer);
            if (link->silent) break;
            if (!n.ok() || co_await to->write(Bytes(buffer).first(*n))) {
                link->close();
                co_return;
            }
        }
        co_await link->released.wait();
    }

    std::string target_;
    std::vector<std::shared_ptr<Link>> links_;
    LoopbackListener listener_;
};

}  // namespace zorv::test
