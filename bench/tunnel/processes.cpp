/*
 * Starts the benchmark's child processes and reads per-process figures from /proc.
 * Processes::start launches the echo server, the relay, the baseline client and zorv-client in
 * that order, reading each one's port from its output because later ones need earlier addresses;
 * all share one random token. The children belong to the Processes object, so returning on a
 * failure destroys it and stops those already running. statusField and threadTotals give zeros
 * when a file is missing.
 */
#include "tunnel/processes.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace zorv::bench {

using namespace std::chrono_literals;
using test::ChildProcess;

double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    // Fields count from 1 at the pid and the string starts at field 3, so eleven reads skip fields
    // 3 to 13, leaving utime (14) and stime (15) next.
    for (int field = 3; field < 14; ++field) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    // Both are in clock ticks: at 100 ticks per second, 250 ticks of user and system time together
    // give 2.5 s.
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// The numeric value of `key` in a /proc status file, 0 when it is missing.
uint64_t statusField(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        // std::stoull skips the spaces after the colon and stops at the unit, so "VmRSS:   20480
        // kB" yields 20480.
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
    }
    return 0;
}

}  // namespace

double residentMiB(pid_t pid) {
    // VmRSS is in kB, so 20480 kB becomes 20 MiB.
    return static_cast<double>(statusField("/proc/" + std::to_string(pid) + "/status", "VmRSS")) /
           1024.0;
}

ThreadTotals threadTotals(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    ThreadTotals total;
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return total;
    while (dirent* entry = readdir(dir)) {
        // Skips the . and .. entries; every other entry is one thread.
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        uint64_t runNanos = 0;
        // The first number in schedstat is the thread's time on the CPU, in nanoseconds.
        std::ifstream(task + "/schedstat") >> runNanos;
        total.cpuMillis += static_cast<double>(runNanos) / 1e6;
        total.switches += statusField(task + "/status", "voluntary_ctxt_switches") +
                          statusField(task + "/status", "nonvoluntary_ctxt_switches");
    }
    closedir(dir);
    return total;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

namespace {

// Waits for `marker` in one of the child's outputs and returns the first group of `pattern`.
std::optional<uint16_t> portFrom(const ChildProcess& child, bool fromOut, const std::string& marker,
                                 const std::regex& pattern) {
    // Waits up to 10 s for the marker, then searches all of that stream's output so far, so the
    // pattern may match a line other than the marker's.
    const bool seen = fromOut ? child.waitForOut(marker, 10s) : child.waitForErr(marker, 10s);
    if (!seen) return std::nullopt;
    std::smatch match;
    const std::string text = fromOut ? child.out() : child.err();
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(match[1].str()));
}

void stop(std::optional<ChildProcess>& child) {
    if (!child) return;
    child->signal(SIGINT);
    child->wait(5s);
}

}  // namespace

std::unique_ptr<Processes> Processes::start() {
    std::unique_ptr<Processes> p(new Processes);
    std::random_device random;
    // One random 32-bit value as eight hex digits, passed to the relay and to both tunnel clients.
    const std::string token = fmt::format("bench-{:08x}", random());
    auto failed = [](const std::string& what, const ChildProcess& child) {
        fmt::print(stderr, "tunnel_bench: {} did not start:\n{}{}", what, child.out(), child.err());
        // Prints the child's output so far to show why it failed. Returning nullptr destroys p,
        // whose destructor stops the children already started.
        return nullptr;
    };

    p->game_.emplace(ZORV_STANDIN_BIN, std::vector<std::string>{"-listen", "127.0.0.1:0", "-echo"});
    const auto game =
        portFrom(*p->game_, false, "(echo)", std::regex("대기: 127\\.0\\.0\\.1:([0-9]+)"));
    if (!game) return failed("the echo server", *p->game_);
    // This port becomes the -local address of both tunnel clients.
    p->gamePort = *game;

    // Room for the idle-streams figure: far more players per client than the relay's default.
    p->relay_.emplace(ZORV_RELAY_BIN,
                      std::vector<std::string>{"-listen", "127.0.0.1:0", "-bind", "127.0.0.1",
                                               "-public-host", "127.0.0.1", "-ports", "40000-40999",
                                               "-max-players", "1000", "-token", token});
    const auto relay =
        portFrom(*p->relay_, false,
                 "클라이언트 대기: ", std::regex("클라이언트 대기: 127\\.0\\.0\\.1:([0-9]+)"));
    if (!relay) return failed("the relay", *p->relay_);
    p->relayPid = p->relay_->pid();
    const std::string relayAddress = fmt::format("127.0.0.1:{}", *relay);
    const std::string gameAddress = fmt::format("127.0.0.1:{}", p->gamePort);

    p->baseline_.emplace(ZORV_PEER_BIN,
                         std::vector<std::string>{"-role", "client", "-connect", relayAddress,
                                                  "-scenario", "tunnel-baseline", "-token", token,
                                                  "-local", gameAddress, "-timeout", "1000h"});
    // The baseline's assigned port is read from standard output; the other three children's ports
    // come from standard error.
    const auto baseline =
        portFrom(*p->baseline_, true, "assigned ", std::regex("assigned ([0-9]+) "));
    if (!baseline) return failed("the baseline client", *p->baseline_);
    p->baselinePort = *baseline;
    p->baselinePid = p->baseline_->pid();

    p->client_.emplace(ZORV_CLIENT_BIN, std::vector<std::string>{"-server", relayAddress, "-local",
                                                                 gameAddress, "-token", token});
    const auto client = portFrom(
        *p->client_, false, "  대시보드: ", std::regex("외부 접속 주소: 127\\.0\\.0\\.1:([0-9]+)"));
    if (!client) {
        return failed("zorv-client (another zorv-client of this build holding the lock?)",
                      *p->client_);
    }
    p->clientPort = *client;
    p->clientPid = p->client_->pid();
    return p;
}

Processes::~Processes() {
    // Stops the children in the reverse of their start order, clients first and the echo server
    // last; stop skips any member that was never started.
    stop(client_);
    stop(baseline_);
    stop(relay_);
    stop(game_);
}

}  // namespace zorv::bench
