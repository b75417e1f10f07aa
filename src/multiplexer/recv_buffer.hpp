#pragma once
// A stream's received and not yet read bytes: a ring that grows (by doubling) only to what has
// arrived. The peer's receive window bounds what can arrive, so the ring stays within it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zorv::mux::detail {

class RecvBuffer {
  public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(std::span<const uint8_t> bytes);
    // Moves up to out.size() bytes out; returns how many.
    size_t read(std::span<uint8_t> out);

  private:
    void grow(size_t needed);

    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;  // a power of two, or 0
    size_t head_ = 0;      // index of the oldest byte
    size_t size_ = 0;
};

}  // namespace zorv::mux::detail
