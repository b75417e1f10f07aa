#pragma once
// Byte counting on the player relay's writes: every write reports its count to the dashboard.

#include <cstdint>
#include <functional>
#include <utility>

#include "base/io.hpp"

namespace zorv::client {

template <ByteWriter W>
class countingWriter {
  public:
    countingWriter(W& to, std::function<void(int64_t)> counter)
        : dst(to), add(std::move(counter)) {}

    // One write to the destination, then its count, also when it failed (our writers report
    // only whether every byte went out, so a failed write counts 0).
    awaitable<Error> write(Bytes p) {
        Error e = co_await dst.write(p);
        add(e ? 0 : static_cast<int64_t>(p.size()));
        co_return e;
    }

  private:
    W& dst;
    std::function<void(int64_t)> add;
};

struct byteCounter {
    std::function<void(int64_t)> add;

    template <ByteWriter W>
    countingWriter<W> Wrap(W& dst) const {
        return countingWriter<W>(dst, add);
    }
};

}  // namespace zorv::client
