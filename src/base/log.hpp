#pragma once
// The program's one logger. Every line is "YYYY/MM/DD HH:MM:SS " in local time, then the
// message, written whole to standard error. Outside text (player names, peer messages) goes
// through escape() first so that it cannot forge lines or drive the terminal.

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::log {

// Writes one log line.
void write(std::string_view message);

template <typename... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
}

// Control characters (C0, DEL and C1) become visible escapes; all other bytes pass unchanged.
std::string escape(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " for a moment, in local time.
std::string timestamp(std::time_t moment);

// While a Capture lives, log lines go to it instead of standard error (for tests). Captures
// nest; the newest one receives the lines.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The messages so far, without their time prefix.
    std::vector<std::string> messages() const;
    // True when some message so far contains `part`.
    bool contains(std::string_view part) const;

  private:
    friend void write(std::string_view message);
    void add(std::string message);

    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    Capture* previous_;
};

}  // namespace zorv::log
