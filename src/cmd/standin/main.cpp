// A stand-in game server for the demo: it answers the server-list ping, so a game client that
// adds the tunnel's address sees the server in its list, and turns logins away with a friendly
// message that the tunnel works. With -echo it sends every byte back instead (for tests).
//
//   zorv-mc-standin [-listen 127.0.0.1:25565] [-echo]

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "base/buffered_reader.hpp"
#include "base/log.hpp"
#include "base/tcp.hpp"
#include "platform/console.hpp"
#include "platform/listen.hpp"
#include "shared/mc_packet.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace zorv;

namespace {

// Completion token that hands back the error code beside the result instead of throwing, so an
// accept failure ends the loop quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Writes value as a VarInt: seven bits per byte, low group first, with the high bit set on every
// byte but the last. For example, 300 gives 0xAC 0x02, and 0 still gives one byte 0x00 because of
// the do-while.
void putVarInt(std::vector<uint8_t>& out, uint32_t value) {
    do {
        auto byte = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
        if (value) byte = static_cast<uint8_t>(byte | 0x80);
        out.push_back(byte);
    } while (value);
}

// A packet carrying one string: the status document or a disconnect reason.
std::vector<uint8_t> stringPacket(uint32_t id, const std::string& text) {
    // The body is the id, the text's byte length, then the bytes, and the packet puts the body's
    // length in front. For example, id 0 with a 5-byte text gives 0x07, 0x00, 0x05 and the text.
    std::vector<uint8_t> body;
    putVarInt(body, id);
    putVarInt(body, static_cast<uint32_t>(text.size()));
    body.insert(body.end(), text.begin(), text.end());
    std::vector<uint8_t> packet;
    putVarInt(packet, static_cast<uint32_t>(body.size()));
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// The protocol reported is the one the connecting client sent in its handshake.
std::string statusDocument(int64_t protocol) {
    nlohmann::json doc = {
        {"version", {{"name", "ZORV stand-in"}, {"protocol", protocol}}},
        {"players", {{"max", 8}, {"online", 0}, {"sample", nlohmann::json::array()}}},
        {"description", {{"text", "ZORV 터널이 작동합니다! (데모 서버)"}}},
    };
    return doc.dump();
}

std::string loginRefusal() {
    nlohmann::json reason = {
        {"text", "ZORV 터널이 작동합니다!\n이 서버는 데모용 대기 서버라서 접속할 수 없습니다."}};
    return reason.dump();
}

awaitable<void> answer(TcpStream& conn) {
    BufferedReader<TcpStream> reader(conn, 65536);
    shared::InitialPackets first = co_await shared::ReadInitialPackets(reader);
    // A connection whose opening packets cannot be read gets no answer.
    if (first.error) co_return;
    if (first.loginInfo) {
        log::print("[Standin] 로그인 거절: {}", log::escape(first.loginInfo->PlayerName));
        (void)co_await conn.write(stringPacket(0x00, loginRefusal()));
        co_return;
    }
    // A server-list ping: the status document, then the pong that echoes the ping's payload.
    int64_t protocol = 0;
    {
        // first.raw begins with the handshake: its length, its id, then the protocol version as a
        // VarInt. A version that does not parse is reported as 0.
        shared::byteReader handshake{first.raw};
        (void)shared::ReadVarInt(handshake);  // length
        (void)shared::ReadVarInt(handshake);  // packet id
        Result<int64_t> version = shared::ReadVarInt(handshake);
        if (version.ok()) protocol = *version;
    }
    // A failed write ends the exchange before any ping is read.
    if (co_await conn.write(stringPacket(0x00, statusDocument(protocol)))) co_return;
    std::array<uint8_t, 10> ping{};  // length 9, id 1, 8-byte payload
    // read_full waits for all ten bytes, and the same bytes go back unchanged as the pong.
    if (co_await read_full(reader, ping)) co_return;
    (void)co_await conn.write(ping);
}

awaitable<void> serve(tcp::socket socket, bool echoMode) {
    TcpStream conn(std::move(socket));
    if (echoMode) {
        // Echo mode copies the connection onto itself in 64 KiB chunks until the copy ends.
        co_await copy(conn, conn, 65536);
    } else {
        co_await answer(conn);
    }
    // Reached after either mode finishes.
    conn.close();
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, bool echoMode) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        // Each connection runs detached on the acceptor's executor, so the loop goes straight back
        // to accepting.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), echoMode), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:25565";
    bool echoMode = false;
    // Only -echo, and -listen with a value after it, are accepted. Anything else, including
    // -listen as the last argument, prints the usage and exits with status 2.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-echo") {
            echoMode = true;
        } else if (arg == "-listen" && i + 1 < argc) {
            listen = argv[++i];
        } else {
            platform::write_stderr("usage: zorv-mc-standin [-listen host:port] [-echo]\n");
            return 2;
        }
    }
    Result<HostPort> hp = split_host_port(listen);
    if (!hp.ok()) {
        log::print("[Standin] {}", hp.error());
        return 1;
    }
    asio::io_context io;
    boost::system::error_code ec;
    // An address that does not parse leaves ec set, and each later step is then skipped.
    tcp::endpoint endpoint(asio::ip::make_address(hp->host, ec),
                           static_cast<uint16_t>(std::stoi(hp->port)));
    tcp::acceptor acceptor(io);
    // Each step runs only while ec is clear, so the first failure is the one reported.
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) ec = zorv::platform::prepare_listener(acceptor);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        log::print("[Standin] listen {}: {}", listen, from_asio(ec));
        return 1;
    }
    // local_endpoint gives the port actually bound, which differs from the flag when it asks for
    // port 0.
    log::print("[Standin] 데모 게임 서버 대기: {}{}", endpoint_text(acceptor.local_endpoint()),
               echoMode ? " (echo)" : "");
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Either signal stops io; run() then returns and the program exits with 0.
    signals.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, acceptLoop(acceptor, echoMode), asio::detached);
    io.run();
    return 0;
}
