#include "codecs/lzw.h"

#include <algorithm>
#include <array>
#include <cstring>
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

namespace {

// The TIFF strip decoder proper. Every code of a strip names a string that
// has already been written to the output (a literal, or an earlier string
// plus one byte), so the table keeps for each code where its string lies in
// the output and how long it is, and a code is decoded by copying those
// bytes forward: no chains are walked. The entry for a new code is the
// previous string and the first byte of the current one, which in the output
// are simply the bytes from the previous string's start to one past its end.
// Codes come from a 64-bit bit buffer refilled eight bytes at a time while
// eight remain, byte by byte near the end.
//
// The result is exactly the plain decoder's (TiffLzwReference): the same
// bytes, the same stopping point and the same damage flag for every input.

}  // namespace

// Where each code's string lies in the output.
struct TTiffLzwTable {
    std::array<std::size_t, kTableSize> offset{};
    std::array<std::uint16_t, kTableSize> length{};
};


namespace {

// Copies n bytes, sizeof(T) <= n <= 2 sizeof(T), as two words that may
// overlap: the first and the last sizeof(T).
template <class T>
inline void CopyHeadTail(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    T head, tail;
    std::memcpy(&head, s, sizeof(T));
    std::memcpy(&tail, s + n - sizeof(T), sizeof(T));
    std::memcpy(d, &head, sizeof(T));
    std::memcpy(d + n - sizeof(T), &tail, sizeof(T));
}

// Copies n bytes from s to d, where the source ends at or before d (never
// overlapping), writing no byte outside d[0, n).
inline void CopyForward(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    if (n > 16) std::memcpy(d, s, n);
    else if (n >= 8) CopyHeadTail<std::uint64_t>(d, s, n);
    else if (n >= 4) CopyHeadTail<std::uint32_t>(d, s, n);
    else if (n >= 2) CopyHeadTail<std::uint16_t>(d, s, n);
    else if (n == 1) d[0] = s[0];
}

// Codes most significant bit first (msb) or least significant bit first,
// with the plain readers' rule: a code is taken only while at least its width
// of real bits remain.
template <bool msb>
class FastCodes {
public:
    explicit FastCodes(std::span<const std::uint8_t> data)
        : p_(data.data()), end_(data.data() + data.size()), left_(data.size() * 8) {}

    bool Read(unsigned width, unsigned& code) {
        if (left_ < width) return false;
        if (count_ < width) Refill();
        left_ -= width;
        if constexpr (msb) {
            code = static_cast<unsigned>(buf_ >> (64 - width));
            buf_ <<= width;
        } else {
            code = static_cast<unsigned>(buf_ & ((std::uint64_t(1) << width) - 1));
            buf_ >>= width;
        }
        count_ -= width;
        return true;
    }

private:
    void Refill() {
        if (end_ - p_ >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p_, 8);
            if constexpr (msb) {
                v = __builtin_bswap64(v);
                buf_ |= v >> count_;
            } else {
                buf_ |= v << count_;
            }
            // Whole bytes only; the bits of the next, partly taken byte are
            // loaded again with it at the same place (or-ing equal bits).
            p_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56 && p_ < end_) {
            if constexpr (msb) buf_ |= std::uint64_t(*p_++) << (56 - count_);
            else buf_ |= std::uint64_t(*p_++) << count_;
            count_ += 8;
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::size_t left_;  // real bits not yet taken
    std::uint64_t buf_ = 0;
    unsigned count_ = 0;  // bits in buf_
};


// Returns true when the strip ended on a code no table could hold.
template <bool msb>
bool RunTiffLzw(std::span<const std::uint8_t> data, unsigned early, std::uint8_t* out, std::size_t size,
                TTiffLzwTable& t, std::size_t& produced) {
    constexpr unsigned clear = 256, end = 257;
    FastCodes<msb> in(data);
    unsigned width = 9;
    unsigned limit = 512;
    unsigned next = clear + 2;
    bool fresh = true;
    std::size_t pos = 0;
    std::size_t prevOffset = 0, prevLength = 0;  // the previous code's string
    unsigned code = 0;
    bool bad = false;

    if (in.Read(width, code)) {
        while (pos < size) {
            if (code == clear) {
                width = 9;
                limit = 512;
                next = clear + 2;
                fresh = true;
            } else if (code == end) {
                break;
            } else if (fresh) {
                // The first code of a table is a literal.
                if (code > clear) {
                    bad = true;
                    break;
                }
                fresh = false;
                prevOffset = pos;
                prevLength = 1;
                out[pos++] = static_cast<std::uint8_t>(code);
            } else {
                const std::size_t start = pos;
                std::size_t length;
                if (code < clear) {
                    length = 1;
                    out[pos++] = static_cast<std::uint8_t>(code);
                } else if (code < next) {
                    length = t.length[code];
                    const std::size_t k = std::min(length, size - pos);
                    CopyForward(out + pos, out + t.offset[code], k);
                    pos += k;
                } else if (code == next) {
                    // The previous string and its own first byte.
                    length = prevLength + 1;
                    const std::size_t k = std::min(prevLength, size - pos);
                    CopyForward(out + pos, out + prevOffset, k);
                    pos += k;
                    if (pos < size) {
                        out[pos] = out[prevOffset];
                        ++pos;
                    }
                } else {
                    bad = true;
                    break;
                }
                if (next < kTableSize) {
                    t.offset[next] = prevOffset;
                    t.length[next] = static_cast<std::uint16_t>(prevLength + 1);
                    ++next;
                    if (next < kTableSize && next >= limit - early && width < kMaxBits) {
                        ++width;
                        limit <<= 1;
                    }
                }
                prevOffset = start;
                prevLength = length;
            }
            if (!in.Read(width, code)) break;
        }
    }
    produced = pos;
    return bad;
}

}  // namespace

TTiffLzwReferenceResult TiffLzwReference(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    TTiffLzwReferenceResult r;
    if (data.empty() || out.empty()) return r;
    LinearBytes sink(out.data(), out.size());
    auto tables = std::make_unique<LzwTables>();
    LzwEnd result;
    if (data.size() >= 2 && data[0] == 0x00 && (data[1] & 0x01)) {
        LsbBitReader in(data);
        result = RunLzw(in, LzwRules{8, 0, false, 0xFF, false}, sink, *tables);
    } else {
        MsbBitReader in(data);
        result = RunLzw(in, LzwRules{8, 1, false, 0xFF, false}, sink, *tables);
    }
    r.corrupted = result == LzwEnd::BadCode || result == LzwEnd::ChainTooLong;
    r.produced = sink.Produced();
    return r;
}

TTIFFLZWDecoder::TTIFFLZWDecoder() = default;
TTIFFLZWDecoder::~TTIFFLZWDecoder() = default;

void TTIFFLZWDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                  std::size_t unpackedSize) {
    corrupted_ = false;
    produced_ = 0;
    if (packedSize == 0 || unpackedSize == 0 || !source || !target) return;
    const std::span<const std::uint8_t> data(source, packedSize);
    if (!table_) table_ = std::make_unique<TTiffLzwTable>();
    if (packedSize >= 2 && data[0] == 0x00 && (data[1] & 0x01)) {
        // The old bit-reversed form: least significant bit first, no early change.
        corrupted_ = RunTiffLzw<false>(data, 0, target, unpackedSize, *table_, produced_);
    } else {
        corrupted_ = RunTiffLzw<true>(data, 1, target, unpackedSize, *table_, produced_);
    }
}

}  // namespace velmaro
