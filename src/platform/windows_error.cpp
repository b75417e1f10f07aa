/*
 * Gives Windows error numbers a category of their own. message() returns the system's text trimmed
 * of trailing breaks and spaces, and default_error_condition() maps common numbers to portable
 * std::errc conditions for callers to compare against. to_utf8 and to_utf16 each convert in two
 * calls: the first asks for the size, the second fills a string of exactly that size.
 */
#include "platform/windows_error.hpp"

#include <climits>

namespace zorv::platform {
namespace {

class WindowsCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }

    std::string message(int code) const override {
        // FormatMessageW allocates the buffer itself and stores its address here, hence the
        // pointer-to-pointer cast; LocalFree releases it.
        wchar_t* text = nullptr;
        DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(code), 0,
                                      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        // With no system text, the number is shown as an unsigned DWORD, so high values do not
        // print as negative.
        if (length == 0) return "Windows error " + std::to_string(static_cast<DWORD>(code));
        std::wstring_view message(text, length);
        // The system's texts end with a line break, which has no place inside a log line.
        while (!message.empty() &&
               (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
            message.remove_suffix(1);
        }
        // The buffer is freed only after conversion, because message still views it.
        std::string utf8 = to_utf8(message);
        LocalFree(text);
        return utf8;
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<DWORD>(code)) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_DRIVE:
                return std::errc::no_such_file_or_directory;
            case ERROR_ACCESS_DENIED:
                return std::errc::permission_denied;
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                return std::errc::file_exists;
            // Another process holds the file open without sharing what we asked for.
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
                return std::errc::device_or_resource_busy;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
                return std::errc::no_space_on_device;
            case ERROR_INVALID_HANDLE:
                return std::errc::bad_file_descriptor;
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
                return std::errc::not_enough_memory;
            case ERROR_INVALID_PARAMETER:
            case ERROR_INVALID_NAME:
                return std::errc::invalid_argument;
            case ERROR_FILENAME_EXCED_RANGE:
                return std::errc::filename_too_long;
            default:
                // An unmapped number stays in this category, so it equals only the same Windows
                // error.
                return {code, *this};
        }
    }
};

}  // namespace

const std::error_category& windows_category() noexcept {
    // A single static object, since error codes compare categories by identity.
    static const WindowsCategory category;
    return category;
}

std::error_code last_windows_error() {
    return {static_cast<int>(GetLastError()), windows_category()};
}

std::string to_utf8(std::wstring_view text) {
    // Empty input gives an empty result without calling the system. So does input longer than
    // INT_MAX, which cannot be passed as the int length.
    if (text.empty() || text.size() > INT_MAX) return {};
    auto length = static_cast<int>(text.size());
    // The first call, with no buffer, returns the bytes needed: two Hangul letters need 6. The
    // explicit length leaves out any terminating null.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::wstring to_utf16(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    auto length = static_cast<int>(text.size());
    // The same two steps in the other direction.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring utf16(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, utf16.data(), size);
    return utf16;
}

}  // namespace zorv::platform
