// What the lock file does the same way everywhere; the system calls live beside it in
// lock_file_posix.cpp and lock_file_windows.cpp.

#include "platform/lock_file.hpp"

#include <utility>

namespace zorv::platform {

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, closed)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, closed);
    }
    return *this;
}

LockFile::~LockFile() {
    close();
}

}  // namespace zorv::platform
