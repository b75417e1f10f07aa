#pragma once
// The file side of the single-instance lock: a file created exclusively and held open by the
// process that owns it, read and removed by the others.
//
// While the owner holds its file, other processes may read it but must not be able to remove it.
// Windows gives that by opening without delete sharing. POSIX lets anyone with write access to
// the directory unlink an open file, so there the owner also holds an advisory lock on it, and
// remove_unheld_file() refuses a file whose lock is taken.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorv::platform {

class LockFile {
  public:
    // Holds nothing.
    LockFile() = default;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    // Closes the file without removing it (the owner ended without releasing).
    ~LockFile();

    // Creates `path` exclusively, write-only, readable by everyone and writable by its owner, and
    // holds it. Fails when the file exists or cannot be created. Must hold nothing yet.
    [[nodiscard]] std::error_code create(const std::filesystem::path& path);
    // Writes all of `bytes` with one request.
    [[nodiscard]] std::error_code write(std::string_view bytes);
    // Closes the file and removes it; failures are ignored. Nothing happens when nothing is held.
    void close_and_remove();

  private:
    static constexpr std::intptr_t closed = -1;
    void close() noexcept;

    std::filesystem::path path_;
    std::intptr_t handle_ = closed;  // file descriptor or HANDLE
};

// Reads the whole file.
[[nodiscard]] std::error_code read_file(const std::filesystem::path& path, std::string& content);

// Removes the file at `path`, unless a process holds it as its LockFile: then it fails and the
// file stays.
[[nodiscard]] std::error_code remove_unheld_file(const std::filesystem::path& path);

}  // namespace zorv::platform
