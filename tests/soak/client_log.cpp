/*
 * Checks the client's standard error line by line against the forms the churn should produce. Each
 * line must begin with a "YYYY/MM/DD hh:mm:ss " stamp, and a line without one is unexpected as a
 * whole. The message after the stamp is classed as a connection attempt, a join, a leave or the
 * busy-dashboard notice, and the first three are counted. Any other message must match one of the
 * fixed success-block and shutdown forms, or it is recorded as unexpected.
 */
#include "soak/client_log.hpp"

#include <regex>
#include <sstream>

namespace zorv::soak {

LogReview reviewClientLog(const std::string& err) {
    // The patterns are static, so each is compiled once and reused by every call.
    static const std::regex timed(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    static const std::regex attempt(R"(^\[Client\] 중앙 서버 연결 중: 127\.0\.0\.1:\d+$)");
    // Join and leave accept any soak number and any last UUID byte, mirroring playerName and
    // playerUUID.
    static const std::regex join(
        R"(^\[Player\] 접속: soak\d+ \(5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a[0-9a-f]{2}\)$)");
    static const std::regex dashboardBusy(
        R"(^\[Client\] 대시보드 시작 실패 \(계속 진행\): listen tcp 127\.0\.0\.1:18080: bind: Address already in use$)");
    static const std::regex leave(
        R"(^\[Player\] 퇴장: soak\d+ \(5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a[0-9a-f]{2}\)$)");
    // The success block once, then the stop at the end.
    static const std::vector<std::regex> others = {
        std::regex("^(═){47}$"),
        std::regex("^  서버 개방 성공!$"),
        std::regex(R"(^  외부 접속 주소: <서버IP>:\d+$)"),
        std::regex(R"(^  로컬 MC 서버: 127\.0\.0\.1:\d+$)"),
        std::regex(R"(^  대시보드: http://127\.0\.0\.1:18080/dashboard$)"),
        std::regex(R"(^\[Client\] 종료 시그널 수신$)"),
        std::regex(R"(^\[Client\] 연결 종료: data stream accept: .*$)"),
        std::regex(R"(^\[Client\] 5초 후 재연결 시도\.\.\.$)"),
    };
    LogReview review;
    std::istringstream lines(err);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, match, timed)) {
            review.unexpected.push_back(line);
            continue;
        }
        // The captured message is copied out so the later matches do not depend on match, which
        // points into line.
        const std::string message = match[1];
        if (std::regex_match(message, attempt)) {
            ++review.attempts;
        } else if (std::regex_match(message, join)) {
            ++review.joins;
        } else if (std::regex_match(message, leave)) {
            ++review.leaves;
        } else if (std::regex_match(message, dashboardBusy)) {
            review.dashboardBusy = true;
        } else if (std::none_of(others.begin(), others.end(), [&](const std::regex& r) {
                       return std::regex_match(message, r);
                   })) {
            review.unexpected.push_back(line);
        }
    }
    return review;
}

}  // namespace zorv::soak
