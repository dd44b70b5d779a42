// ByteReader: a bounded view of a file's bytes with a read position. Every
// call checks what remains before it reads and, when bytes are missing,
// raises the error the reader was created with (the format's own truncation
// text), so a parser written on it cannot read outside its data. `sub(n)`
// gives a reader limited to the next n bytes (a chunk, a directory entry, a
// layer record) and moves past them; whatever the sub-reader does, it never
// sees beyond its n bytes.
//
//   ByteReader in(bytes, [] { RaiseMalformed("PNG"); });
//   auto chunk = in.sub(length);        // raises if fewer than length remain
//   const std::uint32_t w = chunk.u32be();
//
// StreamWindow reads n bytes of a stream into memory only after n has been
// checked against what the stream holds, so a length field alone never makes
// a large allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/checked.h"

namespace velmaro {

class TStream;

class ByteReader {
public:
    ByteReader(std::span<const std::uint8_t> data, Raiser truncated) : data_(data), raise_(truncated) {}

    std::uint8_t u8() {
        need(1);
        return data_[pos_++];
    }
    std::uint16_t u16le() {
        need(2);
        const std::uint8_t* p = data_.data() + pos_;
        pos_ += 2;
        return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }
    std::uint16_t u16be() {
        need(2);
        const std::uint8_t* p = data_.data() + pos_;
        pos_ += 2;
        return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    }
    std::uint32_t u32le() {
        need(4);
        const std::uint8_t* p = data_.data() + pos_;
        pos_ += 4;
        return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
               (std::uint32_t(p[3]) << 24);
    }
    std::uint32_t u32be() {
        need(4);
        const std::uint8_t* p = data_.data() + pos_;
        pos_ += 4;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
               std::uint32_t(p[3]);
    }
    std::int16_t i16le() { return static_cast<std::int16_t>(u16le()); }
    std::int16_t i16be() { return static_cast<std::int16_t>(u16be()); }
    std::int32_t i32le() { return static_cast<std::int32_t>(u32le()); }
    std::int32_t i32be() { return static_cast<std::int32_t>(u32be()); }
    std::uint64_t u64le() {
        need(8);
        const std::uint64_t lo = u32le();
        return lo | (std::uint64_t(u32le()) << 32);
    }
    std::uint64_t u64be() {
        need(8);
        const std::uint64_t hi = u32be();
        return (hi << 32) | u32be();
    }

    // The next n bytes as a span, moving past them.
    std::span<const std::uint8_t> bytes(std::uint64_t n) {
        need(n);
        const auto r = data_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return r;
    }
    void skip(std::uint64_t n) {
        need(n);
        pos_ += static_cast<std::size_t>(n);
    }
    // Moves to `offset` from the start of this reader's bytes; the end itself
    // is a valid position, anything past it raises.
    void seek(std::uint64_t offset) {
        if (offset > data_.size()) RaiseWith(raise_);
        pos_ = static_cast<std::size_t>(offset);
    }
    // A reader of the next n bytes, with the same error; this one moves past them.
    ByteReader sub(std::uint64_t n) { return ByteReader(bytes(n), raise_); }
    // A reader of the bytes [offset, offset + n) without moving this one.
    ByteReader at(std::uint64_t offset, std::uint64_t n) const {
        if (offset > data_.size() || n > data_.size() - offset) RaiseWith(raise_);
        return ByteReader(data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n)), raise_);
    }

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool has(std::uint64_t n) const { return n <= remaining(); }
    bool atEnd() const { return pos_ == data_.size(); }
    // Everything this reader covers, and what is left from the position on.
    std::span<const std::uint8_t> data() const { return data_; }
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
    Raiser raiser() const { return raise_; }
    [[noreturn]] void fail() const { RaiseWith(raise_); }

private:
    void need(std::uint64_t n) const {
        if (n > data_.size() - pos_) RaiseWith(raise_);
    }
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    Raiser raise_;
};

// n bytes of a stream from its position, held in memory. The count is checked
// against the bytes the stream holds before anything is allocated; fewer
// bytes raise `truncated`.
class StreamWindow {
public:
    StreamWindow(TStream& stream, std::uint64_t n, Raiser truncated);
    // All that remains of the stream from its position.
    static StreamWindow Rest(TStream& stream, Raiser truncated);

    ByteReader reader() const { return ByteReader(bytes(), raise_); }
    std::span<const std::uint8_t> bytes() const { return {buf_.data(), buf_.size()}; }
    std::size_t size() const { return buf_.size(); }

private:
    std::vector<std::uint8_t> buf_;
    Raiser raise_;
};

}  // namespace velmaro
