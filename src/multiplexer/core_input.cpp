// The receiving half of the session core: frames parsed straight from whatever pieces the
// connection delivers, each payload copied once into its stream's buffer.

#include <algorithm>
#include <cstring>

#include "base/io.hpp"
#include "base/log.hpp"
#include "multiplexer/core.hpp"
#include "multiplexer/errors.hpp"

namespace zorv::mux::detail {

// Consumes any split of the byte stream. A header may arrive in pieces across calls and is
// gathered in rx_header_ until all FrameHeader::size bytes are there, while a payload is appended
// to its stream as it comes. The loop stops as soon as a handler sets shutdown_, so bytes after a
// fatal frame are ignored.
void SessionCore::receive(std::span<const uint8_t> bytes, TimePoint now) {
    while (!bytes.empty() && !shutdown_) {
        switch (rx_) {
            case Rx::header: {
                size_t n = std::min(bytes.size(), FrameHeader::size - rx_have_);
                std::memcpy(rx_header_.data() + rx_have_, bytes.data(), n);
                rx_have_ += n;
                bytes = bytes.subspan(n);
                // A partial header leaves rx_have_ counting the bytes gathered so far, which
                // receive_failed uses to tell a clean end from a cut-off one.
                if (rx_have_ < FrameHeader::size) break;
                // Reset before handling, because handle_header may switch rx_ to payload or
                // discard, where rx_have_ counts payload bytes instead.
                rx_have_ = 0;
                handle_header(FrameHeader::decode(rx_header_), now);
                break;
            }
            case Rx::payload: {
                size_t n = std::min<size_t>(bytes.size(), rx_remaining_);
                // rx_stream_ holds a shared reference, so the stream stays alive here even if a
                // flag removed it from the table in the meantime.
                StreamData& s = *rx_stream_;
                s.buffer.append(bytes.first(n));
                // handle_stream_frame raised incoming by the whole announced length, so it falls
                // back to its earlier value once the last byte of this frame has arrived.
                s.incoming -= static_cast<uint32_t>(n);
                rx_remaining_ -= static_cast<uint32_t>(n);
                rx_have_ += n;
                bytes = bytes.subspan(n);
                // The reader is woken for every piece, not only the last, so it can take partial
                // data; a 1000-byte payload arriving as 400 and then 600 bytes wakes it twice.
                if (s.reader) s.reader->wake();
                if (rx_remaining_ == 0) {
                    rx_ = Rx::header;
                    rx_have_ = 0;
                    rx_stream_.reset();
                }
                break;
            }
            case Rx::discard: {
                // Payload for a stream that is not in the table is skipped without buffering; only
                // the count of bytes still to skip matters.
                size_t n = std::min<size_t>(bytes.size(), rx_remaining_);
                rx_remaining_ -= static_cast<uint32_t>(n);
                rx_have_ += n;
                bytes = bytes.subspan(n);
                if (rx_remaining_ == 0) {
                    rx_ = Rx::header;
                    rx_have_ = 0;
                }
                break;
            }
        }
    }
}

void SessionCore::receive_failed(const Error& error, TimePoint now) {
    if (shutdown_) return;
    // A read of an exact size that ends early ends "unexpectedly" once it has started.
    Error cut = error.is(Errc::eof) && rx_have_ > 0 ? Error(Errc::unexpected_eof) : error;
    // In the header state the session simply ends. In the middle of a payload the peer has broken
    // a frame, so a Go Away is handed over as well. In the discard state the frame being skipped
    // is abandoned.
    switch (rx_) {
        case Rx::header: {
            const std::string& text = cut.message();
            // Errors whose message mentions a closed connection or a reset by peer count as
            // ordinary endings and are not logged. The test is on the message text, so the same
            // error worded differently is logged. For example, eof with rx_have_ 0 stays quiet,
            // while eof with rx_have_ 5 becomes unexpected_eof and is logged.
            bool quiet = cut.is(Errc::eof) || text.find("closed") != std::string::npos ||
                         text.find("reset by peer") != std::string::npos;
            if (!quiet) log::print("[ERR] yamux: Failed to read header: {}", cut);
            end(cut);
            return;
        }
        case Rx::payload:
            log::print("[ERR] yamux: Failed to read stream data: {}", cut);
            // protocol_error hands over a Go Away and then ends the session with this cause.
            protocol_error(cut, now);
            return;
        case Rx::discard:
            // Skipping goes on with the next frame, whose header read meets the same end.
            log::print("[ERR] yamux: Failed to discard data: {}", error);
            rx_ = Rx::header;
            rx_have_ = 0;
            // The recursion goes one level deep: with rx_ back at header and rx_have_ at zero, the
            // second call takes the header branch and ends the session, and an eof stays a plain
            // eof there, so it is not logged again.
            receive_failed(error, now);
            return;
    }
}

void SessionCore::handle_header(const FrameHeader& h, TimePoint now) {
    // Only version 0 is accepted; any other value ends the session without a Go Away.
    if (h.version != 0) {
        log::print("[ERR] yamux: Invalid protocol version: {}", h.version);
        end(MuxErrc::invalid_version);
        return;
    }
    // A type value outside the four listed here falls out of the switch and ends the session as an
    // invalid message type.
    switch (static_cast<FrameType>(h.type)) {
        case FrameType::data:
        case FrameType::window_update:
            handle_stream_frame(h, now);
            return;
        case FrameType::ping:
            handle_ping(h, now);
            return;
        case FrameType::go_away:
            handle_go_away(h);
            return;
    }
    end(MuxErrc::invalid_msg_type);
}

// Data and Window Update take the same path. A SYN first creates the stream, then the frame's
// flags apply, and then the length means either send window granted or a payload to read.
void SessionCore::handle_stream_frame(const FrameHeader& h, TimePoint now) {
    bool is_data = h.type == static_cast<uint8_t>(FrameType::data);
    // SYN is handled before the lookup, so the frame that opens a stream can also carry its first
    // data.
    if (h.flags & flag::syn) {
        if (Error e = incoming_stream(h.stream_id, now)) {
            end(e);
            return;
        }
    }
    auto it = streams_.find(h.stream_id);
    if (it == streams_.end()) {
        // The payload of an unknown stream still follows on the connection, so it must be skipped
        // before the next header can be read; a zero-length frame needs nothing skipped.
        if (is_data && h.length > 0) {
            log::print("[WARN] yamux: Discarding data for stream: {}", h.stream_id);
            rx_ = Rx::discard;
            rx_remaining_ = h.length;
            rx_have_ = 0;
        } else {
            log::print("[WARN] yamux: frame for missing stream: {}", h.describe());
        }
        return;
    }
    StreamPtr s = it->second;  // the flags may take it out of the table
    // A flag error hands over a Go Away through protocol_error, whereas a failed incoming_stream
    // ends the session directly.
    if (Error e = apply_flags(*s, h.flags)) {
        protocol_error(e, now);
        return;
    }
    if (!is_data) {
        // For a Window Update the length is the credit granted, and a waiting writer is woken so
        // it can try again.
        s->send_window += h.length;
        if (s->writer) s->writer->wake();
        return;
    }
    // A zero-length Data frame carries only flags, which are already applied, so the receiver
    // stays in the header state.
    if (h.length == 0) return;
    // The peer must stay within the window it was given. With recv_window 100, a 150-byte frame is
    // a protocol error, while a 100-byte frame is accepted and leaves the window at 0.
    if (h.length > s->recv_window) {
        log::print("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", s->id,
                   s->recv_window, h.length);
        protocol_error(MuxErrc::recv_window_exceeded, now);
        return;
    }
    // The window is charged for the whole frame when its header arrives, before any of its payload
    // does.
    s->recv_window -= h.length;
    s->incoming += h.length;
    rx_ = Rx::payload;
    rx_remaining_ = h.length;
    rx_have_ = 0;
    rx_stream_ = std::move(s);
}

// Returns an error only when the session must end. A refusal returns hand_over's result, which is
// an error only if the RST could not be handed over. After a refusal the stream is not in the
// table, so its data is discarded.
Error SessionCore::incoming_stream(uint32_t id, TimePoint now) {
    auto refuse = [&] {
        // The refusal is a Window Update carrying RST with length 0. It is marked refused_stream,
        // so if it waits too long for room, answer_failed ends the session.
        return hand_over(FrameHeader::make(FrameType::window_update, flag::rst, id, 0),
                         Answer::refused_stream, now);
    };
    if (local_go_away_) return refuse();
    // A SYN for an id already in the table hands over a Go Away and returns the error, which the
    // caller passes to end().
    if (streams_.contains(id)) {
        log::print("[ERR] yamux: duplicate stream declared");
        send_go_away(now);
        return MuxErrc::duplicate_stream;
    }
    // The backlog counts streams the peer opened that are still in accept_queue_. With
    // accept_backlog 2 and two streams waiting, a third SYN is refused with RST.
    if (accept_queue_.size() >= static_cast<size_t>(settings_.accept_backlog)) {
        log::print("[WARN] yamux: backlog exceeded, forcing connection reset");
        return refuse();
    }
    // The stream enters both the table and the accept queue; the queue's shared pointer keeps it
    // alive even if a reset removes it from the table.
    auto s = std::make_shared<StreamData>(id, StreamState::syn_received);
    s->in_table = true;
    streams_.emplace(id, s);
    accept_queue_.push_back(std::move(s));
    wake_all(accept_waiters_);
    return Error();
}

Error SessionCore::apply_flags(StreamData& s, uint16_t flags) {
    // An ACK completes one of this side's opens: the open watch is cancelled and one slot for
    // opens awaiting ACK is given back. The two checks only log when the bookkeeping does not
    // match; they never fail the frame.
    if (flags & flag::ack) {
        if (s.state == StreamState::syn_sent) s.state = StreamState::established;
        deadlines_.cancel(s.open_watch);
        if (s.awaiting_ack) {
            s.awaiting_ack = false;
        } else {
            log::print("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
        }
        if (open_slots_taken_ > 0) {
            release_open_slot();
        } else {
            log::print(
                "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
        }
    }
    if (flags & flag::fin) {
        // A FIN on a stream that already sent its own FIN closes it fully and removes it. A FIN in
        // the init, remote_close, closed or reset state is an error.
        switch (s.state) {
            case StreamState::syn_sent:
            case StreamState::syn_received:
            case StreamState::established:
                s.state = StreamState::remote_close;
                break;
            case StreamState::local_close:
                s.state = StreamState::closed;
                remove(s);
                break;
            default:
                log::print("[ERR] yamux: unexpected FIN flag in state {}",
                           static_cast<int>(s.state));
                return MuxErrc::unexpected_flag;
        }
        deadlines_.cancel(s.open_watch);
        wake_stream(s);
    }
    // RST overrides any state, including one just set by a FIN in the same frame.
    if (flags & flag::rst) {
        s.state = StreamState::reset;
        deadlines_.cancel(s.open_watch);
        remove(s);
        wake_stream(s);
    }
    return Error();
}

void SessionCore::handle_ping(const FrameHeader& h, TimePoint now) {
    // A SYN ping is echoed with ACK and the same length value; any other ping is taken as the
    // answer to one of this side's pings, matched by that value.
    if (h.flags & flag::syn) {
        Error e = hand_over(FrameHeader::make(FrameType::ping, flag::ack, 0, h.length),
                            Answer::ping_reply, now);
        if (e) log::print("[WARN] yamux: failed to send ping reply: {}", e);
        return;
    }
    ping_answered(h.length, now);
}

void SessionCore::handle_go_away(const FrameHeader& h) {
    // The length field carries the Go Away code. A normal code only sets remote_go_away_ and
    // leaves the session running, while every other code ends it.
    switch (h.length) {
        case static_cast<uint32_t>(GoAwayCode::normal):
            remote_go_away_ = true;
            return;
        case static_cast<uint32_t>(GoAwayCode::protocol_error):
            log::print("[ERR] yamux: received protocol error go away");
            end(MuxErrc::go_away_protocol_error);
            return;
        case static_cast<uint32_t>(GoAwayCode::internal_error):
            log::print("[ERR] yamux: received internal error go away");
            end(MuxErrc::go_away_internal_error);
            return;
        default:
            log::print("[ERR] yamux: received unexpected go away");
            end(MuxErrc::go_away_unexpected);
            return;
    }
}

void SessionCore::send_go_away(TimePoint now) {
    // Set before the hand-over, so any SYN that arrives afterwards is refused.
    local_go_away_ = true;
    Error e = hand_over(FrameHeader::make(FrameType::go_away, 0, 0,
                                          static_cast<uint32_t>(GoAwayCode::protocol_error)),
                        Answer::go_away, now);
    if (e) log::print("[WARN] yamux: failed to send go away: {}", e);
}

void SessionCore::protocol_error(Error cause, TimePoint now) {
    // The order matters: hand_over refuses once shutdown_ is set, so the Go Away has to be handed
    // over before end().
    send_go_away(now);
    end(std::move(cause));
}

}  // namespace zorv::mux::detail
