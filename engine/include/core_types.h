#pragma once
// The engine core's small values: what a call gives back (a value, or the error that stopped it,
// carried with the result), the format of a channel's samples and the peaks of a block.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace chime {

// An engine error code (the BASS_ERROR_* numbers of engine.h, never 0) and what there is to say
// about it.
struct Error {
    int code = 0;
    std::string message;
};

// Success, or the error that stopped a call.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}  // NOLINT: an error is a failed status
    bool ok() const { return error_.code == 0; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

  private:
    Error error_;
};

// A value, or the error that stopped the call that was to make it.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}      // NOLINT: a value is a result
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: so is an error
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const Error& error() const { return error_; }

  private:
    std::optional<T> value_;
    Error error_;
};

// The samples a channel delivers: interleaved, 16-bit unless isFloat.
struct Format {
    int rate = 0;
    int channels = 0;
    bool isFloat = false;
    int FrameBytes() const { return channels * (isFloat ? 4 : 2); }
    // Exact: bytes divided by the bytes of one second.
    double BytesToSeconds(int64_t bytes) const;
    // The nearest whole frame; -1 for a time that is not a time.
    int64_t SecondsToBytes(double seconds) const;
};

// Peak magnitudes scaled to 0..32768: left of the even channels, right of the odd ones (a mono
// block gives its one channel to both).
struct Levels {
    int left = 0;
    int right = 0;
};

}  // namespace chime
