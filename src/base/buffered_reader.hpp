#pragma once
// A read buffer of fixed capacity in front of a ByteReader. It is itself a ByteReader, and it
// lets a parser look at the bytes already buffered and take only what it needs: whatever the
// parser leaves stays in the buffer and is read next, in order.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/io.hpp"

namespace zorv {

template <ByteReader R>
class BufferedReader {
  public:
    // The buffer is left uninitialised, so its pages take memory only once bytes arrive: an
    // idle connection holds little of it.
    BufferedReader(R& source, size_t capacity)
        : source_(source),
          buffer_(std::make_unique_for_overwrite<uint8_t[]>(capacity)),
          capacity_(capacity) {
        assert(capacity > 0 && "a buffered reader needs room for at least one byte");
    }
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    size_t capacity() const noexcept { return capacity_; }

    // The bytes read from the source and not consumed yet.
    Bytes buffered() const noexcept { return Bytes(buffer_.get() + begin_, end_ - begin_); }

    void consume(size_t n) noexcept {
        assert(n <= end_ - begin_ && "consume beyond the buffered bytes");
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

    // One read from the source into the free room behind the buffered bytes. Needs room: call it
    // only while fewer than capacity() bytes are buffered.
    awaitable<Error> fill() {
        if (begin_ > 0) {
            std::copy(buffer_.get() + begin_, buffer_.get() + end_, buffer_.get());
            end_ -= begin_;
            begin_ = 0;
        }
        assert(end_ < capacity_ && "fill on a full buffer");
        Result<size_t> n =
            co_await source_.read_some(MutableBytes(buffer_.get() + end_, capacity_ - end_));
        if (!n) co_return n.error();
        end_ += *n;
        co_return Error();
    }

    // Buffered bytes first. With nothing buffered, a read at least as large as the buffer goes
    // straight to the source instead of being copied twice.
    awaitable<Result<size_t>> read_some(MutableBytes out) {
        if (out.empty()) co_return size_t{0};
        if (begin_ == end_) {
            if (out.size() >= capacity_) co_return co_await source_.read_some(out);
            if (Error e = co_await fill()) co_return e;
        }
        Bytes ready = buffered();
        size_t n = std::min(out.size(), ready.size());
        std::copy_n(ready.begin(), n, out.begin());
        consume(n);
        co_return n;
    }

  private:
    R& source_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace zorv
