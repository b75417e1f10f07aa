#pragma once
// The client's console during a soak: every line must be one the churn explains.

#include <string>
#include <vector>

namespace zorv::soak {

struct LogReview {
    std::vector<std::string> unexpected;  // lines no expected form matches
    size_t attempts = 0;                  // "[Client] 중앙 서버 연결 중" lines
    size_t joins = 0;
    size_t leaves = 0;
    // Another program held the dashboard's port: the client says so and goes on without it.
    bool dashboardBusy = false;
};

// Reads the client's standard error, one log line per line, time prefix first.
LogReview reviewClientLog(const std::string& err);

}  // namespace zorv::soak
