/*
 * Unpacks run-length, deflate and ThunderScan data into caller buffers, and packs TGA rows. The
 * run-length loops move local cursors and clamp each copy or fill to what is left, so a packet
 * that claims too much is cut short. Two decoders carry state between calls: TGA owes the pixels
 * of a split packet to its next call, and deflate holds a zlib stream that StartDecoding opens,
 * DecodeBlock feeds and FinishDecoding or the destructor closes. The PackBits, PCX, PSP and
 * ThunderScan loops begin afresh on each call.
 */
#include "codecs/decoders.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/errors.h"

namespace velmaro {

// ---------------------------------------------------------------------------
// TGA run-length

TTargaRLEDecoder::TTargaRLEDecoder(int depth) : pixelBytes_((depth + 1) / 8) {
    // Adding one before dividing gives 15 bits the two bytes of 16: (15 + 1) / 8 = 2, while 24
    // gives 25 / 8 = 3. The limit of 4 is also the size of runPixel_, which a wider pixel would
    // overrun.
    if (pixelBytes_ < 1 || pixelBytes_ > 4) throw EGraphicCompression("Invalid TGA pixel depth.");
}

std::size_t TTargaRLEDecoder::MaxEncodedSize(std::size_t count, int depth) {
    // Every packet covers at least one pixel and costs one header byte plus
    // at most one pixel's bytes per pixel it covers. (Real worst cases stay
    // below 4/3 of the input for 8-bit pixels, a raw pixel followed by a
    // pair, repeated; always within twice the row bytes.)
    const std::size_t p = static_cast<std::size_t>((depth + 1) / 8);
    // 100 pixels of 24 bits give 100 * (3 + 1) = 400 bytes. EncodeBlock is not told the target's
    // size, so its caller must reserve this much first.
    return count * (p + 1);
}

namespace {
// memcpy and memset that accept empty ranges with null pointers.
inline void Copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    if (n) std::memcpy(dst, src, n);
}
inline void Fill(std::uint8_t* dst, std::uint8_t v, std::size_t n) {
    if (n) std::memset(dst, v, n);
}

// The pixel must lie outside the n * p bytes written, since memcpy does not allow overlap; the
// decoder passes runPixel_.
inline void FillPixels(std::uint8_t* out, const std::uint8_t* pixel, std::size_t n, int p) {
    switch (p) {
        case 1:
            Fill(out, pixel[0], n);
            break;
        default:
            for (std::size_t i = 0; i < n; ++i, out += p) std::memcpy(out, pixel, static_cast<std::size_t>(p));
            break;
    }
}
}  // namespace

void TTargaRLEDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                   std::size_t unpackedSize) {
    const std::size_t p = static_cast<std::size_t>(pixelBytes_);
    const std::uint8_t* in = source;
    const std::uint8_t* const end = source + packedSize;
    std::uint8_t* out = target;
    std::size_t left = unpackedSize;

    // The rest of a packet that crossed the end of the previous block.
    if (pending_ > 0 && left > 0) {
        std::size_t k = std::min(pending_, left);
        if (pendingRun_) {
            FillPixels(out, runPixel_.data(), k, pixelBytes_);
        } else {
            const std::size_t want = k;
            // Only whole pixels are taken: with 7 bytes left and 3-byte pixels k is at most 2, and
            // the odd byte stays unread, to be supplied again with the rest of its pixel.
            k = std::min(k, static_cast<std::size_t>(end - in) / p);
            Copy(out, in, k * p);
            in += k * p;
            if (k < want) {
                pending_ -= k;
                source = in;
                written_ = k;
                return;  // input ended inside the raw pixels
            }
        }
        out += k * p;
        left -= k;
        pending_ -= k;
    }

    while (left > 0 && in < end) {
        const std::uint8_t h = *in;
        const std::size_t n = static_cast<std::size_t>(h & 0x7F) + 1;
        if (h & 0x80) {
            // A run packet is taken whole or not at all. If the header alone were consumed, the
            // next call would read the pixel's bytes as a header.
            if (static_cast<std::size_t>(end - in) < 1 + p) break;  // packet incomplete: not consumed
            // Kept in the object because the part of a run left for the next call has no bytes in
            // that call's source.
            Copy(runPixel_.data(), in + 1, p);
            in += 1 + p;
            const std::size_t k = std::min(n, left);
            FillPixels(out, runPixel_.data(), k, pixelBytes_);
            out += k * p;
            left -= k;
            // Header 0x85 covers 6 pixels; if 4 are still wanted, 4 are filled and 2 stay pending.
            if (n > k) {
                pending_ = n - k;
                pendingRun_ = true;
            }
        } else {
            // A raw header is consumed even when its pixels are missing, because pending_ then
            // remembers how many are to come.
            ++in;
            const std::size_t avail = static_cast<std::size_t>(end - in) / p;
            const std::size_t wanted = std::min(n, left);
            const std::size_t k = std::min(wanted, avail);
            Copy(out, in, k * p);
            in += k * p;
            out += k * p;
            left -= k;
            if (n > k) {
                pending_ = n - k;  // read from the next block's source
                pendingRun_ = false;
            }
            // Fewer than p bytes remain here, and another pass would take part of a pixel for a
            // header.
            if (k < wanted) break;  // input ended
        }
    }
    source = in;
    written_ = unpackedSize - left;
}

// Alternates raw packets and runs of at most 128 pixels. Both pointers stay where they were;
// stored tells the caller how far the target was filled.
void TTargaRLEDecoder::EncodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t& stored,
                                   std::size_t count) {
    const std::size_t p = static_cast<std::size_t>(pixelBytes_);
    const std::uint8_t* src = source;
    std::uint8_t* out = target;
    stored = 0;
    std::size_t i = 0;
    auto same = [&](std::size_t a, std::size_t b) { return std::memcmp(src + a * p, src + b * p, p) == 0; };
    while (i < count) {
        const std::size_t remaining = std::min<std::size_t>(count - i, 128);
        // Pixels before the first pair of equal neighbours (at most 128).
        std::size_t raw = 0;
        while (raw < remaining) {
            // The first test keeps the comparison inside the row. One-byte pixels 1 2 7 7 7 3
            // become raw 2, run 3 and raw 1, with headers 0x01, 0x82 and 0x00, 7 bytes in all.
            if (i + raw + 1 < count && same(i + raw, i + raw + 1)) break;
            ++raw;
        }
        if (raw > 0) {
            *out++ = static_cast<std::uint8_t>(raw - 1);
            Copy(out, src + i * p, raw * p);
            out += raw * p;
            stored += raw * p + 1;
            i += raw;
        } else {
            // With raw at 0 the pixel equals its neighbour, so a run covers at least two. Longer
            // stretches are split: 130 equal pixels give runs of 128 and 2.
            std::size_t run = 1;
            while (run < remaining && same(i, i + run)) ++run;
            *out++ = static_cast<std::uint8_t>((run - 1) | 0x80);
            Copy(out, src + i * p, p);
            out += p;
            stored += p + 1;
            i += run;
        }
    }
}

// ---------------------------------------------------------------------------
// PackBits, PCX, PSP

void TPackbitsRLEDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                      std::size_t unpackedSize) {
    const std::uint8_t* in = source;
    const std::uint8_t* const end = source + packedSize;
    std::uint8_t* out = target;
    std::size_t left = unpackedSize;
    while (left > 0 && in < end) {
        // Read as signed, 0xFE is -2 and repeats the next byte 1 - (-2) = 3 times.
        const auto n = static_cast<std::int8_t>(*in++);
        if (n >= 0) {
            std::size_t k = static_cast<std::size_t>(n) + 1;
            k = std::min({k, left, static_cast<std::size_t>(end - in)});
            Copy(out, in, k);
            in += k;
            out += k;
            left -= k;
        } else if (n != -128) {
            if (in >= end) break;
            const std::size_t k = std::min(static_cast<std::size_t>(1 - n), left);
            Fill(out, *in++, k);
            out += k;
            left -= k;
        }
    }
}

void TPCXRLEDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                 std::size_t unpackedSize) {
    const std::uint8_t* in = source;
    const std::uint8_t* const end = source + packedSize;
    std::uint8_t* out = target;
    std::size_t left = unpackedSize;
    while (left > 0 && in < end) {
        // Eight literal bytes at once when none has both top bits set
        // (stretches of values below 192); the same bytes as one at a time.
        if (left >= 8 && end - in >= 8 && !PCXRunInWord(in)) {
            std::memcpy(out, in, 8);
            in += 8;
            out += 8;
            left -= 8;
            continue;
        }
        const std::uint8_t b = *in++;
        // 0xC5 0x10 gives five bytes of 0x10. A count of 0 writes nothing but still uses up its
        // value byte, which keeps the reading in step.
        if ((b & 0xC0) == 0xC0) {
            if (in >= end) break;
            const std::size_t k = std::min(static_cast<std::size_t>(b & 0x3F), left);
            Fill(out, *in++, k);
            out += k;
            left -= k;
        } else {
            *out++ = b;
            --left;
        }
    }
    written_ = static_cast<std::size_t>(out - target);
}

void TPSPRLEDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                 std::size_t unpackedSize) {
    const std::uint8_t* in = source;
    const std::uint8_t* const end = source + packedSize;
    std::uint8_t* out = target;
    std::size_t left = unpackedSize;
    // Once the output is full, whatever the rest would write is dropped.
    while (left > 0 && in < end) {
        const std::uint8_t b = *in++;
        if (b < 128) {
            // n limits the packet to the input, k to the space left. The input moves by n even
            // when k is smaller, so the dropped bytes are passed over too.
            const std::size_t n = std::min(static_cast<std::size_t>(b), static_cast<std::size_t>(end - in));
            const std::size_t k = std::min(n, left);
            Copy(out, in, k);
            in += n;
            out += k;
            left -= k;
        } else {
            if (in >= end) break;
            const std::size_t k = std::min(static_cast<std::size_t>(b - 128), left);
            Fill(out, *in++, k);
            out += k;
            left -= k;
        }
    }
}

// ---------------------------------------------------------------------------
// Deflate

struct TLZ77Decoder::State {
    z_stream stream{};
    // True from a successful inflateInit2 until inflateEnd, so that only a stream zlib has set up
    // is ended.
    bool open = false;
};

// raw_ needs autoReset because DecodeBlock strips a zlib header from the front of each block; a
// block that merely continued a stream would lose two bytes of data.
TLZ77Decoder::TLZ77Decoder(int flushMode, bool autoReset, bool skipChecksum)
    : state_(std::make_unique<State>()), flushMode_(flushMode), autoReset_(autoReset),
      raw_(skipChecksum && autoReset) {}

// Frees zlib's memory when FinishDecoding was not reached, for example after an exception.
TLZ77Decoder::~TLZ77Decoder() {
    if (state_->open) inflateEnd(&state_->stream);
}

// May be called again without FinishDecoding: an open stream is ended first, or clearing the
// structure would lose zlib's memory.
void TLZ77Decoder::StartDecoding() {
    if (state_->open) {
        inflateEnd(&state_->stream);
        state_->open = false;
    }
    state_->stream = z_stream{};
    // Negative window bits make zlib expect bare deflate data without header or trailer; the
    // window is 32K either way.
    const int r = inflateInit2(&state_->stream, raw_ ? -15 : 15);
    if (r < 0) throw EGraphicCompression(gesLZ77Error);
    state_->open = true;
}

// Makes at most one inflate call and leaves its outcome in ZLibResult() instead of throwing. When
// the stream is not open or the header is refused, avail_out is set to the full space, so
// AvailableOutput() shows that nothing was written.
void TLZ77Decoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                               std::size_t unpackedSize) {
    z_stream& z = state_->stream;
    z.next_in = const_cast<Bytef*>(source);
    // zlib counts in uInt, so a larger size is capped here; a plain cast would wrap it to a small
    // number.
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(packedSize, UINT_MAX));
    if (!state_->open) {
        // Not started: nothing can be inflated.
        result_ = Z_STREAM_ERROR;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(unpackedSize, UINT_MAX));
        return;
    }
    if (autoReset_ && inflateReset(&z) != Z_OK) return;
    if (raw_) {
        // The zlib header: the check over both bytes, deflate, a window of
        // at most 32K, no preset dictionary.
        if (packedSize < 2) {
            result_ = Z_BUF_ERROR;
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(unpackedSize, UINT_MAX));
            return;
        }
        const unsigned cmf = source[0], flg = source[1];
        // The common header 0x78 0x9C passes: 0x78 * 256 + 0x9C = 30876 = 31 * 996, and 0x78
        // splits into method 8 and window 7.
        const bool headerOk = (cmf * 256 + flg) % 31 == 0 && (cmf & 0x0F) == 8 && (cmf >> 4) <= 7;
        if (!headerOk || (flg & 0x20)) {
            result_ = headerOk ? Z_NEED_DICT : Z_DATA_ERROR;
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(unpackedSize, UINT_MAX));
            return;
        }
        z.next_in += 2;
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(packedSize - 2, UINT_MAX));
    }
    z.next_out = target;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(unpackedSize, UINT_MAX));
    result_ = inflate(&z, flushMode_);
    source = z.next_in;
    target = z.next_out;
}

// Also throws when no stream is open, so each call needs its own StartDecoding. open is cleared
// before the throw, which keeps the destructor from ending the stream twice.
void TLZ77Decoder::FinishDecoding() {
    const int r = state_->open ? inflateEnd(&state_->stream) : Z_STREAM_ERROR;
    state_->open = false;
    if (r < 0) throw EGraphicCompression(gesLZ77Error);
}

std::size_t TLZ77Decoder::AvailableInput() const { return state_->stream.avail_in; }
std::size_t TLZ77Decoder::AvailableOutput() const { return state_->stream.avail_out; }

// ---------------------------------------------------------------------------
// ThunderScan

TThunderDecoder::TThunderDecoder(int width) : width_(width) {}

void TThunderDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                  std::size_t unpackedSize) {
    // A width of 0 would make rowBytes 0, and the row loop would then never reduce left.
    if (width_ <= 0) return;
    static constexpr int kDelta2[4] = {0, 1, 0, -1};                 // index 2 skips
    static constexpr int kDelta3[8] = {0, 1, 2, 3, 0, -3, -2, -1};  // index 4 skips
    const std::uint8_t* in = source;
    const std::uint8_t* const end = source + packedSize;
    std::uint8_t* unit = target;
    std::size_t left = unpackedSize;
    const std::size_t width = static_cast<std::size_t>(width_);
    const std::size_t rowBytes = (width + 1) / 2;
    while (left > 0 && in < end) {
        // One row: width pixels in (width + 1) / 2 bytes, from last pixel 0.
        const std::size_t unitBytes = std::min(rowBytes, left);
        // Width 5 takes 3 bytes but stops at 5 pixels, not 6; with only 2 bytes left, 4 pixels
        // fit.
        const std::size_t maxPixels = std::min(width, 2 * unitBytes);
        std::size_t npix = 0;
        unsigned last = 0;
        auto emit = [&](unsigned v) {
            // Values wrap within 0..15, so 0 with delta -1 becomes 15. The unsigned sum may wrap
            // as well, but its low four bits stay right.
            v &= 0x0F;
            std::uint8_t& b = unit[npix >> 1];
            // The first pixel of a byte clears the low half, so an odd width ends with zero in the
            // unused half.
            if ((npix & 1) == 0) b = static_cast<std::uint8_t>(v << 4);
            else b = static_cast<std::uint8_t>((b & 0xF0) | v);
            ++npix;
            last = v;
        };
        while (in < end && npix < maxPixels) {
            const unsigned c = *in++;
            if (c < 64) {
                const std::size_t n = std::min<std::size_t>(c, maxPixels - npix);
                for (std::size_t i = 0; i < n; ++i) emit(last);
            } else if (c < 128) {
                // 0x5B holds the indexes 1, 2 and 3: up one, skip, down one. After a last pixel of
                // 4 it writes 5 and 4.
                const unsigned d[3] = {(c >> 4) & 3, (c >> 2) & 3, c & 3};
                for (unsigned x : d) {
                    if (x == 2) continue;
                    // Deltas left over when the row is full are dropped, since the next row starts
                    // with a new code byte.
                    if (npix >= maxPixels) break;
                    emit(last + static_cast<unsigned>(kDelta2[x]));
                }
            } else if (c < 192) {
                const unsigned d[2] = {(c >> 3) & 7, c & 7};
                for (unsigned x : d) {
                    if (x == 4) continue;
                    if (npix >= maxPixels) break;
                    emit(last + static_cast<unsigned>(kDelta3[x]));
                }
            } else {
                emit(c & 0x0F);
            }
        }
        unit += unitBytes;
        left -= unitBytes;
    }
}

}  // namespace velmaro
