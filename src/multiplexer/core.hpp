#pragma once
// The session core: every rule of the multiplexed session, without I/O and without a clock.
//
// Bytes from the connection go in through receive(); frames to write come out through
// gather()/wrote(); the caller passes the current time into every call and arms one timer for
// next_deadline(), calling on_timeout() when it passes. Operations that have to wait register a
// Wakeable, which the core wakes when something they wait for may have changed; the caller
// then simply asks again. wake() must not call back into the core.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "multiplexer/deadlines.hpp"
#include "multiplexer/frame.hpp"
#include "multiplexer/recv_buffer.hpp"
#include "multiplexer/settings.hpp"

namespace zorv::mux::detail {

class Wakeable {
  public:
    virtual void wake() = 0;

  protected:
    ~Wakeable() = default;
};

// The numbers are part of a console message.
enum class StreamState : uint8_t {
    init = 0,
    syn_sent = 1,
    syn_received = 2,
    established = 3,
    local_close = 4,
    remote_close = 5,
    closed = 6,
    reset = 7,
};

struct StreamData {
    StreamData(uint32_t stream_id, StreamState initial) : id(stream_id), state(initial) {}

    const uint32_t id;
    StreamState state;
    uint32_t recv_window = initial_stream_window;  // what the peer may still send
    uint32_t send_window = initial_stream_window;  // what this side may still send
    uint32_t incoming = 0;  // payload bytes announced by a Data header that have not arrived yet
    RecvBuffer buffer;
    TimePoint read_deadline{};
    Wakeable* reader = nullptr;  // a read waiting for data, a flag or its deadline
    Wakeable* writer = nullptr;  // a write waiting for send window
    bool in_table = false;
    bool awaiting_ack = false;  // among this side's opens that await their ACK
    Deadlines::Handle read_timer;
    Deadlines::Handle close_timer;
    Deadlines::Handle open_watch;
};

struct OutFrame;

// A frame whose sender waits until it is written, or until the connection write timeout or the
// end of the session. Lives with the waiting caller; the core guarantees it completes.
struct WriteOp {
    explicit WriteOp(Wakeable* w) : waiter(w) {}
    WriteOp(const WriteOp&) = delete;
    WriteOp& operator=(const WriteOp&) = delete;

    Wakeable* waiter;
    bool done = false;
    Error result;
    OutFrame* frame = nullptr;  // until done
    // Every op waits the same span from its start, so the pending ops form a list in deadline
    // order; keeping them out of the general deadline map saves an allocation per frame.
    TimePoint deadline{};
    WriteOp* prev = nullptr;
    WriteOp* next = nullptr;
};

// A ping waiting for its answer.
struct PingWait {
    Wakeable* waiter = nullptr;
    bool done = false;
    Error result;
    TimePoint sent{};
    Duration rtt{};
    Deadlines::Handle timer;
};

// What a frame that nobody waits for is, for the reaction when it cannot be handed over.
enum class Answer : uint8_t { none, ping_reply, refused_stream, go_away, close_reset };

struct OutFrame {
    FrameHeader::Bytes header{};
    std::span<const uint8_t> payload;
    std::vector<uint8_t> owned;  // the payload, once nobody waits for the frame any more
    size_t offset = 0;           // bytes of header and payload already written
    WriteOp* op = nullptr;
    Answer answer = Answer::none;
    bool queued = false;  // handed over (else waiting for room)
    Deadlines::Handle handover_timer;

    size_t total() const { return FrameHeader::size + payload.size(); }
};

class SessionCore {
  public:
    // Frames handed over and not yet written, and answers waiting for room; both bounded.
    static constexpr size_t queue_capacity = 64;
    static constexpr size_t pending_answer_limit = 64;

    SessionCore(Role role, Settings settings, std::string remote_address, TimePoint now);
    ~SessionCore();
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // --- the connection ---
    void receive(std::span<const uint8_t> bytes, TimePoint now);
    // The connection's read failed (its end of data included).
    void receive_failed(const Error& error, TimePoint now);
    // The frames to write next, in order, header and payload as separate pieces; at most
    // out.size() pieces. Empty once the session has ended, unless a Go Away is to be flushed.
    size_t gather(std::span<std::span<const uint8_t>> out) const;
    void wrote(size_t n, TimePoint now);
    void write_failed(const Error& error, TimePoint now);
    // After the end of the session caused by a protocol error, the queued frames (the Go Away
    // last) may still be written once; this drops them.
    void drop_output();

    TimePoint next_deadline() const;
    void on_timeout(TimePoint now);

    // --- the session ---
    // Ends the session; only the first call acts. The cause is "session shutdown" unless an
    // error was recorded before.
    void close();
    bool is_shutdown() const { return shutdown_; }
    // The first error that ended the session; no error while running.
    const Error& shutdown_cause() const { return cause_; }
    const std::string& remote_address() const { return remote_address_; }

    // --- opening and accepting ---
    // Why an open fails at once, if it does.
    Error open_refused() const;
    // Takes one of the slots for opens awaiting ACK, or registers `waiter` for the next free one.
    bool take_open_slot(Wakeable* waiter);
    // With a slot taken: makes the stream and hands over its opening frame through `op`.
    Result<std::shared_ptr<StreamData>> open_stream(TimePoint now, WriteOp& op);
    // The opening frame failed: gives the slot back.
    void open_failed();
    // The oldest stream the peer opened, or null (then `waiter` is registered, unless the
    // session has ended).
    std::shared_ptr<StreamData> take_accepted(Wakeable* waiter);

    // --- streams ---
    // The window grant; returns whether a frame went through `op`.
    bool grant(StreamData& stream, TimePoint now, WriteOp& op);

    struct ReadResult {
        size_t n = 0;
        Error error;
        bool wait = false;  // `waiter` is registered; ask again when woken
    };
    ReadResult read(StreamData& stream, std::span<uint8_t> out, TimePoint now, Wakeable* waiter);
    void set_read_deadline(StreamData& stream, TimePoint deadline);

    struct WriteStep {
        Error error;
        bool wait = false;  // no send window; `waiter` is registered
        size_t n = 0;       // bytes of the Data frame that went through `op`
    };
    WriteStep write_data(StreamData& stream, std::span<const uint8_t> data, TimePoint now,
                         WriteOp& op, Wakeable* waiter);
    // A Data frame of `n` bytes was written.
    void data_written(StreamData& stream, size_t n);
    // Half-close; returns whether a FIN went through `op`. Call close_done() after it finished.
    bool close_stream(StreamData& stream, TimePoint now, WriteOp& op);
    void close_done(StreamData& stream);

    // --- pings ---
    // Sends a ping through `op`, waiting for its answer in `ping`; returns its value.
    uint32_t start_ping(PingWait& ping, TimePoint now, WriteOp& op);
    // The ping was written: its answer is due within the connection write timeout.
    void ping_written(uint32_t value, PingWait& ping, TimePoint now);
    // The ping is given up.
    void cancel_ping(uint32_t value);

    // --- for tests ---
    const StreamData* find(uint32_t id) const;
    size_t stream_count() const { return streams_.size(); }
    size_t accept_queue_size() const { return accept_queue_.size(); }
    size_t queued_frames() const { return queue_.size() + handover_.size(); }

  private:
    using StreamPtr = std::shared_ptr<StreamData>;
    enum class Rx : uint8_t { header, payload, discard };
    enum class KeepAlive : uint8_t { off, pausing, writing, awaiting };

    // input (core_input.cpp)
    void handle_header(const FrameHeader& h, TimePoint now);
    void handle_stream_frame(const FrameHeader& h, TimePoint now);
    Error incoming_stream(uint32_t id, TimePoint now);
    Error apply_flags(StreamData& s, uint16_t flags);
    void handle_ping(const FrameHeader& h, TimePoint now);
    void handle_go_away(const FrameHeader& h);
    void send_go_away(TimePoint now);
    void protocol_error(Error cause, TimePoint now);

    // output (core_output.cpp)
    void submit(const FrameHeader& h, std::span<const uint8_t> payload, TimePoint now, WriteOp& op);
    Error hand_over(const FrameHeader& h, Answer answer, TimePoint now);
    void enqueue(OutFrame* f, TimePoint now);
    void fill_queue();
    void finish(WriteOp& op, Error result, TimePoint now);
    void unlink(WriteOp& op);
    void answer_failed(Answer answer);
    OutFrame* new_frame();
    void release(OutFrame* f);
    void drop_frames();

    // streams and session (core.cpp)
    uint16_t take_pending_flags(StreamData& s);
    void remove(StreamData& s);
    void wake_stream(StreamData& s);
    void wake_all(std::vector<Wakeable*>& waiters);
    void release_open_slot();
    void end(Error cause);
    void start_keepalive_ping(TimePoint now);
    void keepalive_written(TimePoint now);
    void keepalive_failed(const Error& error);
    void ping_answered(uint32_t value, TimePoint now);
    void expire(const Deadlines::Entry& e, TimePoint now);

    const Settings settings_;
    const std::string remote_address_;

    uint32_t next_id_;
    std::unordered_map<uint32_t, StreamPtr> streams_;
    std::deque<StreamPtr> accept_queue_;
    size_t open_slots_taken_ = 0;
    std::vector<Wakeable*> accept_waiters_;
    std::vector<Wakeable*> open_waiters_;

    uint32_t ping_counter_ = 0;
    std::map<uint32_t, PingWait*> outstanding_pings_;
    KeepAlive keepalive_ = KeepAlive::off;
    Deadlines::Handle keepalive_timer_;
    WriteOp keepalive_op_{nullptr};
    PingWait keepalive_ping_;
    uint32_t keepalive_value_ = 0;

    bool local_go_away_ = false;
    bool remote_go_away_ = false;
    bool shutdown_ = false;
    Error cause_;

    // receiving
    Rx rx_ = Rx::header;
    std::array<uint8_t, FrameHeader::size> rx_header_{};
    size_t rx_have_ = 0;         // header bytes gathered, or payload bytes taken
    uint32_t rx_remaining_ = 0;  // payload bytes still to come
    StreamPtr rx_stream_;

    // sending
    std::deque<OutFrame*> queue_;     // handed over, in order; the front is written first
    std::deque<OutFrame*> handover_;  // waiting for room in queue_, in order
    size_t pending_answers_ = 0;      // frames in handover_ that nobody waits for
    std::vector<std::unique_ptr<OutFrame>> frames_;  // every frame, in use or free
    std::vector<OutFrame*> free_frames_;

    Deadlines deadlines_;
    WriteOp* oldest_op_ = nullptr;  // pending write ops, oldest first
    WriteOp* newest_op_ = nullptr;
};

}  // namespace zorv::mux::detail
