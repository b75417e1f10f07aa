// A session core fed arbitrary bytes, split arbitrarily, with the stream operations, partial
// writes and the passing of time interleaved by the input. Checks that nothing the peer does
// makes the core hold more than its bounds.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "base/log.hpp"
#include "multiplexer/core.hpp"

namespace {

using namespace zorv::mux;
using namespace zorv::mux::detail;

// A waker that does nothing: the loop below drives the core step by step, so nothing blocks
// waiting to be woken.
struct NoWake final : Wakeable {
    void wake() override {}
};

// Consumes the fuzz input from the front. Once it runs out, byte() yields 0 and bytes() a shorter
// or empty span, so a command may always ask for more than remains.
class Input {
  public:
    explicit Input(std::span<const uint8_t> data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    uint8_t byte() {
        if (data_.empty()) return 0;
        uint8_t b = data_[0];
        data_ = data_.subspan(1);
        return b;
    }
    std::span<const uint8_t> bytes(size_t n) {
        n = std::min(n, data_.size());
        auto out = data_.first(n);
        data_ = data_.subspan(n);
        return out;
    }

  private:
    std::span<const uint8_t> data_;
};

// Aborting makes the fuzzer record the current input as a crash.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zorv::log::Capture quiet;  // the console messages are not what is tested here
    Input in({data, size});
    NoWake wake;
    Settings settings;
    // The setup byte: bit 0 turns keep-alive on, bit 1 picks the server role, and the high four
    // bits give a backlog of 1 to 16. For example, 0x53 gives keep-alive, server and backlog 6.
    uint8_t setup = in.byte();
    settings.enable_keepalive = setup & 1;
    settings.accept_backlog = 1 + (setup >> 4);
    Role role = setup & 2 ? Role::server : Role::client;
    TimePoint now = TimePoint{} + std::chrono::hours(1);
    SessionCore core(role, settings, "127.0.0.1:1", now);

    // unique_ptr keeps each WriteOp and PingWait at a fixed address while the deques grow.
    std::deque<std::unique_ptr<WriteOp>> ops;  // kept until the end: the core completes them
    std::deque<std::unique_ptr<PingWait>> pings;
    std::vector<std::shared_ptr<StreamData>> streams;
    static std::vector<uint8_t> scratch(1 << 20);  // where reads land; allocated once
    std::array<std::span<const uint8_t>, 32> pieces;

    // Picks a stream by index modulo the count: index 10 with 3 streams gives streams[1]. It is
    // null while there are none, which turns the stream commands into no-ops.
    auto stream_at = [&](uint8_t index) -> StreamData* {
        return streams.empty() ? nullptr : streams[index % streams.size()].get();
    };
    auto new_op = [&]() -> WriteOp& {
        ops.push_back(std::make_unique<WriteOp>(&wake));
        return *ops.back();
    };
    // Keeps the newest op only if a frame went through it.
    auto keep_op = [&](bool used) {
        // Must follow new_op directly: it drops ops.back(), which is only the right op while no
        // other op was added in between.
        if (!used) ops.pop_back();
    };

    while (!in.empty()) {
        uint8_t command = in.byte();
        // Three of the twelve cases feed peer bytes, so received data is the most common step.
        switch (command % 12) {
            case 0:
            case 1:
            case 2: {  // bytes from the peer, in a piece of any size
                // The size is the next byte, times 256 when the command's top bit is set, so up to
                // 65280 bytes; bytes() trims it to what remains.
                size_t n = in.byte() * (command & 0x80 ? 256u : 1u);
                core.receive(in.bytes(n), now);
                break;
            }
            case 3: {  // the connection takes some bytes
                // The connection accepts 1 to 24736 bytes (255 × 97 + 1), never more than gather
                // offered, which models partial writes.
                size_t budget = size_t{in.byte()} * 97 + 1;
                size_t k = core.gather(pieces);
                size_t n = 0;
                for (size_t i = 0; i < k; ++i) n += pieces[i].size();
                core.wrote(std::min(n, budget), now);
                break;
            }
            case 4:
                // Time moves 0 to 25.5 s per step before the timers run.
                now += std::chrono::milliseconds(in.byte() * 100);
                core.on_timeout(now);
                break;
            case 5:
                if (!core.open_refused() && core.take_open_slot(&wake)) {
                    auto s = core.open_stream(now, new_op());
                    // The op stays only when the open went through.
                    keep_op(s.ok());
                    if (s.ok()) streams.push_back(*s);
                }
                break;
            case 6:
                if (auto s = core.take_accepted(&wake)) {
                    keep_op(core.grant(*s, now, new_op()));
                    streams.push_back(std::move(s));
                }
                break;
            case 7:
                if (StreamData* s = stream_at(in.byte())) {
                    size_t want = size_t{in.byte()} * 4099 + 1;
                    // At most 255 × 4099 + 1 = 1045246 bytes, which fits in the 1 MiB scratch.
                    auto r = core.read(*s, std::span(scratch).first(want), now, &wake);
                    // A window grant is tried only after bytes were actually read.
                    if (r.n > 0) keep_op(core.grant(*s, now, new_op()));
                }
                break;
            case 8:
                if (StreamData* s = stream_at(in.byte())) {
                    auto step = core.write_data(*s, in.bytes(in.byte()), now, new_op(), &wake);
                    keep_op(step.n > 0);
                    // The core is told the written amount only after its frame was queued through
                    // the op.
                    if (step.n > 0) core.data_written(*s, step.n);
                }
                break;
            case 9:
                if (StreamData* s = stream_at(in.byte())) {
                    bool sent = core.close_stream(*s, now, new_op());
                    keep_op(sent);
                    // close_done follows only a close frame that was actually sent.
                    if (sent) core.close_done(*s);
                }
                break;
            case 10: {
                pings.push_back(std::make_unique<PingWait>());
                WriteOp& op = new_op();
                uint32_t v = core.start_ping(*pings.back(), now, op);
                // The ping is reported written at once, as if the connection had taken its frame;
                // this op is always kept.
                core.ping_written(v, *pings.back(), now);
                break;
            }
            case 11:
                if (StreamData* s = stream_at(in.byte())) {
                    // The read deadline lies 0 to 12.75 s ahead.
                    core.set_read_deadline(*s, now + std::chrono::milliseconds(in.byte() * 50));
                }
                break;
        }
        // What the peer can make us hold stays bounded.
        check(core.queued_frames() <=
              SessionCore::queue_capacity + SessionCore::pending_answer_limit + ops.size() + 1);
        // The peer's opens never pile up past the backlog chosen in the setup byte.
        check(core.accept_queue_size() <= static_cast<size_t>(settings.accept_backlog));
        for (auto& s : streams) {
            // A stream's buffered bytes plus its incoming count stay within the largest window.
            check(s->buffer.size() + s->incoming <= settings.max_stream_window);
        }
    }
    // The peer ends with EOF and the session closes; after that, every write op and ping must
    // report done, or the run aborts.
    core.receive_failed(zorv::Errc::eof, now);
    core.close();
    for (auto& op : ops) check(op->done);
    for (auto& p : pings) check(p->done);
    return 0;
}
