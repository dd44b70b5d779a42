// Bit readers over a bounded span of bytes: most significant bit first (fax
// codes, TIFF LZW) and least significant bit first (GIF LZW). Past the end
// of the bytes every bit reads as 0 and the position stops at the end, so a
// decoder can never read outside its block; it asks Left() or Exhausted() to
// tell real bits from padding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmaro {

class MsbBitReader {
public:
    MsbBitReader() = default;
    explicit MsbBitReader(std::span<const std::uint8_t> data) : data_(data), total_(data.size() * 8) {}

    std::size_t Position() const { return pos_; }  // bits consumed
    std::size_t Size() const { return total_; }
    std::size_t Left() const { return total_ - pos_; }
    bool Exhausted() const { return pos_ >= total_; }

    // The next n bits (0 <= n <= 25) without consuming them; zeros past the end.
    std::uint32_t Peek(unsigned n) const {
        if (n == 0) return 0;
        const std::size_t byte = pos_ >> 3;
        std::uint32_t v;
        if (byte + 3 < data_.size()) {
            v = (std::uint32_t(data_[byte]) << 24) | (std::uint32_t(data_[byte + 1]) << 16) |
                (std::uint32_t(data_[byte + 2]) << 8) | data_[byte + 3];
        } else {
            v = (At(byte) << 24) | (At(byte + 1) << 16) | (At(byte + 2) << 8) | At(byte + 3);
        }
        return (v << (pos_ & 7)) >> (32 - n);
    }
    // Reads n bits (0 <= n <= 25).
    std::uint32_t Read(unsigned n) {
        const std::uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    // One bit; 0 past the end.
    unsigned Bit() {
        if (pos_ >= total_) return 0;
        const unsigned b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        ++pos_;
        return b;
    }
    void Skip(std::size_t n) { pos_ = n >= Left() ? total_ : pos_ + n; }
    void AlignToByte() { pos_ = std::min(total_, (pos_ + 7) & ~std::size_t(7)); }
    void Seek(std::size_t bit) { pos_ = std::min(total_, bit); }

private:
    std::uint32_t At(std::size_t i) const { return i < data_.size() ? data_[i] : 0u; }
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::size_t total_ = 0;
};

class LsbBitReader {
public:
    LsbBitReader() = default;
    explicit LsbBitReader(std::span<const std::uint8_t> data) : data_(data), total_(data.size() * 8) {}

    std::size_t Position() const { return pos_; }
    std::size_t Size() const { return total_; }
    std::size_t Left() const { return total_ - pos_; }
    bool Exhausted() const { return pos_ >= total_; }

    // The next n bits (0 <= n <= 25), the first bit read as bit 0; zeros past the end.
    std::uint32_t Peek(unsigned n) const {
        if (n == 0) return 0;
        const std::size_t byte = pos_ >> 3;
        std::uint32_t v;
        if (byte + 3 < data_.size()) {
            v = std::uint32_t(data_[byte]) | (std::uint32_t(data_[byte + 1]) << 8) |
                (std::uint32_t(data_[byte + 2]) << 16) | (std::uint32_t(data_[byte + 3]) << 24);
        } else {
            v = At(byte) | (At(byte + 1) << 8) | (At(byte + 2) << 16) | (At(byte + 3) << 24);
        }
        return (v >> (pos_ & 7)) & ((std::uint32_t(1) << n) - 1);
    }
    std::uint32_t Read(unsigned n) {
        const std::uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    unsigned Bit() { return Read(1); }
    void Skip(std::size_t n) { pos_ = n >= Left() ? total_ : pos_ + n; }
    void AlignToByte() { pos_ = std::min(total_, (pos_ + 7) & ~std::size_t(7)); }
    void Seek(std::size_t bit) { pos_ = std::min(total_, bit); }

private:
    std::uint32_t At(std::size_t i) const { return i < data_.size() ? data_[i] : 0u; }
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::size_t total_ = 0;
};

}  // namespace velmaro
