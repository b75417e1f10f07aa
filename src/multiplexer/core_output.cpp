// The sending half of the session core: frames handed over in order, the bounded queue, and
// the connection write timeout of every frame somebody waits for.

#include <algorithm>

#include "base/log.hpp"
#include "multiplexer/core.hpp"
#include "multiplexer/errors.hpp"

namespace zorv::mux::detail {

// Frames are pooled: frames_ owns every frame ever made and free_frames_ lists the reusable ones,
// so steady traffic stops allocating.
OutFrame* SessionCore::new_frame() {
    if (free_frames_.empty()) {
        frames_.push_back(std::make_unique<OutFrame>());
        return frames_.back().get();
    }
    OutFrame* f = free_frames_.back();
    free_frames_.pop_back();
    return f;
}

void SessionCore::release(OutFrame* f) {
    // Every field is reset so a reused frame starts like a new one; the handover timer matters
    // only for answers that were still waiting in handover_.
    deadlines_.cancel(f->handover_timer);
    f->payload = {};
    f->owned = {};
    f->offset = 0;
    f->op = nullptr;
    f->answer = Answer::none;
    f->queued = false;
    free_frames_.push_back(f);
}

void SessionCore::submit(const FrameHeader& h, std::span<const uint8_t> payload, TimePoint now,
                         WriteOp& op) {
    op.done = false;
    op.result = Error();
    if (shutdown_) {
        op.done = true;
        op.result = MuxErrc::session_shutdown;
        return;
    }
    OutFrame* f = new_frame();
    f->header = h.encode();
    f->payload = payload;
    f->op = &op;
    op.frame = f;
    op.deadline = now + settings_.connection_write_timeout;
    op.prev = newest_op_;
    op.next = nullptr;
    (newest_op_ ? newest_op_->next : oldest_op_) = &op;
    newest_op_ = &op;
    // A frame may enter queue_ directly only when nothing waits in handover_, so frames keep their
    // order. With 64 frames queued, this frame and every later one wait in handover_ until
    // fill_queue moves them.
    if (queue_.size() < queue_capacity && handover_.empty()) {
        f->queued = true;
        queue_.push_back(f);
    } else {
        handover_.push_back(f);
    }
}

// Used for frames nobody waits for; the header is the whole frame, with no payload.
Error SessionCore::hand_over(const FrameHeader& h, Answer answer, TimePoint now) {
    if (shutdown_) return MuxErrc::session_shutdown;
    // Answers are never allowed to pile up: beyond a fixed number waiting for room, the
    // hand-over fails at once, as it would after the write timeout.
    bool room = queue_.size() < queue_capacity && handover_.empty();
    // The Go Away precedes the end of the session; it may pass the limit once.
    if (!room && answer != Answer::go_away && pending_answers_ >= pending_answer_limit) {
        return MuxErrc::connection_write_timeout;
    }
    OutFrame* f = new_frame();
    f->header = h.encode();
    f->answer = answer;
    // The Go Away goes straight into queue_, ahead of anything still in handover_ and even beyond
    // queue_capacity.
    if (room || answer == Answer::go_away) {
        f->queued = true;
        queue_.push_back(f);
        return Error();
    }
    ++pending_answers_;
    handover_.push_back(f);
    // Answers waiting for room get their own deadline, since no WriteOp carries one for them.
    deadlines_.arm(f->handover_timer, now + settings_.connection_write_timeout,
                   {Deadlines::Kind::handover, f, 0});
    return Error();
}

void SessionCore::fill_queue() {
    while (queue_.size() < queue_capacity && !handover_.empty()) {
        OutFrame* f = handover_.front();
        handover_.pop_front();
        // Only answers count toward pending_answers_ and carry a handover timer; frames with an op
        // are timed through the op list.
        if (!f->op) {
            --pending_answers_;
            deadlines_.cancel(f->handover_timer);
        }
        f->queued = true;
        queue_.push_back(f);
    }
}

void SessionCore::finish(WriteOp& op, Error result, TimePoint now) {
    // Each op is finished at most once; later calls for an op that is already done change nothing.
    if (op.done) return;
    op.done = true;
    op.result = std::move(result);
    unlink(op);
    if (OutFrame* f = op.frame) {
        op.frame = nullptr;
        f->op = nullptr;
        if (!f->queued) {
            // Not handed over yet: withdrawn.
            handover_.erase(std::find(handover_.begin(), handover_.end(), f));
            release(f);
        } else if (f->offset < f->total()) {
            // Handed over: still written in its turn, from a copy, since the caller may reuse
            // its buffer once it stops waiting.
            f->owned.assign(f->payload.begin(), f->payload.end());
            f->payload = f->owned;
        }
    }
    // The keepalive op has no waiter; its completion advances the keepalive state instead.
    if (&op == &keepalive_op_) {
        keepalive_written(now);
    } else if (op.waiter) {
        op.waiter->wake();
    }
}

void SessionCore::unlink(WriteOp& op) {
    (op.prev ? op.prev->next : oldest_op_) = op.next;
    (op.next ? op.next->prev : newest_op_) = op.prev;
    op.prev = op.next = nullptr;
}

void SessionCore::answer_failed(Answer answer) {
    Error timeout(MuxErrc::connection_write_timeout);
    switch (answer) {
        case Answer::ping_reply:
            log::print("[WARN] yamux: failed to send ping reply: {}", timeout);
            break;
        case Answer::refused_stream:
            end(timeout);
            break;
        case Answer::go_away:
            log::print("[WARN] yamux: failed to send go away: {}", timeout);
            break;
        case Answer::close_reset:
        case Answer::none:
            break;
    }
}

// Only queue_ is offered. Each frame may need two pieces, so filling stops when fewer than two
// slots remain. A partly written frame yields the rest of its header plus the payload, or only the
// rest of its payload: offset FrameHeader::size + 3 gives the payload from byte 3.
size_t SessionCore::gather(std::span<std::span<const uint8_t>> out) const {
    size_t k = 0;
    for (const OutFrame* f : queue_) {
        if (k + 2 > out.size()) break;
        if (f->offset < FrameHeader::size) {
            out[k++] = std::span<const uint8_t>(f->header).subspan(f->offset);
            if (!f->payload.empty()) out[k++] = f->payload;
        } else {
            out[k++] = f->payload.subspan(f->offset - FrameHeader::size);
        }
    }
    return k;
}

// n may cover several frames and end inside one; that frame keeps its offset and stays at the
// front. Each complete frame finishes its op with success before the frame returns to the pool.
void SessionCore::wrote(size_t n, TimePoint now) {
    while (n > 0 && !queue_.empty()) {
        OutFrame* f = queue_.front();
        size_t take = std::min(n, f->total() - f->offset);
        f->offset += take;
        n -= take;
        if (f->offset < f->total()) break;
        queue_.pop_front();
        if (WriteOp* op = f->op) finish(*op, Error(), now);
        release(f);
    }
    // Refilling moves frames from handover_ in order; it is skipped after the end, so no new
    // frames enter queue_.
    if (!shutdown_) fill_queue();
}

void SessionCore::write_failed(const Error& error, TimePoint) {
    if (shutdown_ || queue_.empty()) {
        end(error);
        return;
    }
    OutFrame* f = queue_.front();
    if (f->offset < FrameHeader::size) {
        log::print("[ERR] yamux: Failed to write header: {}", error);
    } else {
        log::print("[ERR] yamux: Failed to write body: {}", error);
    }
    WriteOp* op = f->op;
    if (op) {
        // The writer of this frame learns the connection's error; every other one the end.
        op->frame = nullptr;
        f->op = nullptr;
    }
    end(error);
    if (op && !op->done) {
        op->done = true;
        op->result = error;
        unlink(*op);
        if (op->waiter) op->waiter->wake();
    }
}

void SessionCore::drop_frames() {
    // Each op loses its pointer to the dropped frame, so a later finish does not touch a frame
    // that is back in the pool.
    for (OutFrame* f : handover_) {
        if (f->op) f->op->frame = nullptr;
        release(f);
    }
    handover_.clear();
    pending_answers_ = 0;
    for (OutFrame* f : queue_) {
        if (f->op) f->op->frame = nullptr;
        release(f);
    }
    queue_.clear();
}

void SessionCore::drop_output() {
    // Acts only after the end; while the session runs, queued frames are kept.
    if (shutdown_) drop_frames();
}

}  // namespace zorv::mux::detail
