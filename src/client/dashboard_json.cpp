// The dashboard's JSON documents. Key order is part of the format, so the documents are built
// with ordered_json. The text is made safe to embed in a page: "<", ">" and "&" and the two
// Unicode line separators are written as escapes, and bytes that are not UTF-8 become U+FFFD.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/dashboard.hpp"
#include "client/dashboard_time.hpp"

namespace zorv::client {
namespace {

using Json = nlohmann::ordered_json;

Json playerArray(const std::vector<std::shared_ptr<const PlayerInfo>>& records) {
    Json list = Json::array();  // an empty list stays [] and never becomes null
    for (const auto& record : records) {
        list.push_back(Json{{"name", record->Name},
                            {"uuid", record->UUID},
                            {"connected_at", formatLocalRfc3339(record->ConnectedAt)}});
    }
    return list;
}

// After dump() these characters can only stand inside strings, so escaping them here keeps the
// document equal in meaning.
std::string encode(const Json& document) {
    std::string raw = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size() + 1);
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\n');
    return out;
}

}  // namespace

std::string ClientDashboard::statusJson() const {
    auto records = playerSnapshot();
    auto count = static_cast<std::int32_t>(records.size());
    Json list = playerArray(records);

    std::int64_t heartbeat = lastHeartbeat.load();
    std::string lastHBStr;
    if (heartbeat > 0) {
        lastHBStr = formatLocalRfc3339(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(heartbeat))));
    }

    // The counters are read one by one after the traversal; the document is no snapshot.
    std::int64_t in = bytesIn.load();
    std::int64_t out = bytesOut.load();
    std::int64_t intervalIn = rateIn.load();
    std::int64_t intervalOut = rateOut.load();
    std::int64_t uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(uptime()).count();
    bool isUp = connected.load();
    std::uint16_t port = assignedPort.load();

    return encode(Json{{"assigned_port", port},
                       {"server_addr", serverAddr},
                       {"local_addr", localAddr},
                       {"player_count", count},
                       {"players", std::move(list)},
                       {"bytes_in", in},
                       {"bytes_out", out},
                       {"interval_in", intervalIn},
                       {"interval_out", intervalOut},
                       {"last_heartbeat", lastHBStr},
                       {"uptime_seconds", uptimeSeconds},
                       {"connected", isUp}});
}

std::string ClientDashboard::playersJson() const {
    return encode(playerArray(playerSnapshot()));
}

}  // namespace zorv::client
