#pragma once
// Drives a session core in virtual time: feed it bytes, drain what it writes, move the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "multiplexer/core.hpp"

namespace zorv::mux::detail {

using namespace std::chrono_literals;
using ByteVector = std::vector<uint8_t>;

// "00 01 0a" -> {0x00, 0x01, 0x0a}
inline ByteVector hex(std::string_view text) {
    ByteVector out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline ByteVector frame(FrameType type, uint16_t flags, uint32_t id, uint32_t length,
                        const ByteVector& payload = {}) {
    auto h = FrameHeader::make(type, flags, id, length).encode();
    ByteVector out(h.size() + payload.size());
    std::copy(payload.begin(), payload.end(), std::copy(h.begin(), h.end(), out.begin()));
    return out;
}

inline ByteVector operator+(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Wake final : Wakeable {
    int count = 0;
    void wake() override { ++count; }
};

class CoreTest : public ::testing::Test {
  protected:
    // The client's settings; keep-alive only where a test asks for it, so that it does not
    // write pings into the middle of other tests.
    static Settings quiet() {
        Settings settings;
        settings.enable_keepalive = false;
        return settings;
    }

    void make(Role role = Role::client, Settings settings = quiet()) {
        core = std::make_unique<SessionCore>(role, settings, "192.0.2.7:9000", now);
    }
    void SetUp() override { make(); }

    void feed(const ByteVector& bytes) { core->receive(bytes, now); }

    // Everything the core has handed over, as written by a connection that takes it all.
    ByteVector drain() {
        ByteVector out;
        std::array<std::span<const uint8_t>, 16> pieces;
        while (size_t k = core->gather(pieces)) {
            size_t n = 0;
            for (size_t i = 0; i < k; ++i) {
                out.insert(out.end(), pieces[i].begin(), pieces[i].end());
                n += pieces[i].size();
            }
            core->wrote(n, now);
        }
        return out;
    }

    void advance(Duration d) {
        now += d;
        core->on_timeout(now);
    }

    // Opens a stream and writes its opening frame.
    std::shared_ptr<StreamData> open() {
        EXPECT_TRUE(core->take_open_slot(&wake));
        WriteOp op(&wake);
        auto s = core->open_stream(now, op);
        drain();
        EXPECT_TRUE(op.done && !op.result) << op.result.message();
        return s.ok() ? *s : nullptr;
    }

    // Lets the peer open `id` and accepts it, writing the ACK.
    std::shared_ptr<StreamData> accept(uint32_t id) {
        feed(frame(FrameType::window_update, flag::syn, id, 0));
        auto s = core->take_accepted(&wake);
        EXPECT_TRUE(s);
        if (!s) return nullptr;
        WriteOp op(&wake);
        EXPECT_TRUE(core->grant(*s, now, op));
        drain();
        return s;
    }

    ByteVector read(StreamData& s, size_t max) {
        ByteVector out(max);
        auto r = core->read(s, out, now, &wake);
        EXPECT_FALSE(r.error) << r.error.message();
        out.resize(r.n);
        return out;
    }

    std::string cause() const { return core->shutdown_cause().message(); }

    log::Capture logs;
    TimePoint now = TimePoint{} + 1000h;
    std::unique_ptr<SessionCore> core;
    Wake wake;
};

}  // namespace zorv::mux::detail
