/*
 * Holds either a T or a non-empty Error in one variant. ok() reports which, and the accessors
 * assert that the caller checked first.
 */
#pragma once
// Result<T>: a value or an Error, for functions that produce something or fail.

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace zorv {

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {
        // An Error that tests false holds no failure, so a failed Result must be built from one
        // that tests true.
        assert(std::get<1>(state_) && "a failed Result needs an error");
    }
    // Lets a function return an error-code enum such as Errc::eof directly.
    template <typename Enum, typename = std::enable_if_t<std::is_error_code_enum_v<Enum>>>
    Result(Enum e) : Result(Error(e)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(state_);
    }
    // On an rvalue Result, the value is moved out rather than copied.
    T&& value() && {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& {
        assert(!ok() && "error() of a successful Result");
        return std::get<1>(state_);
    }

  private:
    std::variant<T, Error> state_;
};

}  // namespace zorv
