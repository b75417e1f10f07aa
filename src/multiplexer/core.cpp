// The session core's stream operations, timers, keep-alive and end of the session.

#include "multiplexer/core.hpp"

#include "base/io.hpp"
#include "base/log.hpp"
#include "multiplexer/errors.hpp"

namespace zorv::mux::detail {
namespace {
// Identifiers from here on are never assigned.
constexpr uint32_t first_exhausted_id = 4294967294u;
}  // namespace

// Clients take odd identifiers starting at 1 and servers take even ones starting at 2. open_stream
// steps by 2, so the two sides never pick the same parity.
SessionCore::SessionCore(Role role, Settings settings, std::string remote_address, TimePoint now)
    : settings_(settings),
      remote_address_(std::move(remote_address)),
      next_id_(role == Role::client ? 1 : 2) {
    // With keep-alive on, the first ping is due one interval after the session is created.
    if (settings_.enable_keepalive) {
        keepalive_ = KeepAlive::pausing;
        deadlines_.arm(keepalive_timer_, now + settings_.keepalive_interval,
                       {Deadlines::Kind::keepalive, nullptr, 0});
    }
}

SessionCore::~SessionCore() = default;

// --- opening and accepting ---

Error SessionCore::open_refused() const {
    // Shutdown is reported before the peer's Go Away when both hold.
    if (shutdown_) return MuxErrc::session_shutdown;
    if (remote_go_away_) return MuxErrc::remote_go_away;
    return Error();
}

// Counts opens still unacknowledged against accept_backlog. When all slots are taken, the waiter
// is queued and woken by release_open_slot so it can ask again.
bool SessionCore::take_open_slot(Wakeable* waiter) {
    if (open_slots_taken_ < static_cast<size_t>(settings_.accept_backlog)) {
        ++open_slots_taken_;
        return true;
    }
    open_waiters_.push_back(waiter);
    return false;
}

void SessionCore::release_open_slot() {
    --open_slots_taken_;
    // Every waiter is woken although only one slot freed; any that finds no slot is queued again
    // by take_open_slot.
    wake_all(open_waiters_);
}

// Expects a slot already taken. If identifiers run out, the slot is given back here; on success it
// stays charged to the stream while awaiting_ack is set, and remove() frees it.
Result<std::shared_ptr<StreamData>> SessionCore::open_stream(TimePoint now, WriteOp& op) {
    // A peer that opened an identifier of our parity keeps it: two streams must never share
    // one, so ours takes the next free one.
    while (next_id_ < first_exhausted_id && streams_.contains(next_id_)) next_id_ += 2;
    // The check comes after skipping, so when the remaining identifiers of this parity are all in
    // use, the open fails instead of wrapping.
    if (next_id_ >= first_exhausted_id) {
        release_open_slot();
        return MuxErrc::streams_exhausted;
    }
    auto s = std::make_shared<StreamData>(next_id_, StreamState::init);
    next_id_ += 2;
    s->in_table = true;
    s->awaiting_ack = true;
    streams_.emplace(s->id, s);
    // A zero or negative open timeout lets a stream wait for its acknowledgement with no limit.
    if (settings_.stream_open_timeout > Duration::zero()) {
        deadlines_.arm(s->open_watch, now + settings_.stream_open_timeout,
                       {Deadlines::Kind::open_watch, s.get(), 0});
    }
    // The first window update carries the SYN, because take_pending_flags moves init to syn_sent.
    grant(*s, now, op);
    return s;
}

// Returns a slot taken for an open that did not go through. With no slot counted, it logs instead
// of letting the unsigned count wrap.
void SessionCore::open_failed() {
    if (open_slots_taken_ > 0) {
        release_open_slot();
    } else {
        log::print("[ERR] yamux: aborted stream open without inflight syn semaphore");
    }
}

// Returns null both after shutdown and when nothing is queued; in the second case the waiter is
// registered to be woken later.
std::shared_ptr<StreamData> SessionCore::take_accepted(Wakeable* waiter) {
    if (shutdown_) return nullptr;
    if (accept_queue_.empty()) {
        accept_waiters_.push_back(waiter);
        return nullptr;
    }
    StreamPtr s = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return s;
}

// --- streams ---

uint16_t SessionCore::take_pending_flags(StreamData& s) {
    // Puts the handshake on the first frame sent. A stream opened here sends SYN once, a stream
    // the peer opened sends ACK once, and later frames carry no flag.
    switch (s.state) {
        case StreamState::init:
            s.state = StreamState::syn_sent;
            return flag::syn;
        case StreamState::syn_received:
            s.state = StreamState::established;
            return flag::ack;
        default:
            return 0;
    }
}

// Tops the receive window back up to max_stream_window, counting bytes buffered and bytes still
// arriving. For example, with max 256 KiB, 200 KiB held and a window of 0, the increment is 56
// KiB. That is below half, so nothing is sent unless a SYN or ACK is pending.
bool SessionCore::grant(StreamData& s, TimePoint now, WriteOp& op) {
    auto buffered = static_cast<uint32_t>(s.buffer.size()) + s.incoming;
    uint32_t increment = settings_.max_stream_window - buffered - s.recv_window;
    uint16_t flags = take_pending_flags(s);
    // Small updates are held back to save frames; a pending flag forces the frame even when the
    // increment is 0.
    if (flags == 0 && increment < settings_.max_stream_window / 2) return false;
    s.recv_window += increment;
    submit(FrameHeader::make(FrameType::window_update, flags, s.id, increment), {}, now, op);
    return true;
}

// Returns buffered data first. It reports EOF only once the stream has ended and no announced
// payload is still due, then checks the deadline. Otherwise it registers the waiter, arms the read
// timer and reports that the caller must wait.
SessionCore::ReadResult SessionCore::read(StreamData& s, std::span<uint8_t> out, TimePoint now,
                                          Wakeable* waiter) {
    // Each call starts afresh: the earlier registration and timer are dropped before the state is
    // checked again.
    deadlines_.cancel(s.read_timer);
    s.reader = nullptr;
    if (s.state == StreamState::reset) return {0, MuxErrc::connection_reset};
    if (!s.buffer.empty()) return {s.buffer.read(out), Error()};
    // A payload already announced is still to come, even after a FIN that came with it.
    bool ended = s.state == StreamState::remote_close || s.state == StreamState::closed;
    if (ended && s.incoming == 0) return {0, Errc::eof};
    // A default TimePoint means no deadline.
    if (s.read_deadline != TimePoint{} && now >= s.read_deadline) return {0, Errc::timeout};
    s.reader = waiter;
    if (s.read_deadline != TimePoint{}) {
        deadlines_.arm(s.read_timer, s.read_deadline, {Deadlines::Kind::read_deadline, &s, 0});
    }
    return {0, Error(), true};
}

void SessionCore::set_read_deadline(StreamData& s, TimePoint deadline) {
    s.read_deadline = deadline;
    deadlines_.cancel(s.read_timer);
    // The waiting read asks again and waits for the new deadline.
    if (s.reader) s.reader->wake();
}

// Sends at most the current send window in one frame and reports how much went out. The window
// shrinks only through data_written, and with a window of 0 the writer is registered to wait.
SessionCore::WriteStep SessionCore::write_data(StreamData& s, std::span<const uint8_t> data,
                                               TimePoint now, WriteOp& op, Wakeable* waiter) {
    s.writer = nullptr;
    switch (s.state) {
        case StreamState::local_close:
        case StreamState::closed:
            return {MuxErrc::stream_closed};
        case StreamState::reset:
            return {MuxErrc::connection_reset};
        default:
            break;
    }
    // An empty write succeeds without a frame, even before a pending handshake flag has gone out.
    if (data.empty()) return {};
    if (s.send_window == 0) {
        s.writer = waiter;
        return {Error(), true};
    }
    // For example, with a window of 1000 and 4096 bytes to write, one 1000-byte frame goes out and
    // 1000 is reported, leaving the rest to the caller.
    size_t n = std::min<size_t>(s.send_window, data.size());
    uint16_t flags = take_pending_flags(s);
    submit(FrameHeader::make(FrameType::data, flags, s.id, static_cast<uint32_t>(n)), data.first(n),
           now, op);
    return {Error(), false, n};
}

void SessionCore::data_written(StreamData& s, size_t n) {
    s.send_window -= static_cast<uint32_t>(n);
}

// Half-closes the local side with a FIN on a window update. In any state not listed it returns
// false and sends nothing.
bool SessionCore::close_stream(StreamData& s, TimePoint now, WriteOp& op) {
    switch (s.state) {
        case StreamState::syn_sent:
        case StreamState::syn_received:
        case StreamState::established:
            s.state = StreamState::local_close;
            // Only a stream still in the table gets the close timer, which resets the stream if
            // the peer's FIN never comes.
            if (settings_.stream_close_timeout > Duration::zero() && s.in_table) {
                deadlines_.arm(s.close_timer, now + settings_.stream_close_timeout,
                               {Deadlines::Kind::close_timer, &s, 0});
            }
            break;
        case StreamState::remote_close:
            s.state = StreamState::closed;
            break;
        default:
            return false;
    }
    deadlines_.cancel(s.open_watch);
    uint16_t flags = take_pending_flags(s) | flag::fin;
    submit(FrameHeader::make(FrameType::window_update, flags, s.id, 0), {}, now, op);
    // Wakes a blocked reader or writer so it rechecks the new state.
    wake_stream(s);
    return true;
}

// Only a fully closed stream leaves the table; a half-closed one waits for the peer's FIN or the
// close timer.
void SessionCore::close_done(StreamData& s) {
    if (s.state == StreamState::closed) remove(s);
}

void SessionCore::remove(StreamData& s) {
    if (!s.in_table) return;
    s.in_table = false;
    deadlines_.cancel(s.close_timer);
    deadlines_.cancel(s.open_watch);
    // A stream still awaiting its acknowledgement gives back the open slot it holds.
    if (s.awaiting_ack) {
        s.awaiting_ack = false;
        if (open_slots_taken_ > 0) {
            release_open_slot();
        } else {
            log::print("[ERR] yamux: SYN tracking out of sync");
        }
    }
    streams_.erase(s.id);  // last: it may hold the last reference
}

void SessionCore::wake_stream(StreamData& s) {
    if (s.reader) s.reader->wake();
    if (s.writer) s.writer->wake();
}

// The list is swapped out first, so a woken waiter that queues itself again lands in a fresh list
// rather than the one being walked.
void SessionCore::wake_all(std::vector<Wakeable*>& waiters) {
    std::vector<Wakeable*> woken;
    woken.swap(waiters);
    for (Wakeable* w : woken) w->wake();
}

const StreamData* SessionCore::find(uint32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

// --- pings and keep-alive ---

uint32_t SessionCore::start_ping(PingWait& ping, TimePoint now, WriteOp& op) {
    // Values count up and wrap as unsigned; each one matches its answer in outstanding_pings_.
    uint32_t value = ping_counter_++;
    ping.done = false;
    ping.result = Error();
    ping.sent = now;
    submit(FrameHeader::make(FrameType::ping, flag::syn, 0, value), {}, now, op);
    if (op.done) {  // refused at once: the session has ended
        ping.done = true;
        ping.result = op.result;
    } else {
        outstanding_pings_[value] = &ping;
    }
    return value;
}

// The answer timer starts only once the ping is written, with the write timeout as the wait. A
// ping already answered or cancelled is skipped.
void SessionCore::ping_written(uint32_t value, PingWait& ping, TimePoint now) {
    if (ping.done || !outstanding_pings_.contains(value)) return;
    deadlines_.arm(ping.timer, now + settings_.connection_write_timeout,
                   {Deadlines::Kind::ping_answer, &ping, value});
}

void SessionCore::cancel_ping(uint32_t value) {
    auto it = outstanding_pings_.find(value);
    if (it == outstanding_pings_.end()) return;
    deadlines_.cancel(it->second->timer);
    outstanding_pings_.erase(it);
}

// Answers with no matching value are ignored. The keep-alive ping schedules the next one; any
// other ping wakes its waiter with done and rtt set.
void SessionCore::ping_answered(uint32_t value, TimePoint now) {
    auto it = outstanding_pings_.find(value);
    if (it == outstanding_pings_.end()) return;  // never sent, or given up
    PingWait& ping = *it->second;
    outstanding_pings_.erase(it);
    deadlines_.cancel(ping.timer);
    ping.done = true;
    ping.rtt = now - ping.sent;
    if (&ping == &keepalive_ping_) {
        // The next ping follows this answer by the interval.
        keepalive_ = KeepAlive::pausing;
        deadlines_.arm(keepalive_timer_, now + settings_.keepalive_interval,
                       {Deadlines::Kind::keepalive, nullptr, 0});
    } else if (ping.waiter) {
        ping.waiter->wake();
    }
}

// keepalive_op_ can complete inside start_ping when the session has ended, and its result is then
// handled at once.
void SessionCore::start_keepalive_ping(TimePoint now) {
    keepalive_ = KeepAlive::writing;
    keepalive_value_ = start_ping(keepalive_ping_, now, keepalive_op_);
    if (keepalive_op_.done) keepalive_written(now);
}

// Handles the keep-alive write's result. A failure cancels the ping: on shutdown keep-alive just
// turns off, and any other error ends the session with keepalive_timeout.
void SessionCore::keepalive_written(TimePoint now) {
    if (keepalive_ != KeepAlive::writing) return;
    if (Error e = keepalive_op_.result) {
        cancel_ping(keepalive_value_);
        if (e.is(MuxErrc::session_shutdown)) {
            keepalive_ = KeepAlive::off;
        } else {
            keepalive_failed(e);
        }
        return;
    }
    keepalive_ = KeepAlive::awaiting;
    ping_written(keepalive_value_, keepalive_ping_, now);
}

void SessionCore::keepalive_failed(const Error& error) {
    log::print("[ERR] yamux: keepalive failed: {}", error);
    keepalive_ = KeepAlive::off;
    end(MuxErrc::keepalive_timeout);
}

// --- time ---

TimePoint SessionCore::next_deadline() const {
    // The earlier of the next timer and the oldest pending write's deadline.
    TimePoint next = deadlines_.next();
    return oldest_op_ ? std::min(next, oldest_op_->deadline) : next;
}

// Handles everything due up to now, earliest first, and stops once the session has shut down,
// since expiring an entry can end it.
void SessionCore::on_timeout(TimePoint now) {
    Deadlines::Entry e;
    while (!shutdown_) {
        // Earliest first, whichever of the two sources it is in.
        if (oldest_op_ && oldest_op_->deadline <= now &&
            oldest_op_->deadline <= deadlines_.next()) {
            // A write that has waited past its deadline is finished with connection_write_timeout.
            finish(*oldest_op_, MuxErrc::connection_write_timeout, now);
        } else if (!deadlines_.pop_due(now, e)) {
            break;
        } else {
            expire(e, now);
        }
    }
}

// Each case marks its timer disarmed, since pop_due has already taken the entry, before acting on
// it.
void SessionCore::expire(const Deadlines::Entry& e, TimePoint now) {
    using Kind = Deadlines::Kind;
    switch (e.kind) {
        case Kind::keepalive:
            Deadlines::disarm(keepalive_timer_);
            start_keepalive_ping(now);
            return;
        case Kind::ping_answer: {
            auto& ping = *static_cast<PingWait*>(e.target);
            Deadlines::disarm(ping.timer);
            outstanding_pings_.erase(e.value);
            ping.done = true;
            // A ping unanswered within the write timeout fails with timeout; for the keep-alive
            // ping that ends the session.
            ping.result = Errc::timeout;
            if (&ping == &keepalive_ping_) {
                keepalive_failed(ping.result);
            } else if (ping.waiter) {
                ping.waiter->wake();
            }
            return;
        }
        case Kind::handover: {
            auto* f = static_cast<OutFrame*>(e.target);
            Deadlines::disarm(f->handover_timer);
            // A frame whose handover timed out leaves the handover list, is taken off the pending
            // answers and reported as failed.
            handover_.erase(std::find(handover_.begin(), handover_.end(), f));
            --pending_answers_;
            Answer answer = f->answer;
            release(f);
            answer_failed(answer);
            return;
        }
        case Kind::open_watch: {
            auto& s = *static_cast<StreamData*>(e.target);
            Deadlines::disarm(s.open_watch);
            // An open left unacknowledged past stream_open_timeout closes the whole session, not
            // just the stream.
            log::print("[ERR] yamux: aborted stream open (destination={}): {}", remote_address_,
                       Error(Errc::timeout));
            close();
            return;
        }
        case Kind::close_timer: {
            // Looked up through the table to hold a reference, because remove() may drop the last
            // one while the stream is still used below.
            StreamPtr s = streams_.at(static_cast<StreamData*>(e.target)->id);
            Deadlines::disarm(s->close_timer);
            // The peer's FIN never came, so the stream is closed locally and then reset towards
            // the peer.
            s->state = StreamState::closed;
            wake_stream(*s);
            remove(*s);
            // Tells the peer, which never sent its FIN; nothing to do if that fails.
            (void)hand_over(FrameHeader::make(FrameType::window_update, flag::rst, s->id, 0),
                            Answer::close_reset, now);
            return;
        }
        case Kind::read_deadline: {
            auto& s = *static_cast<StreamData*>(e.target);
            Deadlines::disarm(s.read_timer);
            // The woken read finds the deadline passed and reports a timeout.
            if (s.reader) s.reader->wake();
            return;
        }
    }
}

// --- the end ---

void SessionCore::end(Error cause) {
    // The first cause recorded wins; a later call only closes again, which does nothing.
    if (!cause_) cause_ = std::move(cause);
    close();
}

// Repeat calls do nothing because of shutdown_. Pings, writers, frames, waiters and then streams
// each learn of the end as their tables are emptied.
void SessionCore::close() {
    if (shutdown_) return;
    shutdown_ = true;
    if (!cause_) cause_ = MuxErrc::session_shutdown;

    keepalive_ = KeepAlive::off;
    deadlines_.cancel(keepalive_timer_);
    // Moved out before any waiter wakes, so a woken waiter cannot change the map being walked.
    auto pings = std::move(outstanding_pings_);
    outstanding_pings_.clear();
    for (auto& [value, ping] : pings) {
        deadlines_.cancel(ping->timer);
        ping->done = true;
        ping->result = MuxErrc::session_shutdown;
        if (ping->waiter) ping->waiter->wake();
    }

    // Every waiting writer learns the end; frames not yet written are dropped, except that the
    // Go Away of a protocol error may still be flushed before the connection closes.
    std::vector<WriteOp*> ops;
    // Writers are collected before any is finished, so these loops do not walk queues that unlink
    // may change.
    for (auto* queue : {&queue_, &handover_}) {
        for (OutFrame* f : *queue) {
            if (f->op) ops.push_back(f->op);
        }
    }
    for (WriteOp* op : ops) {
        OutFrame* f = op->frame;
        op->frame = nullptr;
        f->op = nullptr;
        // A queued frame kept for the final flush copies its payload, which until now did not own
        // its bytes, so it stays valid after its writer is released.
        if (f->queued && local_go_away_) {
            f->owned.assign(f->payload.begin(), f->payload.end());
            f->payload = f->owned;
        }
        op->done = true;
        op->result = MuxErrc::session_shutdown;
        unlink(*op);
        if (op->waiter) op->waiter->wake();
    }
    // After a local Go Away the send queue is kept for flushing and only frames awaiting handover
    // are freed; otherwise every frame is dropped.
    if (local_go_away_) {
        for (OutFrame* f : handover_) release(f);
        handover_.clear();
        pending_answers_ = 0;
    } else {
        drop_frames();
    }

    // Accept and open waiters wake to find shutdown_ set.
    wake_all(accept_waiters_);
    wake_all(open_waiters_);
    accept_queue_.clear();
    // Each stream is marked closed and out of the table, so a later close_done or remove does
    // nothing, and is then woken to see the end.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
        s->state = StreamState::closed;
        s->in_table = false;
        s->awaiting_ack = false;
        deadlines_.cancel(s->close_timer);
        deadlines_.cancel(s->open_watch);
        wake_stream(*s);
    }
    // A stream caught mid-payload gets incoming 0, so its reader returns EOF instead of waiting
    // for bytes that will never come.
    if (rx_stream_) {
        rx_stream_->incoming = 0;
        wake_stream(*rx_stream_);
        rx_stream_.reset();
    }
}

}  // namespace zorv::mux::detail
