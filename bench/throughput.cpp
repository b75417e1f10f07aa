// Moves data through loopback TCP between a source and a sink, each side in a thread or process
// of its own so that both cores can work.

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <regex>
#include <thread>

#include "figures.hpp"
#include "load.hpp"
#include "peer_process.hpp"

namespace zorv::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs our source on a session connected to `address` in this thread; CPU is this process's.
std::optional<Throughput> run_source(const tcp::endpoint& address, int streams, uint64_t bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(address, ec);
    if (ec) return std::nullopt;
    socket.set_option(tcp::no_delay(true));
    auto session = mux::Session::create(std::move(socket), mux::Role::client);
    if (!session.ok()) return std::nullopt;
    std::optional<Throughput> figures;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            // The CPU figure is getrusage for this whole process, so in ours_to_ours it includes
            // the sink thread too. The clock starts only after the connection and session exist.
            double cpu = process_cpu_seconds();
            auto start = Clock::now();
            Error e = co_await source(*session, streams, bytes);
            std::chrono::duration<double> elapsed = Clock::now() - start;
            // A failed run goes to standard error and leaves figures empty. The session is closed
            // either way, so io.run() can return.
            if (e) {
                fmt::print(stderr, "mux_bench: {}\n", e.message());
            } else {
                figures = Throughput{bytes, elapsed.count(), process_cpu_seconds() - cpu};
            }
            (*session)->close();
        },
        asio::detached);
    io.run();
    return figures;
}

// Reads "key=value" from a line that the Go peer printed.
std::optional<double> field(const std::optional<std::string>& line, const std::string& key) {
    if (!line) return std::nullopt;
    std::smatch match;
    // The key must start the line or follow a space. On "seconds=1.5 cpu_seconds=2.25", the key
    // seconds matches 1.5, not the tail of cpu_seconds.
    if (!std::regex_search(*line, match, std::regex("(^| )" + key + "=([0-9.]+)")))
        return std::nullopt;
    return std::stod(match[2]);
}

std::optional<tcp::endpoint> listening(interop::PeerProcess& peer) {
    // Waits up to 10 s for the peer to report where it listens, then turns the host:port text into
    // an endpoint; a failure at any step gives nullopt.
    auto address = peer.listening_address(10s);
    if (!address) return std::nullopt;
    auto parts = interop::split_address(*address);
    if (!parts) return std::nullopt;
    return tcp::endpoint(asio::ip::make_address(parts->first), parts->second);
}

}  // namespace

std::optional<Throughput> ours_to_ours(int streams, uint64_t bytes) {
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    auto address = acceptor.local_endpoint();
    // The sink runs on its own io_context in a second thread, so source and sink can use separate
    // cores. server_io runs until the accept handler and the sink coroutine are done.
    std::thread server([&] {
        acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            socket.set_option(tcp::no_delay(true));
            auto session = mux::Session::create(std::move(socket), mux::Role::server);
            if (session.ok()) asio::co_spawn(server_io, sink(*session), asio::detached);
        });
        server_io.run();
    });
    auto figures = run_source(address, streams, bytes);
    // A source that never connected leaves the sink waiting for its connection.
    if (!figures) asio::post(server_io, [&] { acceptor.close(); });
    // The join returns once the sink sees its session end, which run_source brings about by
    // closing the client session.
    server.join();
    return figures;
}

std::optional<Throughput> ours_to_go(int streams, uint64_t bytes) {
    interop::PeerProcess sink_peer({"-role", "server", "-scenario", "bench-sink"});
    auto address = listening(sink_peer);
    if (!address) return std::nullopt;
    auto figures = run_source(*address, streams, bytes);
    auto sink_cpu = field(sink_peer.read_line(30s), "cpu_seconds");
    // A sink that exits nonzero or prints no cpu_seconds voids the run, even when our source
    // succeeded.
    if (sink_peer.wait(30s) != 0 || !figures || !sink_cpu) return std::nullopt;
    // The Go sink is another process, which getrusage does not count, so the CPU it reports itself
    // is added to ours.
    figures->cpu_seconds += *sink_cpu;
    return figures;
}

std::optional<Throughput> go_to_go(int streams, uint64_t bytes) {
    interop::PeerProcess sink_peer({"-role", "server", "-scenario", "bench-sink"});
    auto address = listening(sink_peer);
    if (!address) return std::nullopt;
    interop::PeerProcess source_peer(
        {"-role", "client", "-connect",
         fmt::format("{}:{}", address->address().to_string(), address->port()), "-scenario",
         "bench-source", "-streams", std::to_string(streams), "-size", std::to_string(bytes)});
    // The source gets the longest wait, 120 s, for its line. Both seconds and cpu_seconds are
    // parsed from that one line.
    auto source_line = source_peer.read_line(120s);
    auto sink_cpu = field(sink_peer.read_line(30s), "cpu_seconds");
    auto seconds = field(source_line, "seconds");
    auto source_cpu = field(source_line, "cpu_seconds");
    if (source_peer.wait(30s) != 0 || sink_peer.wait(30s) != 0 || !sink_cpu || !seconds ||
        !source_cpu) {
        return std::nullopt;
    }
    // Both sides are other processes. The time comes from the source's own report, and the CPU is
    // the sum of what each process reported.
    return Throughput{bytes, *seconds, *source_cpu + *sink_cpu};
}

}  // namespace zorv::bench
