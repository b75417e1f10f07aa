/*
 * Writes console text on POSIX, looping until every byte is out, and takes local time with the
 * reentrant localtime_r.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace zorv::platform {
namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal that interrupts the write retries it; any other error drops the rest of the
            // text without a report.
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void write_stderr(std::string_view text) {
    write_all(STDERR_FILENO, text);
}
void write_stdout(std::string_view text) {
    write_all(STDOUT_FILENO, text);
}

std::tm local_time(std::time_t moment) {
    std::tm tm{};
    localtime_r(&moment, &tm);
    return tm;
}

}  // namespace zorv::platform
