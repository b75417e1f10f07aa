// One relayed connection per player: the stream the central server opened for the player, and a
// TCP connection to the local game server.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/buffered_reader.hpp"
#include "base/log.hpp"
#include "base/tcp.hpp"
#include "client/client.hpp"
#include "client/player_relay.hpp"
#include "shared/mc_packet.hpp"

namespace zorv::client {
namespace asio = boost::asio;

namespace {

// Player to game server: through the stream's buffered reader, so bytes it already holds go
// first, with no second buffer.
template <typename Reader, typename Writer>
awaitable<void> copyBuffered(Reader& from, Writer& to) {
    for (;;) {
        if (from.buffered().empty()) {
            if (Error e = co_await from.fill()) co_return;
        }
        Bytes chunk = from.buffered();
        if (Error e = co_await to.write(chunk)) co_return;
        from.consume(chunk.size());
    }
}

// What the game server sends is copied to the player in chunks of up to this much: large chunks
// take fewer system calls and frames per byte. A chunk's pages take memory only once that much
// data comes at once, so a player who receives little costs little.
constexpr size_t serverToPlayerChunk = 256 * 1024;

std::string who(const std::string& name, const std::string& uuid) {
    if (uuid.empty()) return log::escape(name);
    return fmt::format("{} ({})", log::escape(name), log::escape(uuid));
}

}  // namespace

awaitable<void> Client::acceptDataStreams(std::shared_ptr<mux::Session> session,
                                          std::shared_ptr<ErrorQueue> errCh,
                                          std::string localAddr) {
    for (;;) {
        if (done.fired()) co_return;
        Result<std::shared_ptr<mux::Stream>> stream = co_await session->accept();
        if (!stream.ok()) {
            errCh->put(stream.error().wrap("data stream accept"));
            co_return;
        }
        asio::co_spawn(executor_, handleDataStream(std::move(*stream), localAddr), asio::detached);
    }
}

awaitable<void> Client::handleDataStream(std::shared_ptr<mux::Stream> stream,
                                         std::string localAddr) {
    Result<asio::ip::tcp::socket> dialed = co_await dial(localAddr, timing_.localDial);
    if (!dialed.ok()) {
        log::print("[Data] 로컬 서버 연결 실패: {}", dialed.error());
        co_await stream->close();
        co_return;
    }
    auto localConn = std::make_shared<TcpStream>(std::move(*dialed));

    auto reader = std::make_shared<BufferedReader<mux::Stream>>(*stream, shared::PeekBufferSize);
    stream->set_read_deadline(mux::Clock::now() + timing_.sniff);
    shared::InitialPackets initial = co_await shared::ReadInitialPackets(*reader);
    if (initial.error) {
        log::print("[Data] 초기 패킷 읽기 실패: {}", log::escape(initial.error.message()));
        co_await stream->close();
        localConn->close();
        co_return;
    }
    stream->set_read_deadline({});

    std::string playerName = "unknown";
    std::string playerUUID;
    if (initial.loginInfo) {
        playerName = initial.loginInfo->PlayerName;
        playerUUID = initial.loginInfo->PlayerUUID;
    }
    dashboard_->AddPlayer(playerName, playerUUID, stream->remote_address());
    log::print("[Player] 접속: {}", who(playerName, playerUUID));

    if (Error e = co_await localConn->write(initial.raw)) {
        log::print("[Data] 초기 데이터 전달 실패: {}", e);
        co_await stream->close();
        localConn->close();
        dashboard_->RemovePlayer(playerName);
        co_return;
    }
    dashboard_->AddBytesIn(static_cast<int64_t>(initial.raw.size()));

    // Both directions run as tasks of their own; the relay ends as soon as either ends. The
    // other then fails on the closed connections and finishes by itself, so the tasks share
    // ownership of what they use.
    byteCounter inCounter{dashboard_->BytesInCounter()};
    byteCounter outCounter{dashboard_->BytesOutCounter()};
    auto finished = std::make_shared<Event>(executor_);
    auto playerToServer = [](auto from, auto conn, byteCounter counter,
                             auto /*keeps the stream alive*/) -> awaitable<void> {
        auto to = counter.Wrap(*conn);
        co_await copyBuffered(*from, to);
    };
    auto serverToPlayer = [](auto conn, auto to_stream, byteCounter counter) -> awaitable<void> {
        auto to = counter.Wrap(*to_stream);
        co_await copy(*conn, to, serverToPlayerChunk);
    };
    auto onEnd = [finished](std::exception_ptr) { finished->fire(); };
    asio::co_spawn(executor_, playerToServer(reader, localConn, inCounter, stream), onEnd);
    asio::co_spawn(executor_, serverToPlayer(localConn, stream, outCounter), onEnd);
    co_await finished->wait();

    co_await stream->close();
    localConn->close();
    log::print("[Player] 퇴장: {}", who(playerName, playerUUID));
    dashboard_->RemovePlayer(playerName);
}

}  // namespace zorv::client
