#pragma once
// A value, or the words that say why it could not be had: what the sending library's calls give
// back, so that each failure reaches the user with its own reason.

#include <optional>
#include <string>
#include <utility>

namespace chime::send {

// The words of a failure, in a user's terms ("no network: ...").
struct Failure {
    std::string message;
};

template <typename T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : value_(std::move(value)) {}              // NOLINT: a value is a result
    Expected(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: so is a failure
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return failure_.message; }

  private:
    std::optional<T> value_;
    Failure failure_;
};

}  // namespace chime::send
