#pragma once
// A central server that writes multiplexer frames by hand, for what a well-behaved session never
// sends: broken headers, protocol violations, a burst of streams beyond the backlog. It answers
// the client's control stream with a port assignment, then runs its script on the connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "base/tcp.hpp"
#include "multiplexer/frame.hpp"
#include "shared/protocol.hpp"
#include "support/peers.hpp"

namespace zorv::test {

struct RawFrame {
    mux::FrameHeader header;
    std::vector<uint8_t> payload;  // Data frames only
};

// The frames back to back, for one write: a burst the peer reads at once.
inline std::vector<uint8_t> encodeFrames(const std::vector<RawFrame>& frames) {
    std::vector<uint8_t> out;
    for (const auto& frame : frames) {
        const auto header = frame.header.encode();
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    }
    return out;
}

// The next frame, with its payload when it is a Data frame.
inline awaitable<Result<RawFrame>> receiveFrame(TcpStream& conn) {
    mux::FrameHeader::Bytes bytes{};
    if (Error e = co_await read_full(conn, bytes)) co_return e;
    RawFrame frame{mux::FrameHeader::decode(bytes), {}};
    if (frame.header.type == static_cast<uint8_t>(mux::FrameType::data)) {
        frame.payload.resize(frame.header.length);
        if (Error e = co_await read_full(conn, frame.payload)) co_return e;
    }
    co_return frame;
}

inline RawFrame dataFrame(uint32_t stream, std::vector<uint8_t> payload) {
    const auto length = static_cast<uint32_t>(payload.size());
    return {mux::FrameHeader::make(mux::FrameType::data, 0, stream, length), std::move(payload)};
}

class RawRelay {
  public:
    using Script = std::function<awaitable<void>(std::shared_ptr<TcpStream>)>;

    RawRelay(asio::io_context& io, Script script)
        : script_(std::move(script)), listener_(io, [this](tcp::socket socket) {
              ++attempts;
              asio::co_spawn(listener_.executor(),
                             serve(std::make_shared<TcpStream>(std::move(socket))), asio::detached);
          }) {}
    std::string address() const { return listener_.address(); }

    int attempts = 0;

  private:
    awaitable<void> serve(std::shared_ptr<TcpStream> conn) {
        // The client opens its control stream and sends the handshake in one Data frame.
        for (;;) {
            Result<RawFrame> frame = co_await receiveFrame(*conn);
            if (!frame.ok()) co_return;
            if (frame->header.type == static_cast<uint8_t>(mux::FrameType::data)) break;
        }
        auto assignment = shared::PortAssignment{25500, true, "", ""}.Marshal();
        auto control = shared::encodeFrame(shared::Frame{shared::MsgPortAssign, *assignment});
        const std::vector<RawFrame> reply = {
            {mux::FrameHeader::make(mux::FrameType::window_update, mux::flag::ack, 1, 0), {}},
            dataFrame(1, *control),
        };
        const auto bytes = encodeFrames(reply);
        if (co_await conn->write(bytes)) co_return;
        co_await script_(conn);
    }

    Script script_;
    LoopbackListener listener_;
};

}  // namespace zorv::test
