#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "platform/lock_file.hpp"

namespace zorv::platform {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// The error a copy gets when another copy holds the file it wants to remove.
std::error_code held_elsewhere() {
    return std::make_error_code(std::errc::device_or_resource_busy);
}

// Takes the advisory lock without waiting. True when another open of the file holds it; a file
// system without such locks leaves the guard out rather than refusing every start.
bool lock_taken_elsewhere(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno == EWOULDBLOCK;
    }
    return false;
}

// Whether `path` still names the open file `fd`: someone who held the advisory lock before us
// may have removed it and put another file in its place.
std::error_code still_named(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return last_error();
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return held_elsewhere();
    return {};
}

}  // namespace

void LockFile::close() noexcept {
    if (handle_ == closed) return;
    ::close(static_cast<int>(handle_));
    handle_ = closed;
}

std::error_code LockFile::create(const std::filesystem::path& path) {
    assert(handle_ == closed && "a LockFile holds one file at most");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    // Between the creation and the advisory lock, a copy that found the file empty may have
    // removed it (and perhaps created its own). Then the name is no longer ours: the race is
    // lost, exactly as if the file had existed already.
    if (lock_taken_elsewhere(fd) || still_named(fd, path)) {
        ::close(fd);
        return std::make_error_code(std::errc::file_exists);
    }
    path_ = path;
    handle_ = fd;
    return {};
}

std::error_code LockFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void LockFile::close_and_remove() {
    if (handle_ == closed) return;
    // Removed while the advisory lock is still held, so that no other copy can have put its own
    // file under the name in the meantime.
    if (!still_named(static_cast<int>(handle_), path_)) ::unlink(path_.c_str());
    close();
}

std::error_code read_file(const std::filesystem::path& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    content.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code error = last_error();
            ::close(fd);
            return error;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

std::error_code remove_unheld_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code error;
    if (lock_taken_elsewhere(fd)) {
        error = held_elsewhere();
    } else if (error = still_named(fd, path); !error && ::unlink(path.c_str()) != 0) {
        error = last_error();
    }
    ::close(fd);
    return error;
}

}  // namespace zorv::platform
