#pragma once
// The running program and other processes, the same on every operating system.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zorv::platform {

// The id of this process.
std::uint32_t current_process_id();

// True when a process with this id exists and has not ended. Every failure to look the process
// up counts as not running.
bool process_alive(std::uint32_t pid);

// The full path of the running executable as the system reports it; nothing when it cannot tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace zorv::platform
