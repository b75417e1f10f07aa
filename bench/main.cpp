// mux_bench: throughput of our multiplexer (client and server roles, one and 8 streams), of our
// client against the stock Go implementation and of the Go pair alone, then the 64-byte
// ping-pong against bare TCP. Prints each figure next to its goal.
//
//   build/bench/mux_bench [--bytes N] [--rounds N]

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "figures.hpp"

namespace {

using namespace zorv::bench;

// Defaults: 2^30 = 1073741824 bytes per throughput run and 20000 timed ping-pong rounds.
struct Options {
    uint64_t bytes = uint64_t{1} << 30;
    int rounds = 20000;
};

Options parse(int argc, char** argv) {
    Options options;
    // Arguments are taken in flag-value pairs. An unknown flag is skipped along with its value,
    // and a flag with nothing after it is ignored. A value that does not parse becomes 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bytes") == 0) {
            options.bytes = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            options.rounds = std::atoi(argv[i + 1]);
        }
    }
    return options;
}

// One table row: MB/s as a whole number and CPU seconds per GB to three places, or "failed" when
// the run gave no figures.
void row(const char* name, const std::optional<Throughput>& t) {
    if (!t) {
        fmt::print("{:<34} {:>10} {:>12}\n", name, "failed", "");
        return;
    }
    fmt::print("{:<34} {:>10.0f} {:>12.3f}\n", name, t->megabytes_per_second(),
               t->cpu_seconds_per_gigabyte());
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

// Other work on the machine moves every figure here; the load average says how much there was.
std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    // An empty first field means the file could not be read, so "unknown" is printed instead.
    return one.empty() ? "unknown" : one + " " + five;
}

}  // namespace

int main(int argc, char** argv) try {
    Options options = parse(argc, argv);
    fmt::print("Load average (1 and 5 min) at the start: {}\n", load_average());
    fmt::print(
        "Throughput: {} bytes per run over loopback TCP, source and sink in separate "
        "threads or processes\n\n",
        options.bytes);
    fmt::print("{:<34} {:>10} {:>12}\n", "pairing", "MB/s", "CPU s/GB");
    // Only the ours-to-ours and Go-to-Go results are kept, because the goals below compare just
    // these; the ours-to-Go rows are printed and dropped.
    auto ours1 = ours_to_ours(1, options.bytes);
    row("ours client -> ours server, 1", ours1);
    auto ours8 = ours_to_ours(8, options.bytes);
    row("ours client -> ours server, 8", ours8);
    row("ours client -> Go server, 1", ours_to_go(1, options.bytes));
    row("ours client -> Go server, 8", ours_to_go(8, options.bytes));
    auto go1 = go_to_go(1, options.bytes);
    row("Go client -> Go server, 1", go1);
    auto go8 = go_to_go(8, options.bytes);
    row("Go client -> Go server, 8", go8);

    fmt::print("\nPing-pong: 64-byte messages, {} round trips, microseconds\n\n", options.rounds);
    fmt::print("{:<34} {:>10} {:>12}\n", "path", "median", "p99");
    auto tcp = ping_pong_tcp(options.rounds);
    auto ours = ping_pong_ours(options.rounds);
    for (auto [name, r] : {std::pair{"bare TCP", tcp}, std::pair{"ours, one stream", ours}}) {
        if (r) {
            fmt::print("{:<34} {:>10.1f} {:>12.1f}\n", name, r->median_us, r->p99_us);
        } else {
            fmt::print("{:<34} {:>10}\n", name, "failed");
        }
    }

    fmt::print("\nGoals\n");
    if (ours1) {
        fmt::print("  one stream, ours end to end >= 1000 MB/s: {:.0f} MB/s, {}\n",
                   ours1->megabytes_per_second(), verdict(ours1->megabytes_per_second() >= 1000));
    }
    for (auto [name, o, g] :
         {std::tuple{"1 stream", ours1, go1}, std::tuple{"8 streams", ours8, go8}}) {
        if (!o || !g) continue;
        // Lower is better. Ours at 0.4 CPU s/GB against the Go pair's 1.0 gives 0.40, which meets
        // the goal of at most 0.5.
        double ratio = o->cpu_seconds_per_gigabyte() / g->cpu_seconds_per_gigabyte();
        fmt::print("  CPU per GB <= half the Go pair's, {}: {:.2f} of it, {}\n", name, ratio,
                   verdict(ratio <= 0.5));
    }
    if (tcp && ours) {
        // The latency that the multiplexer adds over the TCP under it: a median of 40 us through
        // our stream against 30 us bare gives 10 us, which is met.
        double added = ours->median_us - tcp->median_us;
        fmt::print("  ping-pong adds <= 15 us at the median: {:.1f} us, {}\n", added,
                   verdict(added <= 15));
    }
    return 0;
} catch (const std::exception& e) {
    fmt::print(stderr, "mux_bench: {}\n", e.what());
    return 1;
}
