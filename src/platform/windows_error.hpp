#pragma once
// Windows error numbers as std::error_code values. GCC 12's system category reads every number
// as an errno value, which turns ERROR_PATH_NOT_FOUND (3) into "No such process", so Windows
// errors get a category of their own: the system's own text, and the portable condition that
// callers compare against (std::errc::no_such_file_or_directory and the like).

#include <windows.h>

#include <string>
#include <system_error>

namespace zorv::platform {

const std::error_category& windows_category() noexcept;

// GetLastError() as an error code.
std::error_code last_windows_error();

// UTF-16 text from the system as UTF-8 and back; malformed input becomes U+FFFD.
std::string to_utf8(std::wstring_view text);
std::wstring to_utf16(std::string_view text);

}  // namespace zorv::platform
