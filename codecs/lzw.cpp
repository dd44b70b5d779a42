#include "codecs/lzw.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "platform/bit_reader.h"

namespace velmaro {

namespace {

constexpr unsigned kMaxBits = 12;
constexpr unsigned kTableSize = 1u << kMaxBits;  // 4096 codes
constexpr std::size_t kMaxChain = kTableSize;    // a longer prefix chain is a cycle

// The rules that tell the two formats apart.
struct LzwRules {
    unsigned minBits;    // literal bits: clear = 2^minBits
    unsigned early;      // 1: the width grows one code before 2^width
    bool gif;            // codes at or above the next free code repeat the last string
    std::uint8_t mask;   // every pixel is masked with it
    bool stopAtFirst;    // damaged already: stop at the first code that is not a clear
};

enum class LzwEnd { EndCode, Full, DataEnded, ChainTooLong, BadCode };

// The table and the stack a string is unwound into. Entries are written
// before they are read, except by damaged data, which then reads zeros or
// entries of an earlier table: always codes below 4096.
struct LzwTables {
    std::array<std::uint16_t, kTableSize> prefix{};
    std::array<std::uint8_t, kTableSize> suffix{};
    std::array<std::uint8_t, kMaxChain + 2> stack{};
};

// Runs the decoder over `in` into `out`. Sink: Full(), and PutReversed(p, n)
// taking the n bytes at p last to first.
template <class Reader, class Sink>
LzwEnd RunLzw(Reader& in, const LzwRules& r, Sink& out, LzwTables& t) {
    const unsigned clear = 1u << r.minBits;
    const unsigned end = clear + 1;
    unsigned width = r.minBits + 1;
    unsigned limit = 1u << width;
    unsigned next = clear + 2;
    bool adding = true;
    bool fresh = true;  // no previous code: the start, or just after a clear
    unsigned prev = 0;
    std::uint8_t first = 0;
    unsigned code = 0;
    auto* stack = t.stack.data();

    const auto read = [&]() {
        if (in.Left() < width) return false;
        code = in.Read(width);
        return true;
    };

    if (!read()) return LzwEnd::DataEnded;
    for (;;) {
        if (out.Full()) return LzwEnd::Full;
        if (code == clear) {
            width = r.minBits + 1;
            limit = 1u << width;
            next = clear + 2;
            adding = true;
            fresh = true;
            if (!read()) return LzwEnd::DataEnded;
            continue;  // a clear after a clear is one more clear
        }
        if (code == end) return LzwEnd::EndCode;
        if (r.stopAtFirst) return LzwEnd::ChainTooLong;
        if (fresh) {
            // The first code of a table is a literal; GIF takes any code
            // here, masked to a pixel.
            if (!r.gif && code >= clear) return LzwEnd::BadCode;
            fresh = false;
            prev = code;
            first = static_cast<std::uint8_t>(code & r.mask);
            out.PutReversed(&first, 1);
        } else {
            const unsigned incoming = code;
            std::size_t sp = 0;
            if (code >= next) {
                if (!r.gif && code > next) return LzwEnd::BadCode;
                stack[sp++] = first;
                code = prev;
            }
            while (code >= clear) {
                if (sp > kMaxChain) return LzwEnd::ChainTooLong;
                stack[sp++] = t.suffix[code];
                code = t.prefix[code];
            }
            first = static_cast<std::uint8_t>(code & r.mask);
            stack[sp++] = first;
            out.PutReversed(stack, sp);
            if (adding) {
                t.prefix[next] = static_cast<std::uint16_t>(prev);
                t.suffix[next] = first;
                ++next;
                if (next == kTableSize) {
                    adding = false;  // until the next clear
                } else if (next >= limit - r.early && width < kMaxBits) {
                    ++width;
                    limit <<= 1;
                }
            }
            prev = incoming;
        }
        if (!read()) return out.Full() ? LzwEnd::Full : LzwEnd::DataEnded;
    }
}

// GIF rows: one index byte a pixel, rows in order or in the four interlace
// passes. Full once the last row of the last pass is done.
class GifRows {
public:
    GifRows(std::uint8_t* base, std::size_t width, std::size_t height, bool interlaced)
        : base_(base), width_(width), height_(height), interlaced_(interlaced), row_(base) {}

    bool Full() const { return y_ >= height_; }

    void PutReversed(const std::uint8_t* s, std::size_t n) {
        while (n > 0 && y_ < height_) {
            const std::size_t k = std::min(n, width_ - x_);
            std::uint8_t* d = row_ + x_;
            for (std::size_t i = 0; i < k; ++i) d[i] = s[n - 1 - i];
            n -= k;
            x_ += k;
            if (x_ == width_) NextRow();
        }
    }

private:
    void NextRow() {
        static constexpr std::size_t kStart[4] = {0, 4, 2, 1};
        static constexpr std::size_t kStep[4] = {8, 8, 4, 2};
        x_ = 0;
        if (!interlaced_) {
            ++y_;
        } else {
            y_ += kStep[pass_];
            while (y_ >= height_ && pass_ < 3) {
                ++pass_;
                y_ = kStart[pass_];
            }
        }
        if (y_ < height_) row_ = base_ + y_ * width_;
    }

    std::uint8_t* base_;
    std::size_t width_, height_;
    bool interlaced_;
    std::size_t x_ = 0, y_ = 0;
    int pass_ = 0;
    std::uint8_t* row_;
};

// TIFF strips: bytes in order up to the strip's size.
class LinearBytes {
public:
    LinearBytes(std::uint8_t* out, std::size_t size) : out_(out), size_(size) {}
    bool Full() const { return pos_ >= size_; }
    void PutReversed(const std::uint8_t* s, std::size_t n) {
        const std::size_t k = std::min(n, size_ - pos_);
        std::uint8_t* d = out_ + pos_;
        for (std::size_t i = 0; i < k; ++i) d[i] = s[n - 1 - i];
        pos_ += k;
    }
    std::size_t Produced() const { return pos_; }

private:
    std::uint8_t* out_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

TGifLzwOutcome DecodeGifLzw(std::span<const std::uint8_t> encoded, int width, int height, bool interlaced,
                            int colourBits, std::span<std::uint8_t> pixels) {
    TGifLzwOutcome outcome;
    if (width <= 0 || height <= 0 || encoded.empty()) {
        outcome.dataEnded = width > 0 && height > 0;
        return outcome;
    }
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    if (pixels.size() / w < h) return outcome;  // the caller's buffer is too small: nothing is written

    unsigned minBits = encoded[0];
    if (minBits < 2 || minBits > 9) {
        outcome.codeSizeOutOfRange = true;
        minBits = std::clamp(minBits, 2u, 9u);
    }
    // The sub-blocks joined into one run of bits, up to the zero-length
    // block; a length that runs past the data takes what there is.
    std::vector<std::uint8_t> bits;
    bits.reserve(encoded.size());
    for (std::size_t pos = 1; pos < encoded.size();) {
        const std::size_t len = encoded[pos++];
        if (len == 0) break;
        const std::size_t k = std::min(len, encoded.size() - pos);
        bits.insert(bits.end(), encoded.begin() + static_cast<std::ptrdiff_t>(pos),
                    encoded.begin() + static_cast<std::ptrdiff_t>(pos + k));
        pos += k;
    }

    const int cb = std::clamp(colourBits, 1, 8);
    const LzwRules rules{minBits, 0, true, static_cast<std::uint8_t>((1u << cb) - 1), outcome.codeSizeOutOfRange};
    LsbBitReader in(bits);
    GifRows rows(pixels.data(), w, h, interlaced);
    auto tables = std::make_unique<LzwTables>();
    switch (RunLzw(in, rules, rows, *tables)) {
        case LzwEnd::ChainTooLong:
            outcome.chainTooLong = !outcome.codeSizeOutOfRange;
            break;
        case LzwEnd::DataEnded:
            outcome.dataEnded = !rows.Full();
            break;
        default:
            break;
    }
    return outcome;
}

void TTIFFLZWDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                  std::size_t unpackedSize) {
    corrupted_ = false;
    produced_ = 0;
    if (packedSize == 0 || unpackedSize == 0 || !source || !target) return;
    const std::span<const std::uint8_t> data(source, packedSize);
    LinearBytes out(target, unpackedSize);
    auto tables = std::make_unique<LzwTables>();
    LzwEnd result;
    if (packedSize >= 2 && data[0] == 0x00 && (data[1] & 0x01)) {
        // The old bit-reversed form: least significant bit first, no early change.
        LsbBitReader in(data);
        result = RunLzw(in, LzwRules{8, 0, false, 0xFF, false}, out, *tables);
    } else {
        MsbBitReader in(data);
        result = RunLzw(in, LzwRules{8, 1, false, 0xFF, false}, out, *tables);
    }
    corrupted_ = result == LzwEnd::BadCode || result == LzwEnd::ChainTooLong;
    produced_ = out.Produced();
}

}  // namespace velmaro
