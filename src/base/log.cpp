/*
 * Implements the logger. Every line passes through one mutex-guarded sink, which either prefixes a
 * local timestamp and writes to standard error, or hands the bare message to the active Capture.
 * Captures form a stack linked through previous_: the constructor pushes one and the destructor
 * pops it.
 */
#include "base/log.hpp"

#include <ctime>

#include "platform/console.hpp"

namespace zorv::log {
namespace {

std::mutex sink_mutex;
// Top of the capture stack; null means lines go to standard error.
Capture* active_capture = nullptr;  // guarded by sink_mutex

}  // namespace

std::string timestamp(std::time_t moment) {
    std::tm tm = platform::local_time(moment);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void write(std::string_view message) {
    // Holding the lock across the whole write keeps lines from different threads apart and keeps
    // the capture from ending in the middle of an add.
    std::lock_guard lock(sink_mutex);
    if (active_capture) {
        active_capture->add(std::string(message));
        return;
    }
    std::string line = timestamp(std::time(nullptr));
    line.append(message).push_back('\n');
    platform::write_stderr(line);
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // C1 controls arrive in UTF-8 as C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{:04x}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Remaining C0 controls and DEL become two hex digits, so byte 0x01 becomes \x01.
                // Bytes of 0x80 and above, other than the C1 pairs, pass unchanged.
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

Capture::Capture() {
    std::lock_guard lock(sink_mutex);
    previous_ = active_capture;
    active_capture = this;
}

Capture::~Capture() {
    std::lock_guard lock(sink_mutex);
    // Restores the capture that was active at construction, so captures must end in reverse order
    // of creation.
    active_capture = previous_;
}

void Capture::add(std::string message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

std::vector<std::string> Capture::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

bool Capture::contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages_) {
        if (m.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace zorv::log
