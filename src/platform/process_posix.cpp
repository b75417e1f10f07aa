#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <string>

#include "platform/process.hpp"

namespace zorv::platform {
namespace {

// A child that has exited but has not been reaped still answers kill(); it has ended all the
// same. Without /proc there is nothing to tell, and the process counts as running.
bool has_exited(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name in parentheses may itself hold ") ", so the state follows the last ')'.
    auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
    char state = line[name_end + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

bool process_alive(std::uint32_t pid) {
    // kill() takes 0 and negative ids as process groups (-1: every process we may signal), so
    // such ids must never reach it; none of them names a single process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    auto id = static_cast<pid_t>(pid);
    // EPERM: the process exists but belongs to someone else.
    if (::kill(id, 0) != 0 && errno != EPERM) return false;
    return !has_exited(id);
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

}  // namespace zorv::platform
