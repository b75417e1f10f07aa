#include "scenarios.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

namespace zorv::interop {
namespace {

using mux::MuxErrc;

// Both streams report the session's peer, whichever side opened them.
Error check_address(const Side& side, const mux::Stream& stream) {
    if (stream.remote_address() == side.peer_address) return Error();
    return make_error(fmt::format("stream {}: remote address {}, want {}", stream.id(),
                                  stream.remote_address(), side.peer_address));
}

// streams: on each stream the opener greets and half-closes; the acceptor reads to the end of
// data, answers after that FIN and half-closes in turn, after which its writes fail. The peer
// opens p and we answer; we open m, read on after our own FIN and see the peer's end of data.
awaitable<Error> streams_answer(Side side) {
    auto p = co_await accept(side, "stream p");
    if (!p.ok()) co_return p.error();
    auto& s = **p;
    if (Error e = check_address(side, s)) co_return e;
    CO_TRY(expect(s, "hello from peer"));
    CO_TRY(expect_eof(s, "the greeting"));
    CO_TRY(expect_eof(s, "the greeting, read again"));
    CO_TRY(send(s, "reply to hello from peer"));
    co_await s.close();
    co_return expect_failure("writing after close", co_await s.write(text_bytes("x")),
                             MuxErrc::stream_closed);
}

awaitable<Error> streams_greet(Side side) {
    auto m = co_await open(side, "stream m");
    if (!m.ok()) co_return m.error();
    auto& s = **m;
    if (Error e = check_address(side, s)) co_return e;
    CO_TRY(send(s, "hello from mirror"));
    co_await s.close();
    CO_TRY(expect(s, "reply to hello from mirror"));
    co_return co_await expect_eof(s, "the reply");
}

awaitable<Error> streams(Side& side) {
    std::vector<awaitable<Error>> both;
    both.push_back(streams_answer(side));
    both.push_back(streams_greet(side));
    CO_TRY(all_of(std::move(both)));
    co_return co_await barrier(side);
}

// bulk: 4 streams each way, every one carrying bulk_size / 8 bytes in both directions at once.
constexpr int bulk_per_side = 4;

awaitable<Error> bulk_opened(Side side, int index) {
    auto s = co_await open(side, fmt::format("bulk stream {}", index));
    if (!s.ok()) co_return s.error();
    uint8_t header = static_cast<uint8_t>(index);
    CO_TRY((*s)->write({&header, 1}));
    co_return co_await transfer(*s, pattern_seed(side.is_client(), index, true),
                                pattern_seed(side.is_client(), index, false),
                                side.bulk_size / (2 * bulk_per_side));
}

awaitable<Error> bulk_accepted(Side side, std::shared_ptr<std::set<int>> seen) {
    auto s = co_await accept(side, "a bulk stream");
    if (!s.ok()) co_return s.error();
    uint8_t header = 0;
    auto n = co_await (*s)->read_some({&header, 1});
    if (!n.ok()) co_return n.error().wrap("reading a bulk stream's index");
    int index = header;
    if (index >= bulk_per_side || !seen->insert(index).second) {
        co_return make_error(fmt::format("unexpected bulk stream index {}", index));
    }
    co_return co_await transfer(*s, pattern_seed(!side.is_client(), index, false),
                                pattern_seed(!side.is_client(), index, true),
                                side.bulk_size / (2 * bulk_per_side));
}

awaitable<Error> bulk(Side& side) {
    auto seen = std::make_shared<std::set<int>>();
    std::vector<awaitable<Error>> work;
    for (int i = 0; i < bulk_per_side; ++i) {
        work.push_back(bulk_opened(side, i));
        work.push_back(bulk_accepted(side, seen));
    }
    CO_TRY(all_of(std::move(work)));
    co_return co_await barrier(side);
}

// ping: three pings each way; the peer's are answered by our session on its own.
awaitable<Error> ping(Side& side) {
    for (int i = 0; i < 3; ++i) {
        auto rtt = co_await side.session->ping();
        if (!rtt.ok()) co_return rtt.error().wrap(fmt::format("ping {}", i));
        if (rtt->count() <= 0 || *rtt > std::chrono::seconds(1)) {
            co_return make_error(fmt::format("ping {}: round trip {} ns", i, rtt->count()));
        }
    }
    co_return co_await barrier(side);
}

// Our first stream k, once the peer has taken it off its accept queue.
awaitable<Result<StreamPtr>> open_first(Side& side) {
    auto k = co_await open(side, "stream k");
    if (!k.ok()) co_return k;
    if (Error e = co_await expect(**k, "accepted k")) co_return e;
    co_return k;
}

// reset-by-peer: the peer's queue of one refuses our second waiting stream with RST.
awaitable<Error> reset_by_peer(Side& side) {
    auto k = co_await open_first(side);
    if (!k.ok()) co_return k.error();
    auto a = co_await open(side, "stream a");
    if (!a.ok()) co_return a.error();
    auto b = co_await open(side, "stream b");
    if (!b.ok()) co_return b.error();
    CO_TRY(send(**a, "a"));
    CO_TRY(send(**k, "opened a and b"));
    uint8_t byte = 0;
    auto read = co_await (*b)->read_some({&byte, 1});
    if (Error e = expect_failure("reading the refused stream", read.ok() ? Error() : read.error(),
                                 MuxErrc::connection_reset)) {
        co_return e;
    }
    if (Error e =
            expect_failure("writing the refused stream", co_await (*b)->write(text_bytes("b")),
                           MuxErrc::connection_reset)) {
        co_return e;
    }
    CO_TRY(send(**k, "b was reset"));
    CO_TRY(expect(**a, "still fine"));
    co_await (*a)->close();
    CO_TRY(expect_eof(**a, "stream a"));
    co_return co_await finish(side, **k);
}

// reset-by-mirror: the peer opens 257 streams; our queue of 256 refuses the last with RST. We
// then accept the 256 others and half-close them, which the peer sees as a plain end of data.
awaitable<Error> reset_by_mirror(Side& side) {
    constexpr int backlog = 256;
    auto k = co_await open_first(side);
    if (!k.ok()) co_return k.error();
    CO_TRY(expect(**k, "opened 257"));
    std::vector<StreamPtr> queued;
    for (int i = 0; i < backlog; ++i) {
        auto s = co_await accept(side, fmt::format("queued stream {}", i + 1));
        if (!s.ok()) co_return s.error();
        co_await (*s)->close();
        queued.push_back(*s);
    }
    for (auto& s : queued) CO_TRY(expect_eof(*s, fmt::format("queued stream {}", s->id())));
    co_return co_await finish(side, **k);
}

// goaway: after the peer's Go Away 0 our opens fail, while stream e goes on and the peer's new
// stream f is still accepted.
awaitable<Error> goaway(Side& side) {
    auto e = co_await open(side, "stream e");
    if (!e.ok()) co_return e.error();
    CO_TRY(send(**e, "before goaway"));
    CO_TRY(expect(**e, "goaway sent"));
    auto refused = co_await side.session->open();
    if (Error err =
            expect_failure("opening after go away", refused.ok() ? Error() : refused.error(),
                           MuxErrc::remote_go_away)) {
        co_return err;
    }
    CO_TRY(send(**e, "open refused"));
    auto f = co_await accept(side, "stream f after go away");
    if (!f.ok()) co_return f.error();
    CO_TRY(expect(**f, "opened after goaway"));
    CO_TRY(send(**f, "accepted after goaway"));
    co_await (*f)->close();
    CO_TRY(expect_eof(**f, "stream f"));
    co_return co_await finish(side, **e);
}

// session-end: the peer writes its last words on our stream s and closes its session. We see
// the end of the session first, then still read the buffered words and the end of data.
awaitable<Error> session_end(Side& side) {
    auto s = co_await open(side, "stream s");
    if (!s.ok()) co_return s.error();
    CO_TRY(send(**s, "ready"));
    auto extra = co_await side.session->accept();
    if (extra.ok()) co_return make_error("accept after the end of the session succeeded");
    if (!extra.error().is(Errc::eof)) co_return extra.error().wrap("the session ended with");
    auto refused = co_await side.session->open();
    if (Error e =
            expect_failure("opening after the end of the session",
                           refused.ok() ? Error() : refused.error(), MuxErrc::session_shutdown)) {
        co_return e;
    }
    Error write = co_await (*s)->write(text_bytes("too late"));
    if (!write.is(MuxErrc::stream_closed) && !write.is(MuxErrc::session_shutdown)) {
        co_return expect_failure("writing after the end of the session", write,
                                 MuxErrc::stream_closed);
    }
    CO_TRY(expect(**s, "last words"));
    co_return co_await expect_eof(**s, "stream s after the end of the session");
}

}  // namespace

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"streams", streams, ""},
        {"bulk", bulk, ""},
        {"ping", ping, ""},
        {"reset-by-peer", reset_by_peer, ""},
        {"reset-by-mirror", reset_by_mirror,
         "[WARN] yamux: backlog exceeded, forcing connection reset"},
        {"goaway", goaway, ""},
        {"session-end", session_end, ""},
    };
    return all;
}

}  // namespace zorv::interop
