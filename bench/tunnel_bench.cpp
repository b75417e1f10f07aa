// tunnel_bench: a player through the whole tunnel (player → zorv-relay → zorv-client → echoing
// game server) against the same player talking to the echo server directly. The relay, the
// client and the echo server run as the real executables, each its own process, on free
// loopback ports. Prints bulk throughput for one player, the 64-byte ping-pong round trip and
// the client's CPU time per GB, side by side, with the load average (other work on the machine
// moves every figure).
//
//   build/bench/tunnel_bench [--mib N] [--rounds N]
//
// Only one client runs per installation: a zorv-client already running from this build (say,
// an end-to-end test) holds the lock and this benchmark cannot start its own.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/mc.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zorv::test::ChildProcess;

struct Options {
    uint64_t mib = 512;  // each way
    int rounds = 20000;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) {
            options.mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            options.rounds = std::atoi(argv[i + 1]);
        }
    }
    return options;
}

// CPU seconds (user and system) that a process has used so far.
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Waits for `pattern` in the child's standard error and returns its first group.
std::optional<uint16_t> portFromLog(ChildProcess& child, const std::string& marker,
                                    const std::regex& pattern) {
    if (!child.waitForErr(marker, 10s)) return std::nullopt;
    std::smatch match;
    const std::string err = child.err();
    if (!std::regex_search(err, match, pattern)) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(match[1].str()));
}

// A player connection that has passed its Handshake and Login Start, as the client requires
// before it relays anything.
tcp::socket joinedPlayer(asio::io_context& io, uint16_t port) {
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(tcp::no_delay(true));
    const auto opening =
        zorv::test::concat(zorv::test::handshake(765, "127.0.0.1", port, 2),
                           zorv::test::loginStart("Bench", std::vector<uint8_t>(16, 1)));
    asio::write(socket, asio::buffer(opening));
    std::vector<uint8_t> echoed(opening.size());
    asio::read(socket, asio::buffer(echoed));
    if (echoed != opening) throw std::runtime_error("the opening packets came back changed");
    return socket;
}

// Sends `bytes` and reads the echo at the same time; seconds from the first byte to the last.
double bulk(uint16_t port, uint64_t bytes) {
    asio::io_context io;
    tcp::socket socket = joinedPlayer(io, port);
    std::vector<uint8_t> out(256 << 10), in(256 << 10);
    std::iota(out.begin(), out.end(), uint8_t{0});
    const auto start = Clock::now();
    std::thread writer([&] {
        for (uint64_t sent = 0; sent < bytes;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes - sent));
            asio::write(socket, asio::buffer(out.data(), n));
            sent += n;
        }
    });
    for (uint64_t got = 0; got < bytes;) got += socket.read_some(asio::buffer(in));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return seconds;
}

struct RoundTrips {
    double medianMicros = 0;
    double p99Micros = 0;
};

RoundTrips pingPong(uint16_t port, int rounds) {
    asio::io_context io;
    tcp::socket socket = joinedPlayer(io, port);
    std::array<uint8_t, 64> message{};
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(rounds));
    for (int i = -1000; i < rounds; ++i) {  // the first thousand warm up
        message[0] = static_cast<uint8_t>(i);
        const auto start = Clock::now();
        asio::write(socket, asio::buffer(message));
        asio::read(socket, asio::buffer(message));
        if (i >= 0)
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

struct Figures {
    double megabytesPerSecond = 0;
    RoundTrips roundTrips;
    double clientCpuPerGigabyte = 0;
    double relayCpuPerGigabyte = 0;
};

Figures measure(uint16_t port, const Options& options, pid_t client, pid_t relay) {
    const uint64_t bytes = options.mib << 20;
    Figures f;
    const double clientBefore = client ? cpuSeconds(client) : 0;
    const double relayBefore = relay ? cpuSeconds(relay) : 0;
    const double seconds = bulk(port, bytes);
    // Both directions pass through the tunnel's processes.
    const double gigabytes = 2 * static_cast<double>(bytes) / 1e9;
    if (client) f.clientCpuPerGigabyte = (cpuSeconds(client) - clientBefore) / gigabytes;
    if (relay) f.relayCpuPerGigabyte = (cpuSeconds(relay) - relayBefore) / gigabytes;
    f.megabytesPerSecond = static_cast<double>(bytes) / seconds / 1e6;
    f.roundTrips = pingPong(port, options.rounds);
    return f;
}

void stop(ChildProcess& child) {
    child.signal(SIGINT);
    child.wait(5s);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::random_device random;
    const std::string token = fmt::format("bench-{:08x}", random());

    ChildProcess game(ZORV_STANDIN_BIN, {"-listen", "127.0.0.1:0", "-echo"});
    const auto gamePort = portFromLog(game, "(echo)", std::regex("대기: 127\\.0\\.0\\.1:([0-9]+)"));
    ChildProcess relay(ZORV_RELAY_BIN,
                       {"-listen", "127.0.0.1:0", "-bind", "127.0.0.1", "-public-host", "127.0.0.1",
                        "-ports", "40000-40999", "-token", token});
    const auto relayPort = portFromLog(
        relay, "클라이언트 대기: ", std::regex("클라이언트 대기: 127\\.0\\.0\\.1:([0-9]+)"));
    if (!gamePort || !relayPort) {
        fmt::print(stderr, "tunnel_bench: the echo server or the relay did not start:\n{}{}",
                   game.err(), relay.err());
        return 1;
    }
    ChildProcess client(ZORV_CLIENT_BIN,
                        {"-server", fmt::format("127.0.0.1:{}", *relayPort), "-local",
                         fmt::format("127.0.0.1:{}", *gamePort), "-token", token});
    const auto publicPort =
        portFromLog(client, "  대시보드: ", std::regex("외부 접속 주소: 127\\.0\\.0\\.1:([0-9]+)"));
    if (!publicPort) {
        fmt::print(stderr,
                   "tunnel_bench: the client got no public port (another zorv-client of this "
                   "build holding the lock?):\n{}{}",
                   client.out(), client.err());
        return 1;
    }

    fmt::print("tunnel_bench: one player, {} MiB each way, {} round trips of 64 bytes\n",
               options.mib, options.rounds);
    fmt::print("load average before: {}\n", loadAverage());
    int status = 0;
    try {
        const Figures direct = measure(*gamePort, options, 0, 0);
        const Figures tunnel = measure(*publicPort, options, client.pid(), relay.pid());
        fmt::print("\n{:<34} {:>12} {:>12}\n", "", "tunnel", "direct");
        fmt::print("{:<34} {:>12.0f} {:>12.0f}\n", "bulk echo, MB/s each way",
                   tunnel.megabytesPerSecond, direct.megabytesPerSecond);
        fmt::print("{:<34} {:>12.1f} {:>12.1f}\n", "64-byte round trip median, us",
                   tunnel.roundTrips.medianMicros, direct.roundTrips.medianMicros);
        fmt::print("{:<34} {:>12.1f} {:>12.1f}\n", "64-byte round trip p99, us",
                   tunnel.roundTrips.p99Micros, direct.roundTrips.p99Micros);
        fmt::print("{:<34} {:>12.2f} {:>12}\n", "zorv-client CPU s per GB relayed",
                   tunnel.clientCpuPerGigabyte, "-");
        fmt::print("{:<34} {:>12.2f} {:>12}\n", "zorv-relay CPU s per GB relayed",
                   tunnel.relayCpuPerGigabyte, "-");
        fmt::print("(GB relayed counts both directions; the machine has {} cores)\n",
                   std::thread::hardware_concurrency());
    } catch (const std::exception& e) {
        fmt::print(stderr, "tunnel_bench: {}\n", e.what());
        status = 1;
    }
    fmt::print("load average after: {}\n", loadAverage());
    stop(client);
    stop(relay);
    stop(game);
    return status;
}
