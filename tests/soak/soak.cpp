// zorv-soak: the real executables on loopback (relay, client, echoing game server stand-in) under
// churn: every second a wave of players joins, moves bulk data through the tunnel and leaves.
// At the end the client must hold as many descriptors and threads as after the warm-up, and
// about as much memory, and its console must show nothing but the churn's own lines.
//
//   zorv-soak -seconds 1800 -warmup 60      the long form, by hand
//   zorv-soak -seconds 25 -warmup 5         the short form CI runs
// The client takes the dashboard's fixed port and the lock beside its executable: run the long
// form on copies of the executables, in a network namespace of its own, to leave both free.

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <filesystem>
#include <iostream>

#include "base/flag_set.hpp"
#include "soak/churn.hpp"
#include "soak/client_log.hpp"
#include "soak/process_stats.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"

using namespace zorv;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The resident slack: at the moment of a sample the allocator may still hold a wave's worth of
// freed buffers (64 KiB peek and copy buffers per player, the session's 256 KiB read buffer),
// about a megabyte, while 5 % of the client's 7 MiB is a third of that.
constexpr std::array<FlagDefinition, 8> flagDefinitions{{
    {"bulk", "bytes each player sends and reads back", "262144"},
    {"client", "the client executable", ZORV_CLIENT_BIN},
    {"game", "the game server stand-in executable", ZORV_STANDIN_BIN},
    {"players", "players in each wave", "8"},
    {"relay", "the relay executable", ZORV_RELAY_BIN},
    {"rss-slack", "KiB of resident growth allowed beyond 5 % (0: the 5 % alone)", "1024"},
    {"seconds", "how long the churn runs", "1800"},
    {"warmup", "seconds of churn before the starting sample", "60"},
}};

struct Options {
    std::string client, relay, game;
    std::chrono::seconds duration{};
    std::chrono::seconds warmup{};
    int players = 0;
    size_t bulk = 0;
    size_t rssSlackKiB = 0;
};

// The sample at a quiet moment: once the client's descriptor count has held still for a while,
// so that the last wave's connections are all closed.
awaitable<soak::ProcessSample> quietSample(pid_t pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    soak::ProcessSample last = soak::sampleProcess(pid);
    for (int steady = 0, round = 0; steady < 6 && round < 100; ++round) {
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
        soak::ProcessSample now = soak::sampleProcess(pid);
        steady = now.fds == last.fds ? steady + 1 : 0;
        last = now;
    }
    co_return last;
}

struct Run {
    soak::ChurnTotals totals;
    soak::ProcessSample start, end;
    size_t waves = 0;
};

awaitable<void> churn(const Options& options, pid_t client, std::string publicAddr, Run& run) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto begin = std::chrono::steady_clock::now();
    const auto warm = begin + options.warmup;
    const auto until = begin + options.duration;
    bool sampled = false;
    auto nextReport = begin;
    for (auto next = begin; next < until; next += 1s) {
        tick.expires_at(next);
        co_await tick.async_wait(asio::use_awaitable);
        co_await soak::runWave(publicAddr, options.players, options.bulk, run.totals);
        ++run.waves;
        const auto now = std::chrono::steady_clock::now();
        if (!sampled && now >= warm) {
            run.start = co_await quietSample(client);
            sampled = true;
            std::cout << "start  " << describe(run.start) << std::endl;
        }
        if (now >= nextReport) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - begin);
            std::cout << fmt::format("{:5}s  {}  players {} ok {} failed {}", elapsed.count(),
                                     describe(soak::sampleProcess(client)), run.totals.joined,
                                     run.totals.completed, run.totals.failures.size())
                      << std::endl;
            nextReport = now + std::max<std::chrono::seconds>(5s, options.duration / 20);
        }
        if (next + 1s < now) next = now - 1s;  // a slow wave delays the next, never piles up
    }
    run.end = co_await quietSample(client);
    std::cout << "end    " << describe(run.end) << std::endl;
}

bool within(size_t end, size_t start, size_t slack) {
    return end <= start + start / 20 + slack;
}

int soakRun(const Options& options) {
    const uint16_t relayPort = test::freePort(), publicPort = test::freePort(),
                   gamePort = test::freePort();
    std::filesystem::remove(std::filesystem::path(options.client).parent_path() /
                            ".zorv-client.lock");
    test::ChildProcess game(options.game, {"-listen", test::loopback(gamePort), "-echo"});
    test::ChildProcess relay(options.relay,
                             {"-listen", test::loopback(relayPort), "-bind", "127.0.0.1", "-ports",
                              fmt::format("{}-{}", publicPort, publicPort)});
    if (!game.waitForErr("데모 게임 서버 대기", 10s) || !relay.waitForErr("클라이언트 대기", 10s)) {
        std::cerr << "soak: the game server or the relay did not start\n"
                  << game.err() << relay.err();
        return 1;
    }
    test::ChildProcess client(
        options.client, {"-server", test::loopback(relayPort), "-local", test::loopback(gamePort)});
    if (!client.waitForErr("  서버 개방 성공!", 10s)) {
        std::cerr << "soak: the client did not connect\n" << client.err();
        return 1;
    }

    Run run;
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, churn(options, client.pid(), test::loopback(publicPort), run),
                   [&](std::exception_ptr e) { finished = !e; });
    io.run();
    client.signal(SIGINT);
    const auto status = client.wait(10s);

    const soak::LogReview log = soak::reviewClientLog(client.err());
    const auto& t = run.totals;
    std::cout << fmt::format("waves {}  players {}  completed {}  joins {}  leaves {}", run.waves,
                             t.joined, t.completed, log.joins, log.leaves)
              << std::endl;
    if (log.dashboardBusy) {
        std::cout << "note: another program held the dashboard's port; the client ran without it"
                  << std::endl;
    }
    std::vector<std::string> faults;
    if (!finished) faults.push_back("the churn stopped early");
    if (status != 0) faults.push_back("the client did not exit cleanly on SIGINT");
    for (const auto& f : t.failures) faults.push_back("player " + f);
    if (t.completed == 0 || t.completed != t.joined) faults.push_back("not every player completed");
    if (log.joins != t.joined || log.leaves != t.joined) {
        faults.push_back("join and leave lines do not match the players");
    }
    if (log.attempts != 1) faults.push_back("the client reconnected during the churn");
    for (const auto& line : log.unexpected) faults.push_back("unexpected log line: " + line);
    if (!within(run.end.fds, run.start.fds, 0)) faults.push_back("descriptors grew");
    if (!within(run.end.threads, run.start.threads, 0)) faults.push_back("threads grew");
#ifdef ZORV_SOAK_SANITIZED
    // AddressSanitizer's quarantine holds freed memory back, so resident size only grows there;
    // its leak check at the client's exit (a clean exit is required above) stands in for it.
    std::cout << "resident size not compared under AddressSanitizer" << std::endl;
#else
    if (!within(run.end.rssKiB, run.start.rssKiB, options.rssSlackKiB)) {
        faults.push_back("resident size grew");
    }
#endif
    for (const auto& f : faults) std::cout << "FAULT: " << f << std::endl;
    std::cout << (faults.empty() ? "soak passed" : "soak failed") << std::endl;
    return faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parseFlags(argv[0], args, flagDefinitions);
    if (auto* exit = std::get_if<EarlyExit>(&parsed)) {
        std::cerr << exit->message;
        return exit->status;
    }
    FlagValues& flags = std::get<FlagValues>(parsed);
    try {
        Options options;
        options.client = flags["client"];
        options.relay = flags["relay"];
        options.game = flags["game"];
        options.duration = std::chrono::seconds(std::stoi(flags["seconds"]));
        options.warmup = std::chrono::seconds(std::stoi(flags["warmup"]));
        options.players = std::stoi(flags["players"]);
        options.bulk = std::stoul(flags["bulk"]);
        options.rssSlackKiB = std::stoul(flags["rss-slack"]);
        return soakRun(options);
    } catch (const std::exception& e) {
        std::cerr << "soak: " << e.what() << "\n";
        return 2;
    }
}
