// Overflow-checked size arithmetic for readers. Every row, plane and picture
// size computed from header fields goes through these, so a forged width or
// count cannot wrap a product into a small allocation. On overflow they call
// the reader's own raiser (its invalid-format error), which never returns.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/errors.h"

namespace velmaro {

// A function that throws a format's own error; it must not return. Readers
// define one per cause, e.g. `[] { RaiseMalformed("PNG"); }`
// (a lambda without captures converts to this type).
using Raiser = void (*)();

// Calls `raise`; should it return after all, throws a generic invalid-graphic
// error so that no caller ever continues past a failed check.
[[noreturn]] void RaiseWith(Raiser raise);

inline std::uint64_t CheckedMul(std::uint64_t a, std::uint64_t b, Raiser raise) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) RaiseWith(raise);
    return r;
}

inline std::uint64_t CheckedMul(std::uint64_t a, std::uint64_t b, std::uint64_t c, Raiser raise) {
    return CheckedMul(CheckedMul(a, b, raise), c, raise);
}

inline std::uint64_t CheckedAdd(std::uint64_t a, std::uint64_t b, Raiser raise) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) RaiseWith(raise);
    return r;
}

// Subtraction that refuses to go below zero.
inline std::uint64_t CheckedSub(std::uint64_t a, std::uint64_t b, Raiser raise) {
    if (b > a) RaiseWith(raise);
    return a - b;
}

// Bytes of one stored row: width x bitsPerPixel bits, rounded up to whole
// bytes, then up to a multiple of `alignment` bytes (1 = no padding, 4 = the
// BMP rule). Alignment 0 counts as 1.
inline std::uint64_t RowBytes(std::uint64_t width, std::uint64_t bitsPerPixel, std::uint64_t alignment,
                              Raiser raise) {
    if (alignment == 0) alignment = 1;
    const std::uint64_t bits = CheckedMul(width, bitsPerPixel, raise);
    const std::uint64_t bytes = bits / 8 + (bits % 8 != 0);
    const std::uint64_t rem = bytes % alignment;
    return rem == 0 ? bytes : CheckedAdd(bytes, alignment - rem, raise);
}

// A 64-bit value as a signed 32-bit one (a bitmap side, a count), or raise.
inline int CheckedInt(std::uint64_t v, Raiser raise) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) RaiseWith(raise);
    return static_cast<int>(v);
}

}  // namespace velmaro
