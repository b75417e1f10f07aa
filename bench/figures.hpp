#pragma once
// What one benchmark run measured, and how it is shown.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zorv::bench {

struct Throughput {
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu_seconds = 0;  // every process and thread that took part

    double megabytes_per_second() const { return static_cast<double>(bytes) / seconds / 1e6; }
    double cpu_seconds_per_gigabyte() const {
        return cpu_seconds / (static_cast<double>(bytes) / 1e9);
    }
};

// CPU time of this whole process so far (all threads).
inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Our client and our server, in two threads of this process, over loopback TCP.
std::optional<Throughput> ours_to_ours(int streams, uint64_t bytes);
// Our client against the Go peer's server.
std::optional<Throughput> ours_to_go(int streams, uint64_t bytes);
// The Go peer's client against its server: the stock baseline.
std::optional<Throughput> go_to_go(int streams, uint64_t bytes);

struct RoundTrips {
    double median_us = 0;
    double p99_us = 0;
};

// 64-byte messages echoed over one stream of our client and server.
std::optional<RoundTrips> ping_pong_ours(int rounds);
// The same over a plain TCP connection.
std::optional<RoundTrips> ping_pong_tcp(int rounds);

}  // namespace zorv::bench
