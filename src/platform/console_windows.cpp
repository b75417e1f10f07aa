#include <windows.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/console.hpp"
#include "platform/windows_error.hpp"

namespace zorv::platform {
namespace {

// A console gets the text as UTF-16, so Korean shows whatever code page the console was left
// in. Anything else (a pipe, a file) gets the UTF-8 bytes unchanged, line feeds and all.
void write_all(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        std::wstring wide = to_utf16(text);
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            DWORD written = 0;
            auto chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), INT_MAX));
            if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) {
                return;
            }
            rest.remove_prefix(written);
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        auto chunk = static_cast<DWORD>(std::min<size_t>(text.size(), INT_MAX));
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

}  // namespace

void write_stderr(std::string_view text) {
    write_all(STD_ERROR_HANDLE, text);
}
void write_stdout(std::string_view text) {
    write_all(STD_OUTPUT_HANDLE, text);
}

std::tm local_time(std::time_t moment) {
    std::tm tm{};
    localtime_s(&tm, &moment);
    return tm;
}

}  // namespace zorv::platform
