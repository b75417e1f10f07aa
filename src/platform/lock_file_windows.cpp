#include <windows.h>

#include <algorithm>
#include <cassert>
#include <climits>

#include "platform/lock_file.hpp"
#include "platform/windows_error.hpp"

namespace zorv::platform {
namespace {

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

void LockFile::close() noexcept {
    if (handle_ == closed) return;
    CloseHandle(as_handle(handle_));
    handle_ = closed;
}

std::error_code LockFile::create(const std::filesystem::path& path) {
    assert(handle_ == closed && "a LockFile holds one file at most");
    // Readers are welcome; without delete sharing nobody can remove the file while we hold it,
    // not even a copy that read it before we wrote our id. The handle is not inherited, so a
    // child process never keeps the lock alive.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_windows_error();
    path_ = path;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return {};
}

std::error_code LockFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), INT_MAX));
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
            return last_windows_error();
        }
        bytes.remove_prefix(written);
    }
    return {};
}

void LockFile::close_and_remove() {
    if (handle_ == closed) return;
    close();
    DeleteFileW(path_.c_str());
}

std::error_code read_file(const std::filesystem::path& path, std::string& content) {
    // Shares everything, so that reading never stands in the way of the owner or of a removal.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_windows_error();
    content.clear();
    char buffer[4096];
    std::error_code error;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            error = last_windows_error();
            break;
        }
        if (got == 0) break;
        content.append(buffer, got);
    }
    CloseHandle(file);
    return error;
}

std::error_code remove_unheld_file(const std::filesystem::path& path) {
    // An owner holds its file without delete sharing, so the system itself refuses.
    if (!DeleteFileW(path.c_str())) return last_windows_error();
    return {};
}

}  // namespace zorv::platform
