#pragma once
// Only one copy of the client runs from one installation at a time. The running copy holds a
// lock file beside its executable with its process id inside; a copy that finds the file of a
// running process refuses to start, and a file left behind by a copy that has ended is cleared.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/lock_file.hpp"

namespace zorv::client {

// ".zorv-client.lock" in the executable's directory; in the working directory when the
// executable's path is unknown.
std::filesystem::path lockFilePath();

// Takes the lock at lockFilePath() (or at `path`). The file stays held until releaseLock().
Result<platform::LockFile> acquireLock();
Result<platform::LockFile> acquireLock(const std::filesystem::path& path);

// Closes and deletes the lock file; failures are ignored. Nothing happens when `lock` holds
// nothing.
void releaseLock(platform::LockFile lock);

// True when a process with the low 32 bits of `pid` as its id exists and has not ended.
bool isProcessAlive(std::int64_t pid);

// The process id a lock file names: leading blanks, an optional sign, decimal digits within the
// signed 64-bit range; whatever follows is ignored. Nothing when the content does not parse.
std::optional<std::int64_t> parseLockPid(std::string_view content);

}  // namespace zorv::client
