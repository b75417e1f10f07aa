#pragma once
// The session core's pending deadlines, earliest first. The core never reads a clock: callers
// pass the current time in and ask for the next deadline to arm their one timer.

#include <cstdint>
#include <map>

#include "multiplexer/settings.hpp"

namespace zorv::mux::detail {

class Deadlines {
  public:
    enum class Kind : uint8_t {
        keepalive,      // target: none
        ping_answer,    // value: the ping's value
        handover,       // target: the OutFrame of an answer that waits for room in the queue
        open_watch,     // target: the StreamData that waits for its ACK
        close_timer,    // target: the StreamData that waits for the peer's FIN
        read_deadline,  // target: the StreamData whose reader waits
    };
    struct Entry {
        Kind kind;
        void* target;
        uint32_t value;
    };

  private:
    using Map = std::multimap<TimePoint, Entry>;

  public:
    // One armed deadline, or none.
    class Handle {
      public:
        bool armed() const { return armed_; }

      private:
        friend class Deadlines;
        Map::iterator it_;
        bool armed_ = false;
    };

    void arm(Handle& handle, TimePoint when, Entry entry) {
        cancel(handle);
        handle.it_ = map_.emplace(when, entry);
        handle.armed_ = true;
    }
    void cancel(Handle& handle) {
        if (!handle.armed_) return;
        map_.erase(handle.it_);
        handle.armed_ = false;
    }
    // Takes the earliest deadline that is due at `now`; its handle must be disarmed by the
    // caller's owner of it (see disarm).
    bool pop_due(TimePoint now, Entry& out) {
        if (map_.empty() || map_.begin()->first > now) return false;
        out = map_.begin()->second;
        map_.erase(map_.begin());
        return true;
    }
    // Marks a handle whose entry pop_due already took.
    static void disarm(Handle& handle) { handle.armed_ = false; }

    TimePoint next() const { return map_.empty() ? TimePoint::max() : map_.begin()->first; }

  private:
    Map map_;
};

}  // namespace zorv::mux::detail
