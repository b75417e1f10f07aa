#include "client/lock.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "platform/process.hpp"

namespace zorv::client {
namespace {

constexpr std::string_view lockFileName = ".zorv-client.lock";

// A system failure on `path`, told the way file errors usually are: "op path: cause". The path
// goes in as UTF-8, the encoding of every text the program shows.
Error fileError(std::error_code code, std::string_view operation,
                const std::filesystem::path& path) {
    std::u8string name = path.u8string();
    return Error(code).wrap(
        fmt::format("{} {}", operation,
                    std::string_view(reinterpret_cast<const char*>(name.data()), name.size())));
}

}  // namespace

std::filesystem::path lockFilePath() {
    std::optional<std::filesystem::path> executable = platform::executable_path();
    if (!executable) return lockFileName;
    return executable->parent_path() / lockFileName;
}

Result<platform::LockFile> acquireLock() {
    return acquireLock(lockFilePath());
}

Result<platform::LockFile> acquireLock(const std::filesystem::path& path) {
    // Every new round follows the removal of a file that was stale or unreadable as an id, so
    // the loop ends unless others keep leaving such files behind.
    for (;;) {
        platform::LockFile lock;
        std::error_code notCreated = lock.create(path);
        if (!notCreated) {
            std::string pid = std::to_string(platform::current_process_id());
            if (std::error_code failed = lock.write(pid)) {
                lock.close_and_remove();
                return fileError(failed, "write", path).wrap("lock 파일 쓰기 실패");
            }
            return lock;
        }

        // Whatever made the creation fail, the file's content decides.
        std::string content;
        if (std::error_code failed = platform::read_file(path, content)) {
            return fileError(failed, "read", path).wrap("잠금 파일 읽기 실패");
        }
        std::optional<std::int64_t> pid = parseLockPid(content);
        if (pid && isProcessAlive(*pid)) {
            return make_error(fmt::format("이미 실행 중인 ZORV Client가 있습니다 (PID: {})", *pid));
        }
        if (std::error_code failed = platform::remove_unheld_file(path)) {
            return fileError(failed, "remove", path).wrap("이전 잠금 파일 제거 실패");
        }
    }
}

void releaseLock(platform::LockFile lock) {
    lock.close_and_remove();
}

bool isProcessAlive(std::int64_t pid) {
    return platform::process_alive(static_cast<std::uint32_t>(static_cast<std::uint64_t>(pid)));
}

std::optional<std::int64_t> parseLockPid(std::string_view content) {
    // A line break ends the search: the id must stand on the first line.
    size_t start = content.find_first_not_of(" \t\v\f\r");
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = content.substr(start);
    // from_chars takes a minus but no plus.
    if (rest.front() == '+') {
        rest.remove_prefix(1);
        if (rest.empty() || rest.front() == '-') return std::nullopt;
    }
    std::int64_t pid = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), pid).ec != std::errc()) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace zorv::client
