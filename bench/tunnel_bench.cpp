// tunnel_bench: players through the whole tunnel (player → zorv-relay → tunnel client → echoing
// game server), once through zorv-client and once through a baseline client built from the
// stock Go yamux library, against the same players talking to the echo server directly. Every
// program runs as its own process on loopback. Prints each figure for the three paths with the
// ratio of ours to the baseline's and the goal for that ratio, and the load average (other work
// on the machine moves every figure).
//
//   build/bench/tunnel_bench [--mib 512] [--rounds 20000] [--players 8] [--idle-streams 256]
//                            [--idle-seconds 60] [--repeat 3]
//
// Only one client runs per installation: a zorv-client already running from this build (say,
// an end-to-end test) holds the lock and this benchmark cannot start its own.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/players.hpp"
#include "tunnel/processes.hpp"

namespace {

using namespace zorv::bench;
using namespace std::chrono_literals;

struct Options {
    uint64_t mib = 512;  // each way in a bulk run, shared by its players
    int rounds = 20000;  // ping-pong rounds in a run, shared by its players
    int players = 8;
    int idleStreams = 256;
    int idleSeconds = 60;
    int repeat = 3;  // each traffic figure, the paths in turn each time; the middle value counts
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--mib") == 0) o.mib = static_cast<uint64_t>(value);
        if (std::strcmp(argv[i], "--rounds") == 0) o.rounds = static_cast<int>(value);
        if (std::strcmp(argv[i], "--players") == 0) o.players = static_cast<int>(value);
        if (std::strcmp(argv[i], "--idle-streams") == 0) o.idleStreams = static_cast<int>(value);
        if (std::strcmp(argv[i], "--idle-seconds") == 0) o.idleSeconds = static_cast<int>(value);
        if (std::strcmp(argv[i], "--repeat") == 0) o.repeat = std::max(1, static_cast<int>(value));
    }
    return o;
}

// One path from the players to the echo server; `pid` is its tunnel client, 0 when direct.
struct Path {
    uint16_t port;
    pid_t pid;
};

// A figure of the three paths, ours against the baseline by `ratio`.
struct Row {
    std::string name;
    double direct = 0, baseline = 0, ours = 0;
    bool hasDirect = true;
    int decimals = 0;
};

enum class Goal { none, atLeast, atMost, zero };

// Prints a row with the ratio of ours to the baseline's and whether it meets `goal` × `limit`.
// `added` compares what each tunnel adds to the direct figure instead of the figures.
bool print(const Row& row, Goal goal, double limit, bool added = false) {
    auto value = [&](double v) { return fmt::format("{:.{}f}", v, row.decimals); };
    const double ratio =
        added ? (row.ours - row.direct) / (row.baseline - row.direct) : row.ours / row.baseline;
    std::string goalText = "-", verdict;
    bool met = true;
    switch (goal) {
        case Goal::none:
            break;
        case Goal::atLeast:
            goalText = fmt::format(">= {:.1f}x", limit);
            met = ratio >= limit;
            break;
        case Goal::atMost:
            goalText = fmt::format("{}<= {:.1f}x", added ? "added " : "", limit);
            met = ratio <= limit;
            break;
        case Goal::zero:
            goalText = fmt::format("< {:.0f} ms", limit);
            met = row.ours < limit;
            break;
    }
    if (goal != Goal::none) verdict = met ? "met" : "MISSED";
    fmt::print("{:<40} {:>9} {:>9} {:>9} {:>7.2f} {:>13} {}\n", row.name,
               row.hasDirect ? value(row.direct) : "-", value(row.baseline), value(row.ours), ratio,
               goalText, verdict);
    return met;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What the bulk runs of one path gave.
struct Bulk {
    std::vector<double> megabytesPerSecond;  // one per run
    double cpuSeconds = 0;                   // of the tunnel client, over all runs
    double gigabytes = 0;                    // relayed, both directions
    double peakMiB = 0;  // the tunnel client's largest resident size while they ran
};

void runBulk(const Path& path, int players, uint64_t mib, Bulk& b) {
    const uint64_t bytesEach = (mib << 20) / static_cast<uint64_t>(players);
    const double before = path.pid ? cpuSeconds(path.pid) : 0;
    const double seconds = bulk(path.port, players, bytesEach, [&] {
        if (path.pid) b.peakMiB = std::max(b.peakMiB, residentMiB(path.pid));
    });
    const double total = static_cast<double>(bytesEach) * players;
    b.megabytesPerSecond.push_back(total / seconds / 1e6);
    b.gigabytes += 2 * total / 1e9;
    if (path.pid) b.cpuSeconds += cpuSeconds(path.pid) - before;
}

// The tunnel client's resident size while `count` joined players hold their streams open.
double residentWithIdleStreams(const Path& path, int count) {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> players;
    for (int i = 0; i < count; ++i) players.push_back(joinedPlayer(io, path.port));
    std::this_thread::sleep_for(1s);
    return residentMiB(path.pid);
}

int run(const Options& o) {
    auto processes = Processes::start();
    if (!processes) return 1;
    const Path direct{processes->gamePort, 0};
    const Path baseline{processes->baselinePort, processes->baselinePid};
    const Path ours{processes->clientPort, processes->clientPid};
    const std::array<Path, 3> paths{direct, baseline, ours};

    fmt::print(
        "tunnel_bench: {} MiB each way per bulk run, {} ping-pong rounds per run, {} "
        "players, each taken {} times; {} idle streams, {} s idle; {} cores\n",
        o.mib, o.rounds, o.players, o.repeat, o.idleStreams, o.idleSeconds,
        std::thread::hardware_concurrency());
    fmt::print("load average before: {}\n", loadAverage());
    std::this_thread::sleep_for(1s);
    const double idleBaseline = residentMiB(baseline.pid), idleOurs = residentMiB(ours.pid);

    std::array<Bulk, 3> one, many;
    std::array<std::vector<RoundTrips>, 3> pingOne, pingMany;
    for (int r = 0; r < o.repeat; ++r) {
        for (size_t i = 0; i < paths.size(); ++i) runBulk(paths[i], 1, o.mib, one[i]);
        for (size_t i = 0; i < paths.size(); ++i) runBulk(paths[i], o.players, o.mib, many[i]);
        for (size_t i = 0; i < paths.size(); ++i)
            pingOne[i].push_back(pingPong(paths[i].port, 1, o.rounds));
        for (size_t i = 0; i < paths.size(); ++i)
            pingMany[i].push_back(pingPong(paths[i].port, o.players, o.rounds / o.players));
    }
    const double streamsBaseline = residentWithIdleStreams(baseline, o.idleStreams);
    const double streamsOurs = residentWithIdleStreams(ours, o.idleStreams);

    // Idle: both clients connected with no players, over the same span.
    // The closed players' streams finish first: a stream whose peer never answers its FIN
    // waits for its close timer of 5 s.
    std::this_thread::sleep_for(7s);
    const ThreadTotals baselineBefore = threadTotals(baseline.pid);
    const ThreadTotals oursBefore = threadTotals(ours.pid);
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    const ThreadTotals baselineAfter = threadTotals(baseline.pid);
    const ThreadTotals oursAfter = threadTotals(ours.pid);
    const Row idleCpu{fmt::format("client CPU ms over {} s idle", o.idleSeconds),
                      0,
                      baselineAfter.cpuMillis - baselineBefore.cpuMillis,
                      oursAfter.cpuMillis - oursBefore.cpuMillis,
                      false,
                      1};
    const Row wakeups{fmt::format("client wake-ups over {} s idle", o.idleSeconds),
                      0,
                      static_cast<double>(baselineAfter.switches - baselineBefore.switches),
                      static_cast<double>(oursAfter.switches - oursBefore.switches),
                      false,
                      0};

    auto perGigabyte = [&](size_t i) {
        return (one[i].cpuSeconds + many[i].cpuSeconds) / (one[i].gigabytes + many[i].gigabytes);
    };
    const std::string n = std::to_string(o.players);
    fmt::print("\n{:<40} {:>9} {:>9} {:>9} {:>7} {:>13} {}\n", "", "direct", "baseline", "zorv",
               "ratio", "goal", "");
    bool all = true;
    auto throughput = [&](const std::string& name, const std::array<Bulk, 3>& b) {
        return print({name, median(b[0].megabytesPerSecond), median(b[1].megabytesPerSecond),
                      median(b[2].megabytesPerSecond)},
                     Goal::atLeast, 1.5);
    };
    all &= throughput("bulk echo, 1 player, MB/s each way", one);
    all &= throughput("bulk echo, " + n + " players, MB/s each way", many);
    auto roundTrip = [&](const std::string& name, const std::array<std::vector<RoundTrips>, 3>& r,
                         double RoundTrips::*figure) {
        std::array<double, 3> m;
        for (size_t i = 0; i < 3; ++i) {
            std::vector<double> values;
            for (const RoundTrips& run : r[i]) values.push_back(run.*figure);
            m[i] = median(values);
        }
        return print({name, m[0], m[1], m[2], true, 1}, Goal::atMost, 0.5, true);
    };
    all &= roundTrip("64 B round trip, 1 player, median us", pingOne, &RoundTrips::medianMicros);
    all &= roundTrip("64 B round trip, 1 player, p99 us", pingOne, &RoundTrips::p99Micros);
    all &= roundTrip("64 B round trip, " + n + " players, median us", pingMany,
                     &RoundTrips::medianMicros);
    all &=
        roundTrip("64 B round trip, " + n + " players, p99 us", pingMany, &RoundTrips::p99Micros);
    all &= print({"client CPU s per GB relayed", 0, perGigabyte(1), perGigabyte(2), false, 2},
                 Goal::atMost, 0.5);
    all &= print({"client resident MiB, idle", 0, idleBaseline, idleOurs, false, 1}, Goal::atMost,
                 1.0);
    all &= print({"client resident MiB, " + n + " busy players", 0, many[1].peakMiB,
                  many[2].peakMiB, false, 1},
                 Goal::atMost, 0.5);
    print({"client resident MiB, " + std::to_string(o.idleStreams) + " idle streams", 0,
           streamsBaseline, streamsOurs, false, 1},
          Goal::none, 0);
    // Zero: no polling, only the protocol's timers (keep-alive, heartbeat, the dashboard's
    // once-a-second rates), which cost well below one clock tick of 10 ms a minute.
    all &= print(idleCpu, Goal::zero, 10);
    print(wakeups, Goal::none, 0);
    fmt::print(
        "(ratio: zorv / baseline; for round trips, what each adds to direct; traffic "
        "figures are the middle of the runs; GB relayed counts both directions; CPU and memory are "
        "the tunnel client's)\n");
    fmt::print("load average after: {}\n", loadAverage());
    fmt::print("{}\n", all ? "every goal met" : "goals MISSED");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        fmt::print(stderr, "tunnel_bench: {}\n", e.what());
        return 1;
    }
}
