#pragma once
// The processes of the tunnel benchmark and what /proc tells about them.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace zorv::bench {

// CPU seconds (user and system, all threads) that a process has used so far.
double cpuSeconds(pid_t pid);
// Resident set size now, in MiB.
double residentMiB(pid_t pid);
// What the process's threads have done so far: CPU time to the nanosecond (the scheduler's own
// account; the figures above count whole clock ticks) and the times they were switched out,
// which every wake-up shows.
struct ThreadTotals {
    double cpuMillis = 0;
    uint64_t switches = 0;
};
ThreadTotals threadTotals(pid_t pid);
// The load average over 1, 5 and 15 minutes, as the kernel prints it.
std::string loadAverage();

// The echo server, the relay, and the two tunnel clients that dial it: ours and the baseline
// built from the stock library. Every one listens or dials on loopback only, on free ports.
class Processes {
  public:
    // Fails with a message on standard error and nothing returned when a process did not come
    // up.
    static std::unique_ptr<Processes> start();
    ~Processes();

    uint16_t gamePort = 0;      // the echo server
    uint16_t baselinePort = 0;  // public port of the baseline client's players
    uint16_t clientPort = 0;    // public port of zorv-client's players
    pid_t baselinePid = 0;
    pid_t clientPid = 0;
    pid_t relayPid = 0;

  private:
    Processes() = default;
    std::optional<test::ChildProcess> game_, relay_, baseline_, client_;
};

}  // namespace zorv::bench
