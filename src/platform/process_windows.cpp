#include <windows.h>

#include "platform/process.hpp"

namespace zorv::platform {
namespace {

// Enough to wait on the process and nothing more, so that processes of other users, which we
// may not inspect further, still answer.
constexpr DWORD liveness_access = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
static_assert(liveness_access == 0x101000);

}  // namespace

std::uint32_t current_process_id() {
    return GetCurrentProcessId();
}

bool process_alive(std::uint32_t pid) {
    HANDLE process = OpenProcess(liveness_access, FALSE, pid);
    if (process == nullptr) return false;
    DWORD state = WaitForSingleObject(process, 0);
    CloseHandle(process);
    return state == WAIT_TIMEOUT;
}

std::optional<std::filesystem::path> executable_path() {
    // Paths may exceed MAX_PATH; the call cuts the name short and says so when the room is too
    // small, so the room grows up to the longest path Windows has.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        auto room = static_cast<DWORD>(path.size());
        DWORD length = GetModuleFileNameW(nullptr, path.data(), room);
        if (length == 0) return std::nullopt;
        if (length < room) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        if (path.size() >= 32768) return std::nullopt;
        path.resize(path.size() * 2);
    }
}

}  // namespace zorv::platform
