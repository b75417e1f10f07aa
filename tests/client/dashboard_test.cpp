// The dashboard record: rates, players, counters, and the JSON documents built from them.

#include "client/dashboard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "client/test_timezone.hpp"

namespace zorv::client {
namespace {

using namespace std::chrono_literals;

// A record whose ticker never runs on its own: the io_context is not run, so tickRates() calls
// stand in for the seconds passing.
struct DashboardTest : ::testing::Test {
    boost::asio::io_context io;
    // Made when the fixture is constructed, so uptime and the ticker's first one-second deadline
    // count from here; the two address strings come back unchanged as server_addr and local_addr
    // in statusJson.
    std::shared_ptr<ClientDashboard> dashboard =
        NewClientDashboard(io.get_executor(), "relay.zorv.example:19132", "127.0.0.1:25565");

    // Parses the document so its fields can be indexed; a document that is not valid JSON throws
    // here and fails the test.
    nlohmann::json status() const { return nlohmann::json::parse(dashboard->statusJson()); }
};

TEST_F(DashboardTest, RatesAreTheBytesSinceThePreviousTick) {
    dashboard->AddBytesIn(700);
    dashboard->AddBytesOut(300);
    // 1000 bytes have moved, but a rate exists only once a tick has taken a difference.
    EXPECT_EQ(dashboard->rateInNow(), 0) << "no rate before the first tick";
    EXPECT_EQ(dashboard->rateOutNow(), 0);

    dashboard->AddBytesIn(100);
    // The first difference is taken against zero totals: in is 700 + 100 = 800, out is 300.
    dashboard->tickRates();
    EXPECT_EQ(dashboard->rateInNow(), 800) << "the first tick counts everything so far";
    EXPECT_EQ(dashboard->rateOutNow(), 300);

    // The totals are still 800 and 300, so both differences are 0.
    dashboard->tickRates();
    EXPECT_EQ(dashboard->rateInNow(), 0) << "no traffic between ticks";
    EXPECT_EQ(dashboard->rateOutNow(), 0);

    // Ticks that were missed leave one difference over the whole span, not a per-second mean.
    dashboard->AddBytesIn(10);
    dashboard->AddBytesIn(20);
    dashboard->AddBytesOut(5);
    // Since the tick above, in has grown by 10 + 20 = 30 and out by 5; the totals become 800 + 30
    // = 830 and 300 + 5 = 305.
    dashboard->tickRates();
    EXPECT_EQ(dashboard->rateInNow(), 30);
    EXPECT_EQ(dashboard->rateOutNow(), 5);
    EXPECT_EQ(dashboard->bytesInNow(), 830) << "totals only grow";
    EXPECT_EQ(dashboard->bytesOutNow(), 305);
}

// nextRateTick(due, seen) returns the first point of the one-second grid that starts at due and
// lies strictly after seen, never due itself: seen 3500 ms late gives 4000 ms, and seen exactly
// 1000 ms late gives 2000 ms.
TEST(RateTickSchedule, KeepsTheGridAndDropsMissedTicks) {
    const auto t0 = std::chrono::steady_clock::time_point(100s);
    struct Case {
        std::chrono::milliseconds seenAfterDue;
        std::chrono::milliseconds nextAfterDue;
    } cases[] = {
        {0ms, 1000ms},     // on time
        {999ms, 1000ms},   // late but within the period
        {1000ms, 2000ms},  // exactly one period late: that tick is already passed
        {3500ms, 4000ms},  // three ticks missed: they are dropped, the grid is kept
    };
    for (const auto& c : cases) {
        // Offsets from t0 are compared, so the cases need not spell out absolute time points.
        EXPECT_EQ(nextRateTick(t0, t0 + c.seenAfterDue) - t0, c.nextAfterDue)
            << "seen " << c.seenAfterDue.count() << " ms after the due time";
    }
}

TEST_F(DashboardTest, TickerTicksOneSecondAfterCreation) {
    dashboard->AddBytesIn(42);
    // 850 ms is short of the first one-second deadline, so no tick has run and the rate is still
    // 0.
    io.run_for(850ms);
    EXPECT_EQ(dashboard->rateInNow(), 0) << "ticked before one second had passed";
    // By 1250 ms the tick has run and taken the 42 bytes as its difference.
    io.run_for(400ms);
    EXPECT_EQ(dashboard->rateInNow(), 42);
}

TEST_F(DashboardTest, TickerRestsWhileNothingMovesAndWakesWhenBytesMove) {
    // The tick at one second sees no change in the totals and then schedules nothing further.
    io.run_for(1500ms);  // the first tick finds nothing moved
    // run_for returns the number of handlers it ran, so 0 means no timer was pending.
    EXPECT_EQ(io.run_for(1500ms), 0u) << "the ticker woke up although nothing moved";

    // Moving bytes has to restart the ticker, since nothing else would run on the idle io_context.
    dashboard->AddBytesOut(42);
    const auto woken = std::chrono::steady_clock::now();
    // Polls in 20 ms slices and gives up after 3 s, so a ticker that never wakes fails the test
    // instead of hanging it.
    while (dashboard->rateOutNow() == 0 && std::chrono::steady_clock::now() - woken < 3s) {
        io.run_for(20ms);
    }
    EXPECT_EQ(dashboard->rateOutNow(), 42);
    EXPECT_LE(std::chrono::steady_clock::now() - woken, 1500ms) << "ticked within a period";
}

TEST(DashboardTicker, EndsWhenTheRecordIsDropped) {
    // Covers both ticker states: a pending timer ("ticking") and a ticker gone idle after a quiet
    // tick ("resting").
    for (bool resting : {false, true}) {
        SCOPED_TRACE(resting ? "resting" : "ticking");
        boost::asio::io_context io;
        auto dashboard = NewClientDashboard(io.get_executor(), "relay.zorv.example:19132", "");
        if (resting) io.run_for(1500ms);
        dashboard.reset();
        io.run_for(1100ms);  // the ticker wakes up once, finds no record and stops
        // An io_context reports stopped only once it has run out of work, so any handler left
        // pending after the record is gone fails this check.
        EXPECT_TRUE(io.stopped()) << "the ticker kept the io_context busy";
    }
}

TEST_F(DashboardTest, PlayersSharingANameShareOneEntry) {
    // Players are keyed by name, so a second AddPlayer under the same name overwrites the entry
    // rather than adding one.
    dashboard->AddPlayer("unknown", "", "10.0.0.1:1");
    // The snapshot holds its own handles to the records, and they stay readable after the entry
    // changes or goes.
    auto first = dashboard->playerSnapshot();
    dashboard->AddPlayer("unknown", "uuid-2", "10.0.0.2:2");

    auto players = dashboard->playerSnapshot();
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0]->UUID, "uuid-2") << "the later record replaces the earlier one";
    EXPECT_EQ(players[0]->Addr, "10.0.0.2:2");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->Addr, "10.0.0.1:1") << "a reader keeps the record it picked up";

    // The first relay to end removes the entry although the other one still runs.
    dashboard->RemovePlayer("unknown");
    // Removal goes by name alone and does not count how many additions it undoes.
    EXPECT_TRUE(dashboard->playerSnapshot().empty());
    EXPECT_EQ(first[0]->Name, "unknown");
}

TEST_F(DashboardTest, RemovingAMissingPlayerChangesNothing) {
    dashboard->AddPlayer("Steve", "u", "a");
    // Unknown names leave the map as it is; "steve" differs from "Steve" only in case and still
    // misses.
    dashboard->RemovePlayer("Alex");
    dashboard->RemovePlayer("steve");  // names are case-sensitive keys
    ASSERT_EQ(dashboard->playerSnapshot().size(), 1u);
    EXPECT_EQ(dashboard->playerSnapshot()[0]->Name, "Steve");
}

// The name writer `t` adds in round `i`: seven names per writer, reused round after round.
std::string writerName(int t, int i) {
    // For example, writer 2 in round 9 adds "p2-2", the same name it adds in rounds 2 and 16.
    return fmt::format("p{}-{}", t, i % 7);
}

TEST_F(DashboardTest, ConcurrentWritersAndReaders) {
    constexpr int writers = 4;
    constexpr int rounds = 5000;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            auto document = status();
            // player_count and the players array must come from the same view of the map; a count
            // taken apart from the array could disagree while writers run.
            EXPECT_EQ(document["player_count"].get<std::size_t>(), document["players"].size());
        }
    });
    // Ticks race with the byte counters, and the totals must still come out exact.
    std::thread ticker([&] {
        while (!stop.load()) dashboard->tickRates();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            // BytesInCounter returns a callable that adds to the same incoming total as
            // AddBytesIn; each writer takes it once and calls it every round.
            auto countIn = dashboard->BytesInCounter();
            for (int i = 0; i < rounds; ++i) {
                countIn(3);
                dashboard->AddBytesOut(2);
                const std::string name = writerName(t, i);
                dashboard->AddPlayer(name, "uuid", "addr");
                // Every writer removes "shared" right after adding it, so whichever operation on
                // it comes last overall is a removal, and it never remains at the end.
                dashboard->AddPlayer("shared", std::to_string(t), "addr");
                if (i % 2) dashboard->RemovePlayer(name);
                dashboard->RemovePlayer("shared");
                dashboard->SetAssignedPort(static_cast<std::uint16_t>(i));
                dashboard->SetConnected(i % 2 == 0);
                dashboard->UpdateHeartbeat();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    stop = true;
    reader.join();
    ticker.join();

    // 4 writers times 5000 rounds times 3 bytes gives 60000 in; with 2 bytes a round, 40000 out.
    EXPECT_EQ(dashboard->bytesInNow(), std::int64_t{writers} * rounds * 3);
    EXPECT_EQ(dashboard->bytesOutNow(), std::int64_t{writers} * rounds * 2);
    // Each writer ends with its names of the last seven rounds: those of even rounds stay.
    std::size_t expected = 0;
    for (int t = 0; t < writers; ++t) {
        std::set<std::string> left;
        // Replays one writer's steps in order: even rounds add the round's name, odd rounds add it
        // and then remove it.
        for (int i = 0; i < rounds; ++i) {
            const std::string name = writerName(t, i);
            if (i % 2) {
                left.erase(name);
            } else {
                left.insert(name);
            }
        }
        // Rounds 4993 to 4999 use each of the seven names once, and only 4994, 4996 and 4998 are
        // even, so each writer leaves 3 names and expected ends at 12.
        expected += left.size();
    }
    EXPECT_EQ(dashboard->playerSnapshot().size(), expected);
}

TEST_F(DashboardTest, StatusDocumentBeforeAnything) {
    // The zone is pinned so the document is the same on every machine, although nothing here
    // carries a timestamp yet.
    ScopedTimezone zone("UTC0");
    // Compact, keys in their order, empty players array, an empty heartbeat, one line feed.
    EXPECT_EQ(dashboard->statusJson(),
              "{\"assigned_port\":0,\"server_addr\":\"relay.zorv.example:19132\","
              "\"local_addr\":\"127.0.0.1:25565\",\"player_count\":0,\"players\":[],"
              "\"bytes_in\":0,\"bytes_out\":0,\"interval_in\":0,\"interval_out\":0,"
              "\"last_heartbeat\":\"\",\"uptime_seconds\":0,\"connected\":false}\n");
    // playersJson is the players array alone, ending in a line feed like the status document.
    EXPECT_EQ(dashboard->playersJson(), "[]\n");
}

TEST_F(DashboardTest, StatusDocumentAfterTraffic) {
    // KST-9 is a POSIX TZ string for nine hours east of UTC, which shows as +09:00 in every
    // timestamp.
    ScopedTimezone zone("KST-9");
    dashboard->SetAssignedPort(40001);
    dashboard->SetConnected(true);
    dashboard->AddBytesIn(1500);
    dashboard->AddBytesOut(90000);
    // The tick fixes interval_in at 1500 and interval_out at 90000; the 5 bytes added after it
    // raise bytes_in to 1505 but leave both intervals as they are.
    dashboard->tickRates();
    dashboard->AddBytesIn(5);
    dashboard->UpdateHeartbeat();
    dashboard->AddPlayer("Steve", "069a79f4-44e9-4726-a5be-fca90e38aaf5", "1.2.3.4:5");
    dashboard->SetConnected(false);  // a disconnect keeps the port and the heartbeat

    // Matches a local time in whole seconds with the +09:00 offset, the form written for both
    // connected_at and last_heartbeat.
    const std::string time = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+09:00")";
    std::regex expected(
        R"(\{"assigned_port":40001,"server_addr":"relay.zorv.example:19132",)"
        R"("local_addr":"127.0.0.1:25565","player_count":1,"players":\[)"
        R"(\{"name":"Steve","uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5","connected_at":)" +
        time +
        R"(\}\],"bytes_in":1505,"bytes_out":90000,"interval_in":1500,)"
        R"("interval_out":90000,"last_heartbeat":)" +
        time + R"(,"uptime_seconds":0,"connected":false\}\n)");
    std::string document = dashboard->statusJson();
    EXPECT_TRUE(std::regex_match(document, expected)) << document;
    // The two are compared as parsed JSON, so both documents must carry the same players array.
    EXPECT_EQ(nlohmann::json::parse(dashboard->playersJson()), status()["players"]);
}

TEST_F(DashboardTest, StringsAreEscapedForEmbedding) {
    const struct {
        std::string name;
        std::string written;
    } cases[] = {
        {"<script>&x", R"(\u003cscript\u003e\u0026x)"},
        {"a\"b\\c", R"(a\"b\\c)"},
        {"line\nfeed\x01", R"(line\nfeed\u0001)"},
        {"sep\u2028par\u2029", R"(sep\u2028par\u2029)"},
        {"bad\xff\xfe utf8", "bad\xEF\xBF\xBD\xEF\xBF\xBD utf8"},
        {"한글", "한글"},
    };
    for (const auto& c : cases) {
        dashboard->AddPlayer(c.name, "", "");
        std::string players = dashboard->playersJson();
        EXPECT_NE(players.find("\"name\":\"" + c.written + "\""), std::string::npos) << players;
        auto parsed = nlohmann::json::parse(players);
        // A name with invalid bytes cannot come back equal after replacement, so only the other
        // cases are read back.
        if (c.name.find('\xff') == std::string::npos) {
            EXPECT_EQ(parsed[0]["name"], c.name) << "comes back unchanged out of a JSON reader";
        }
        // Removing this case's player leaves exactly one entry for the next case, which parsed[0]
        // relies on.
        dashboard->RemovePlayer(c.name);
    }
}

TEST_F(DashboardTest, UptimeIsTruncatedToWholeSeconds) {
    // Well under one second has passed since construction, and the value is cut down to whole
    // seconds, so it is 0.
    EXPECT_EQ(status()["uptime_seconds"], 0);
    EXPECT_LT(dashboard->uptime(), 1s);
}

}  // namespace
}  // namespace zorv::client
