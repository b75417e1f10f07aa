/*
 * Holds a stream's unread bytes in a ring whose capacity is 0 or a power of two, so positions wrap
 * with a mask. append grows the ring when the bytes do not fit, and both append and read copy in
 * at most two pieces around the wrap point.
 */
#include "multiplexer/recv_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace zorv::mux::detail {

// Capacity starts at 4096 or more and doubles until it fits: needed 10000 from empty gives 4096,
// 8192, 16384. The old contents are unwrapped to the start, so head_ becomes 0.
void RecvBuffer::grow(size_t needed) {
    size_t capacity = std::max<size_t>(capacity_, 4096);
    while (capacity < needed) capacity *= 2;
    auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    // With capacity_ 0, size_ is also 0, so the copy is skipped.
    size_t first = std::min(size_, capacity_ - head_);
    if (size_ > 0) {
        std::memcpy(data.get(), data_.get() + head_, first);
        std::memcpy(data.get() + first, data_.get(), size_ - first);
    }
    data_ = std::move(data);
    capacity_ = capacity;
    head_ = 0;
}

void RecvBuffer::append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > capacity_) grow(size_ + bytes.size());
    // The mask works only because the capacity is a power of two. Example: capacity 8, head 6,
    // size 3 gives tail 1.
    size_t tail = (head_ + size_) & (capacity_ - 1);
    size_t first = std::min(bytes.size(), capacity_ - tail);
    std::memcpy(data_.get() + tail, bytes.data(), first);
    // The wrapped remainder is copied here, and it is zero bytes when nothing wraps.
    std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
}

size_t RecvBuffer::read(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    size_t first = std::min(n, capacity_ - head_);
    std::memcpy(out.data(), data_.get() + head_, first);
    std::memcpy(out.data() + first, data_.get(), n - first);
    head_ = (head_ + n) & (capacity_ - 1);
    size_ -= n;
    // An empty ring restarts at index 0, so the next append is contiguous.
    if (size_ == 0) head_ = 0;
    return n;
}

}  // namespace zorv::mux::detail
