/*
 * Converts rows of pixel samples from one colour scheme and bit depth to another, and builds the
 * palettes and the gamma table that go with them. The format setters only record a change and set
 * dirty_; the next TransformRow, PlanesNeeded or row size query then runs PickConverter, which
 * selects one of the Row functions and the channel order. The row sizes depend on that choice, so
 * buffers have to be measured after the last setter call. Gamma and luma weights are turned into
 * lookup tables before the pixel loops run.
 */
#include "codecs/color_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/errors.h"

namespace velmaro {

namespace {

inline std::uint16_t Swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
// Copying through memcpy allows any address, since rows of 16-bit samples need not be aligned. The
// value is in the machine's byte order; callers swap it when OptSwap is set.
inline std::uint16_t Load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void Store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
inline std::uint8_t Clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// Walks the selection mask: 0x80, 0x40 and so on down to 0x01, then 0x80 again, so one mask byte
// repeats every eight pixels.
inline std::uint8_t RotateRight(std::uint8_t bit) { return static_cast<std::uint8_t>((bit >> 1) | (bit << 7)); }

[[noreturn]] void Fail(const char* text) { throw EColorConversionError(text); }

bool IsTrueColor(ColorSchemeKind s) {
    return s == SchemeRGB || s == SchemeRGBA || s == SchemeBGR || s == SchemeBGRA;
}
bool IsRGBOrder(ColorSchemeKind s) { return s == SchemeRGB || s == SchemeRGBA; }
bool HasAlpha(ColorSchemeKind s) { return s == SchemeGreyAlpha || s == SchemeRGBA || s == SchemeBGRA; }
bool Wide(int bits) { return bits == 16; }
bool ByteOrWord(int bits) { return bits == 8 || bits == 16; }

// Stands in for the gamma table when gamma is off, so the loops can look up every sample without a
// test.
const std::array<std::uint8_t, 256>& IdentityTable() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
        return t;
    }();
    return table;
}

// Reads `bits` (1..16) bits starting at bit `pos` (most significant first).
inline std::uint32_t ReadBits(const std::uint8_t* p, std::size_t pos, int bits) {
    if (bits == 8 && (pos & 7) == 0) return p[pos >> 3];
    std::uint32_t v = 0;
    std::size_t byte = pos >> 3;
    int skip = static_cast<int>(pos & 7);
    int have = 0;
    // Gather just the bytes the field touches.
    std::uint32_t acc = 0;
    const int need = skip + bits;
    while (have < need) {
        acc = (acc << 8) | p[byte++];
        have += 8;
    }
    v = (acc >> (have - need)) & ((1u << bits) - 1u);
    return v;
}

// Writes the low `bits` bits of v at bit `pos`, leaving the other bits alone.
inline void WriteBits(std::uint8_t* p, std::size_t pos, int bits, std::uint32_t v) {
    if (bits == 8 && (pos & 7) == 0) {
        p[pos >> 3] = static_cast<std::uint8_t>(v);
        return;
    }
    int left = bits;
    std::size_t byte = pos >> 3;
    int offset = static_cast<int>(pos & 7);  // bits already used in this byte from the top
    while (left > 0) {
        const int room = 8 - offset;
        const int take = std::min(room, left);
        const std::uint32_t part = (v >> (left - take)) & ((1u << take) - 1u);
        const int shift = room - take;
        const std::uint8_t m = static_cast<std::uint8_t>(((1u << take) - 1u) << shift);
        p[byte] = static_cast<std::uint8_t>((p[byte] & ~m) | (part << shift));
        left -= take;
        ++byte;
        offset = 0;
    }
}

// The sample pointers of one source pixel: interleaved (one pointer, samples
// consecutive) or planar (one pointer per plane).
struct SampleCursor {
    const std::uint8_t* p[4] = {};
    std::size_t stride = 0;
    int planes = 0;

    // More than one source pointer means planes, and `step` is then ignored. Interleaved pixels
    // advance by `step` samples, which may exceed `samples`: three 8-bit colours with a fourth,
    // unused sample have a stride of 4. The caller guarantees one pointer for each of the
    // `samples` planes.
    SampleCursor(std::span<const std::uint8_t* const> src, int samples, int step, int sampleBytes) {
        planes = samples;
        if (src.size() > 1) {
            for (int k = 0; k < samples; ++k) p[k] = src[static_cast<std::size_t>(k)];
            stride = static_cast<std::size_t>(sampleBytes);
        } else {
            for (int k = 0; k < samples; ++k) p[k] = src[0] + static_cast<std::size_t>(k * sampleBytes);
            stride = static_cast<std::size_t>(step * sampleBytes);
        }
    }
    void Next() {
        for (int k = 0; k < planes; ++k) p[k] += stride;
    }
};

// Delphi-style Round: to nearest, halves to even.
inline double RoundEven(double v) { return std::nearbyint(v); }

}  // namespace

// Fills the gamma table at once, so it holds usable values even if OptGamma is set without a call
// to SetGammaValues.
TColorManager::TColorManager() { SetGammaValues(1.0f, 2.2f); }

// A value out of range throws before anything changes. An unchanged value leaves dirty_ alone, so
// setting the same format for each row does not pick the converter again. The other sample and
// depth setters work the same way.
void TColorManager::SetSrcBits(int n) {
    if (n < 1 || n > 16) Fail(gesInvalidColorDepth);
    if (srcBits_ != n) {
        srcBits_ = static_cast<std::uint8_t>(n);
        dirty_ = true;
    }
}
void TColorManager::SetDstBits(int n) {
    if (n < 1 || n > 16) Fail(gesInvalidColorDepth);
    if (dstBits_ != n) {
        dstBits_ = static_cast<std::uint8_t>(n);
        dirty_ = true;
    }
}
void TColorManager::SetSrcSamples(int n) {
    if (n < 1 || n > 4) Fail(gesInvalidSampleCount);
    if (srcSamples_ != n) {
        srcSamples_ = static_cast<std::uint8_t>(n);
        dirty_ = true;
    }
}
void TColorManager::SetDstSamples(int n) {
    if (n < 1 || n > 4) Fail(gesInvalidSampleCount);
    if (dstSamples_ != n) {
        dstSamples_ = static_cast<std::uint8_t>(n);
        dirty_ = true;
    }
}
// Takes any scheme without complaint; whether the pair can be converted is found out in
// PickConverter, on first use.
void TColorManager::SetSrcScheme(ColorSchemeKind s) {
    if (srcScheme_ != s) {
        srcScheme_ = s;
        dirty_ = true;
    }
}
void TColorManager::SetDstScheme(ColorSchemeKind s) {
    if (dstScheme_ != s) {
        dstScheme_ = s;
        dirty_ = true;
    }
}

// Side 0 asks about the source, any other value about the target. One sample of 2 or 3 bits is
// given a 4-bit format, and depths above 8 bits the 8-bit one, so the result names a bitmap format
// and not the exact sample depth. One sample of 5 to 7 bits, four samples below 8 bits and two
// samples have no format.
std::optional<TPixelFormat> TColorManager::PixelFormatFor(int side) const {
    const int samples = side == 0 ? srcSamples_ : dstSamples_;
    const int bits = side == 0 ? srcBits_ : dstBits_;
    switch (samples) {
        case 1:
            if (bits == 1) return TPixelFormat::pf1bit;
            if (bits >= 2 && bits <= 4) return TPixelFormat::pf4bit;
            if (bits >= 8) return TPixelFormat::pf8bit;
            return std::nullopt;
        case 3:
            return bits <= 5 ? TPixelFormat::pf15bit : TPixelFormat::pf24bit;
        case 4:
            if (bits >= 8) return TPixelFormat::pf32bit;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Choosing the converter

void TColorManager::PickConverter() {
    rowConverter_ = nullptr;
    reverseOrder_ = false;
    const bool srcIdx = srcScheme_ == SchemeIndexed || srcScheme_ == SchemeGrey || srcScheme_ == SchemeGreyAlpha;
    // Grey with alpha counts on the source side only: the grey converters drop alpha and none of
    // them writes it.
    const bool dstIdx = dstScheme_ == SchemeIndexed || dstScheme_ == SchemeGrey;
    if (srcIdx != dstIdx) Fail(gesIndexedNotSupported);

    // The alpha flags are derived from the schemes on each pick, so a value set by hand does not
    // last. The other option bits are kept.
    SrcOptions = static_cast<std::uint8_t>(HasAlpha(srcScheme_) ? (SrcOptions | OptAlpha) : (SrcOptions & ~OptAlpha));
    DstOptions = static_cast<std::uint8_t>(HasAlpha(dstScheme_) ? (DstOptions | OptAlpha) : (DstOptions & ~OptAlpha));

    const int s = srcBits_, d = dstBits_;
    const bool dstColor = IsTrueColor(dstScheme_);
    const bool bothBW = ByteOrWord(s) && ByteOrWord(d);
    switch (srcScheme_) {
        case SchemeIndexed:
            // The order matters: the first test takes the 16 to 16 pair, so the next two can look
            // at one side only, and RowRepack is left with depths of at most 15 bits.
            if (s == 16 && d == 16) rowConverter_ = &TColorManager::RowIndexed16To16;
            else if (s == 16) rowConverter_ = &TColorManager::RowIndexed16ToFewer;
            else if (d == 16) rowConverter_ = &TColorManager::RowIndexedFewerTo16;
            else rowConverter_ = &TColorManager::RowRepack;
            break;
        case SchemeGrey:
            // Grey at 16 bits on either side needs 8 or 16 bits on the other. From 16 to 4 bits,
            // for example, no converter is set.
            if (s != 16 && d != 16) rowConverter_ = &TColorManager::RowRepack;
            else if (bothBW) rowConverter_ = &TColorManager::RowFirstSample;
            break;
        case SchemeGreyAlpha:
            if (bothBW) rowConverter_ = &TColorManager::RowFirstSample;
            break;
        case SchemeRGB:
        case SchemeRGBA:
        case SchemeBGR:
        case SchemeBGRA:
            if (dstColor && bothBW && srcSamples_ >= ((SrcOptions & OptAlpha) ? 4 : 3)) {
                rowConverter_ = &TColorManager::RowTrueColor;
                // RowTrueColor copies samples in source order, so it swaps red and blue only when
                // the two sides disagree. The converters below produce blue first and swap
                // whenever the target wants red first.
                reverseOrder_ = IsRGBOrder(srcScheme_) != IsRGBOrder(dstScheme_);
            }
            break;
        case SchemeCMYK:
            if (dstColor && bothBW && srcSamples_ >= 4) {
                rowConverter_ = &TColorManager::RowCMYK;
                reverseOrder_ = IsRGBOrder(dstScheme_);
            }
            break;
        case SchemeCIELab:
            if (dstColor && bothBW && srcSamples_ >= 3) {
                rowConverter_ = &TColorManager::RowLab;
                reverseOrder_ = IsRGBOrder(dstScheme_);
            }
            break;
        case SchemeYCbCr:
        case SchemePhotoYCC:
            if (dstColor && bothBW && srcSamples_ >= 3) {
                // The tables take the luma weights as they are now, so SetChromaParameters belongs
                // before the first use of the converter.
                BuildChromaTables();
                rowConverter_ = &TColorManager::RowYCC;
                reverseOrder_ = IsRGBOrder(dstScheme_);
            }
            break;
        default:
            break;  // CMY and none have no converter
    }
    dirty_ = false;
}

// The distance between interleaved source pixels, in samples. Samples beyond those a converter
// reads still count, so RGB data with srcSamples_ of 4 is stepped over correctly. RowFirstSample
// is the exception: its distance comes from the alpha flag alone, one sample or two.
int TColorManager::SrcPixelSamples() const {
    int needed = 3;
    if (rowConverter_ == &TColorManager::RowTrueColor) needed = (SrcOptions & OptAlpha) ? 4 : 3;
    else if (rowConverter_ == &TColorManager::RowCMYK) needed = 4;
    else if (rowConverter_ == &TColorManager::RowFirstSample) return (SrcOptions & OptAlpha) ? 2 : 1;
    return std::max<int>(needed, srcSamples_);
}

int TColorManager::DstPixelSamples() const { return (DstOptions & OptAlpha) ? 4 : 3; }

// The least number of pointers TransformRow accepts when it is given more than one. With no
// converter the answer is 1, and the failure shows up later in TransformRow.
int TColorManager::PlanesNeeded() {
    if (dirty_) PickConverter();
    if (rowConverter_ == &TColorManager::RowTrueColor) return (SrcOptions & OptAlpha) ? 4 : 3;
    if (rowConverter_ == &TColorManager::RowCMYK) return 4;
    if (rowConverter_ == &TColorManager::RowLab || rowConverter_ == &TColorManager::RowYCC) return 3;
    return 1;
}

// Bytes the converter reads for `count` pixels; with `planar`, the bytes of one plane. Packed
// depths are rounded up to whole bytes, so 10 pixels of 1 bit need 2. For 100 RGB pixels of 16
// bits the result is 600 interleaved and 200 for each plane. With a selection mask the converters
// read less than this, as only selected pixels take source samples.
std::size_t TColorManager::SourceRowBytes(std::size_t count, bool planar) {
    if (dirty_) PickConverter();
    if (!rowConverter_) Fail(gesConversionUnsupported);
    const std::size_t sb = srcBits_ == 16 ? 2 : 1;
    if (rowConverter_ == &TColorManager::RowRepack || rowConverter_ == &TColorManager::RowIndexedFewerTo16)
        return (count * srcBits_ + 7) / 8;
    if (rowConverter_ == &TColorManager::RowIndexed16To16 || rowConverter_ == &TColorManager::RowIndexed16ToFewer)
        return count * 2;
    if (rowConverter_ == &TColorManager::RowFirstSample && planar) return count * sb;
    if (planar) return count * sb;
    return count * static_cast<std::size_t>(SrcPixelSamples()) * sb;
}

// Covers all `count` pixels whatever the mask selects, because skipped pixels keep their place in
// the target. Ten pixels of 4 bits take 5 bytes.
std::size_t TColorManager::TargetRowBytes(std::size_t count) {
    if (dirty_) PickConverter();
    if (!rowConverter_) Fail(gesConversionUnsupported);
    const std::size_t db = dstBits_ == 16 ? 2 : 1;
    if (rowConverter_ == &TColorManager::RowRepack || rowConverter_ == &TColorManager::RowIndexed16ToFewer)
        return (count * dstBits_ + 7) / 8;
    if (rowConverter_ == &TColorManager::RowIndexed16To16 || rowConverter_ == &TColorManager::RowIndexedFewerTo16)
        return count * 2;
    if (rowConverter_ == &TColorManager::RowFirstSample) return count * db;
    return count * static_cast<std::size_t>(DstPixelSamples()) * db;
}

// Converts one row. selectMask says which pixels of each group of eight are written, starting at
// the top bit. A skipped pixel moves the target on but not the source, so the source holds just
// the selected pixels, close together: with mask 0x88, source pixels 0, 1 and 2 land in target
// pixels 0, 4 and 8. The target must have room for TargetRowBytes(count); only the number of
// pointers is checked, not the length behind them.
void TColorManager::TransformRow(std::span<const std::uint8_t* const> sources, std::uint8_t* target,
                                 std::size_t count, std::uint8_t selectMask) {
    if (dirty_) PickConverter();
    if (!rowConverter_) Fail(gesConversionUnsupported);
    if (sources.empty() || (sources.size() > 1 && static_cast<int>(sources.size()) < PlanesNeeded()))
        Fail(gesConversionUnsupported);
    // Comes after the checks, so an unsupported format is reported even for an empty row.
    if (count == 0) return;
    (this->*rowConverter_)(RowArgs{sources, target, count, selectMask});
}

// ---------------------------------------------------------------------------
// Indexed and grey converters

void TColorManager::RowRepack(const RowArgs& a) {
    const int s = srcBits_, d = dstBits_;
    const std::uint8_t* src = a.src[0];
    // Equal depths without a mask need no unpacking. The count is rounded up to whole bytes, so
    // unused bits at the end of the row are copied along.
    if (s == d && a.mask == 0xFF) {
        std::memcpy(a.dst, src, (a.count * static_cast<std::size_t>(s) + 7) / 8);
        return;
    }
    const std::uint32_t maxS = (1u << s) - 1u, maxD = (1u << d) - 1u;
    std::size_t sp = 0, dp = 0;
    std::uint8_t bit = 0x80;
    for (std::size_t i = 0; i < a.count; ++i, dp += static_cast<std::size_t>(d), bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        std::uint32_t v = ReadBits(src, sp, s);
        sp += static_cast<std::size_t>(s);
        // Multiplying before dividing maps the full range onto the full range: 4-bit 9 becomes 9 *
        // 255 / 15 = 153 at 8 bits. Both depths are at most 15 here, so the product fits 32 bits.
        // Indices are stretched as well, and MakePalette spreads its entries to match.
        if (s != d) v = v * maxD / maxS;
        WriteBits(a.dst, dp, d, v);
    }
}

void TColorManager::RowIndexed16To16(const RowArgs& a) {
    const bool swap = SrcOptions & OptSwap;
    const std::uint8_t* src = a.src[0];
    std::uint8_t* dst = a.dst;
    std::uint8_t bit = 0x80;
    for (std::size_t i = 0; i < a.count; ++i, dst += 2, bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        std::uint16_t v = Load16(src);
        src += 2;
        Store16(dst, swap ? Swap16(v) : v);
    }
}

// The division truncates: 32768 to 8 bits is 32768 * 255 / 65535 = 127. With at most 15 target
// bits the product still fits in 32 unsigned bits.
void TColorManager::RowIndexed16ToFewer(const RowArgs& a) {
    const bool swap = SrcOptions & OptSwap;
    const int d = dstBits_;
    const std::uint32_t maxD = (1u << d) - 1u;
    const std::uint8_t* src = a.src[0];
    std::size_t dp = 0;
    std::uint8_t bit = 0x80;
    for (std::size_t i = 0; i < a.count; ++i, dp += static_cast<std::size_t>(d), bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        std::uint16_t v = Load16(src);
        src += 2;
        if (swap) v = Swap16(v);
        WriteBits(a.dst, dp, d, static_cast<std::uint32_t>(v) * maxD / 65535u);
    }
}

// The narrow source has no byte order, so OptSwap acts on the written word instead. A 4-bit 9
// becomes 9 * 65535 / 15 = 39321, or 0x9999.
void TColorManager::RowIndexedFewerTo16(const RowArgs& a) {
    const bool swap = SrcOptions & OptSwap;
    const int s = srcBits_;
    const std::uint32_t maxS = (1u << s) - 1u;
    const std::uint8_t* src = a.src[0];
    std::uint8_t* dst = a.dst;
    std::size_t sp = 0;
    std::uint8_t bit = 0x80;
    for (std::size_t i = 0; i < a.count; ++i, dst += 2, bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        const std::uint32_t v = ReadBits(src, sp, s) * 65535u / maxS;
        sp += static_cast<std::size_t>(s);
        const auto w = static_cast<std::uint16_t>(v);
        Store16(dst, swap ? Swap16(w) : w);
    }
}

void TColorManager::RowFirstSample(const RowArgs& a) {
    const bool swap = SrcOptions & OptSwap;
    const bool sw = Wide(srcBits_), dw = Wide(dstBits_);
    const std::size_t sb = sw ? 2 : 1, db = dw ? 2 : 1;
    // With planes, the first plane holds the grey samples.
    const std::size_t step = (a.src.size() > 1 || !(SrcOptions & OptAlpha)) ? sb : 2 * sb;
    const std::uint8_t* src = a.src[0];
    std::uint8_t* dst = a.dst;
    std::uint8_t bit = 0x80;
    for (std::size_t i = 0; i < a.count; ++i, dst += db, bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        if (!sw) {
            // 257 is 65535 / 255, so 255 becomes 65535 and 0x80 becomes 0x8080. Dividing by 257 on
            // the way down brings each of those values back exactly.
            if (!dw) *dst = *src;
            else Store16(dst, static_cast<std::uint16_t>(*src * 257u));
        } else {
            std::uint16_t v = Load16(src);
            if (swap) v = Swap16(v);
            if (!dw) *dst = static_cast<std::uint8_t>(v / 257u);
            else Store16(dst, v);
        }
        src += step;
    }
}

// ---------------------------------------------------------------------------
// True colour

void TColorManager::RowTrueColor(const RowArgs& a) {
    const bool swap = SrcOptions & OptSwap;
    const bool sAlpha = SrcOptions & OptAlpha, dAlpha = DstOptions & OptAlpha;
    const bool sw = Wide(srcBits_), dw = Wide(dstBits_);
    const int sb = sw ? 2 : 1;
    const std::size_t db = dw ? 2 : 1;
    const std::uint8_t* lut = (DstOptions & OptGamma) ? gammaTable_.data() : IdentityTable().data();
    const int samples = sAlpha ? 4 : 3;
    SampleCursor cur(a.src, samples, SrcPixelSamples(), sb);
    const std::size_t dstStep = (dAlpha ? 4 : 3) * db;
    // Positions of the three colour components in the target pixel.
    const int o0 = reverseOrder_ ? 2 : 0, o2 = reverseOrder_ ? 0 : 2;
    // Alpha is written only when both sides have it. With an alpha target and an opaque source,
    // the fourth sample of each target pixel is left as the caller had it.
    const bool carryAlpha = sAlpha && dAlpha;
    std::uint8_t* dst = a.dst;
    std::uint8_t bit = 0x80;

    // Each part of the test is needed: this path reads whole bytes from one pointer and does not
    // look at the mask.
    if (!sw && !dw && a.mask == 0xFF && a.src.size() == 1) {
        // Interleaved samples, every pixel: the same work as the loop below
        // without the selection bit and the per-plane cursor.
        const std::uint8_t* src = a.src[0];
        const std::size_t srcStep = cur.stride;
        if (!(DstOptions & OptGamma)) {
            for (std::size_t i = 0; i < a.count; ++i, src += srcStep, dst += dstStep) {
                const std::uint8_t c0 = src[0], c1 = src[1], c2 = src[2];
                dst[o0] = c0;
                dst[1] = c1;
                dst[o2] = c2;
                if (carryAlpha) dst[3] = src[3];
            }
        } else {
            for (std::size_t i = 0; i < a.count; ++i, src += srcStep, dst += dstStep) {
                dst[o0] = lut[src[0]];
                dst[1] = lut[src[1]];
                dst[o2] = lut[src[2]];
                if (carryAlpha) dst[3] = src[3];
            }
        }
        return;
    }
    if (!sw && !dw) {
        for (std::size_t i = 0; i < a.count; ++i, dst += dstStep, bit = RotateRight(bit)) {
            if (!(a.mask & bit)) continue;
            dst[o0] = lut[*cur.p[0]];
            dst[1] = lut[*cur.p[1]];
            dst[o2] = lut[*cur.p[2]];
            if (carryAlpha) dst[3] = *cur.p[3];
            cur.Next();
        }
        return;
    }
    // Colour component conversion for the wide cases.
    auto comp = [&](const std::uint8_t* p, std::uint8_t* out) {
        if (!sw) {
            std::uint16_t v = static_cast<std::uint16_t>(lut[*p] * 257u);
            Store16(out, swap ? Swap16(v) : v);
        } else {
            std::uint16_t v = Load16(p);
            if (swap) v = Swap16(v);
            if (!dw) *out = lut[v / 257u];
            else Store16(out, v);
        }
    };
    // Same depth handling as `comp`, but without the gamma table, since alpha is coverage and not
    // brightness.
    auto alpha = [&](const std::uint8_t* p, std::uint8_t* out) {
        if (!sw) {
            std::uint16_t v = static_cast<std::uint16_t>(*p * 257u);
            Store16(out, swap ? Swap16(v) : v);
        } else {
            std::uint16_t v = Load16(p);
            if (swap) v = Swap16(v);
            if (!dw) *out = static_cast<std::uint8_t>(v / 257u);
            else Store16(out, v);
        }
    };
    for (std::size_t i = 0; i < a.count; ++i, dst += dstStep, bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        comp(cur.p[0], dst + o0 * db);
        comp(cur.p[1], dst + db);
        comp(cur.p[2], dst + o2 * db);
        if (carryAlpha) alpha(cur.p[3], dst + 3 * db);
        cur.Next();
    }
}

// ---------------------------------------------------------------------------
// CMYK, Lab, YCC. Each computes blue, green, red; reverseOrder_ puts red first.

void TColorManager::RowCMYK(const RowArgs& a) {
    const bool swap = SrcOptions & OptSwap;
    const bool sw = Wide(srcBits_), dw = Wide(dstBits_);
    const int sb = sw ? 2 : 1;
    const std::size_t db = dw ? 2 : 1;
    SampleCursor cur(a.src, 4, SrcPixelSamples(), sb);
    const std::size_t dstStep = static_cast<std::size_t>(DstPixelSamples()) * db;
    const int oB = reverseOrder_ ? 2 : 0, oR = reverseOrder_ ? 0 : 2;
    std::uint8_t* dst = a.dst;
    std::uint8_t bit = 0x80;
    auto get = [&](int k) -> std::uint32_t {
        if (!sw) return *cur.p[k];
        const std::uint16_t v = Load16(cur.p[k]);
        return swap ? Swap16(v) : v;
    };
    for (std::size_t i = 0; i < a.count; ++i, dst += dstStep, bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        const std::uint32_t k = get(3);
        std::uint32_t out[3];  // red, green, blue from C, M, Y
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t x = get(c);
            if (!sw) {
                // Signed arithmetic is used because the partial sums can fall below zero before
                // 255 is added.
                const int v = static_cast<int>(x * k / 255u) - static_cast<int>(x) - static_cast<int>(k) + 255;
                out[c] = Clamp8(v);
                if (dw) out[c] = out[c] * 65535u / 255u;
            } else if (!dw) {
                // The largest product, 65535 * 65535, still fits in 32 unsigned bits; a signed
                // type would overflow here.
                const std::uint32_t e = x * k / 65535u;
                const std::uint32_t f = (x + k - e) * 255u / 65535u;
                out[c] = Clamp8(255 - static_cast<int>(f));
            } else {
                // The subtraction may wrap below zero, but unsigned wrapping is defined and the
                // last term brings the sum back: with ink and black both 65535 the result is 0.
                out[c] = (65535u - x - k + x * k / 65535u) & 0xFFFFu;
            }
        }
        if (!dw) {
            dst[oR] = static_cast<std::uint8_t>(out[0]);
            dst[1] = static_cast<std::uint8_t>(out[1]);
            dst[oB] = static_cast<std::uint8_t>(out[2]);
        } else {
            Store16(dst + oR * 2, static_cast<std::uint16_t>(out[0]));
            Store16(dst + 2, static_cast<std::uint16_t>(out[1]));
            Store16(dst + oB * 2, static_cast<std::uint16_t>(out[2]));
        }
        cur.Next();
    }
}

// Goes from Lab to XYZ and from there to linear combinations for blue, green and red. Two source
// options decide how the bytes are read: OptLabByteL for lightness, OptLabOffsetAB for a and b.
void TColorManager::RowLab(const RowArgs& a) {
    const bool swap = SrcOptions & OptSwap;
    const bool byteL = SrcOptions & OptLabByteL, offsetAB = SrcOptions & OptLabOffsetAB;
    const bool sw = Wide(srcBits_), dw = Wide(dstBits_);
    const int sb = sw ? 2 : 1;
    const std::size_t db = dw ? 2 : 1;
    SampleCursor cur(a.src, 3, SrcPixelSamples(), sb);
    const std::size_t dstStep = static_cast<std::size_t>(DstPixelSamples()) * db;
    const int oB = reverseOrder_ ? 2 : 0, oR = reverseOrder_ ? 0 : 2;
    std::uint8_t* dst = a.dst;
    std::uint8_t bit = 0x80;
    // 16-bit samples are reduced to their high byte first.
    auto get = [&](int k) -> std::uint8_t {
        if (!sw) return *cur.p[k];
        std::uint16_t v = Load16(cur.p[k]);
        if (swap) v = Swap16(v);
        return static_cast<std::uint8_t>(v >> 8);
    };
    auto toByte = [](long double v) -> std::uint32_t {
        v *= 255.0L;
        // Written as "not greater" so that a value that is not a number also gives 0. Clamping
        // before the conversion matters, as converting a double outside the integer's range is
        // undefined.
        if (!(v > 0.0L)) return 0;
        if (v >= 255.0L) return 255;
        return static_cast<std::uint32_t>(std::nearbyint(static_cast<double>(v)));
    };
    for (std::size_t i = 0; i < a.count; ++i, dst += dstStep, bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        const std::uint8_t l8 = get(0), a8 = get(1), b8 = get(2);
        long double L = l8;
        // With OptLabByteL a lightness byte of 255 means 100; without it the byte is taken as 0 to
        // 100 already.
        if (byteL) L /= 2.55L;
        // With the offset a byte of 128 is neutral; without it the byte is a signed number, so
        // 0xFF is -1 and 0 is neutral.
        const long double av = offsetAB ? static_cast<long double>(static_cast<int>(a8) - 128)
                                        : static_cast<long double>(static_cast<std::int8_t>(a8));
        const long double bv = offsetAB ? static_cast<long double>(static_cast<int>(b8) - 128)
                                        : static_cast<long double>(static_cast<std::int8_t>(b8));
        long double X, Y, Z;
        // Near black the cube is replaced by a straight line; the two branches meet at this limit,
        // both with Y close to 0.00886.
        if (L < 7.9996L) {
            Y = L / 903.3L;
            X = Y + av / 3893.5L;
            Z = Y - bv / 1557.4L;
        } else {
            const long double t = (L + 16.0L) / 116.0L;
            const long double tx = t + av / 500.0L, tz = t - bv / 200.0L;
            X = tx * tx * tx;
            Y = t * t * t;
            Z = tz * tz * tz;
        }
        // White checks the factors: L = 100 with neutral a and b makes X, Y and Z all 1, and the
        // rows sum to 1.000, 1.000 and 0.999, which round to 255 each.
        std::uint32_t blue = toByte(0.099L * X - 0.198L * Y + 1.099L * Z);
        std::uint32_t green = toByte(-0.952L * X + 1.893L * Y + 0.059L * Z);
        std::uint32_t red = toByte(2.998L * X - 1.458L * Y - 0.541L * Z);
        if (!dw) {
            dst[oB] = static_cast<std::uint8_t>(blue);
            dst[1] = static_cast<std::uint8_t>(green);
            dst[oR] = static_cast<std::uint8_t>(red);
        } else {
            if (!sw) {
                blue = blue * 65535u / 255u;
                green = green * 65535u / 255u;
                red = red * 65535u / 255u;
            }
            Store16(dst + oB * 2, static_cast<std::uint16_t>(blue));
            Store16(dst + 2, static_cast<std::uint16_t>(green));
            Store16(dst + oR * 2, static_cast<std::uint16_t>(red));
        }
        cur.Next();
    }
}

// Two methods in one loop: the 16 to 16 pair is computed in floating point, and the other depths
// use the tables of BuildChromaTables, which must have been built for the current scheme.
void TColorManager::RowYCC(const RowArgs& a) {
    const bool swap = SrcOptions & OptSwap;
    const bool sw = Wide(srcBits_), dw = Wide(dstBits_);
    const int sb = sw ? 2 : 1;
    const std::size_t db = dw ? 2 : 1;
    SampleCursor cur(a.src, 3, SrcPixelSamples(), sb);
    const std::size_t dstStep = static_cast<std::size_t>(DstPixelSamples()) * db;
    const int oB = reverseOrder_ ? 2 : 0, oR = reverseOrder_ ? 0 : 2;
    const std::int32_t* crR = crToRed_.data();
    const std::int32_t* cbB = cbToBlue_.data();
    const std::int32_t* crG = crToGreen_.data();
    const std::int32_t* cbG = cbToGreen_.data();
    std::uint8_t* dst = a.dst;
    std::uint8_t bit = 0x80;
    auto get = [&](int k) -> std::uint32_t {
        if (!sw) return *cur.p[k];
        const std::uint16_t v = Load16(cur.p[k]);
        return swap ? Swap16(v) : v;
    };
    for (std::size_t i = 0; i < a.count; ++i, dst += dstStep, bit = RotateRight(bit)) {
        if (!(a.mask & bit)) continue;
        std::uint32_t y = get(0), cb = get(1), cr = get(2);
        if (sw && dw) {
            const double Y = y, Cb = static_cast<double>(cb) - 40092.0, Cr = static_cast<double>(cr) - 35209.0;
            // The sums go through a 64-bit integer because converting a negative double straight
            // to an unsigned type is undefined.
            const auto blue = static_cast<std::int64_t>(RoundEven(1.3584 * Y + 2.2179 * Cb));
            const auto green = static_cast<std::int64_t>(RoundEven(1.3584 * Y - 0.9271435 * Cr - 0.4302726 * Cb));
            const auto red = static_cast<std::int64_t>(RoundEven(1.3584 * Y + 1.8215 * Cr));
            Store16(dst + oB * 2, static_cast<std::uint16_t>(blue & 0xFFFF));
            Store16(dst + 2, static_cast<std::uint16_t>(green & 0xFFFF));
            Store16(dst + oR * 2, static_cast<std::uint16_t>(red & 0xFFFF));
        } else {
            if (sw) {
                // The tables have 256 entries, so 16-bit samples are scaled down first; 65535
                // becomes 255, the last index.
                y = y * 255u / 65535u;
                cb = cb * 255u / 65535u;
                cr = cr * 255u / 65535u;
            }
            const int Y = static_cast<int>(y);
            // With weights 0.299, 0.587 and 0.114, Y = 100, Cb = 28 and Cr = 228: blue is 100 -
            // 177, clamped to 0; green is 100 + 34 - 71 = 63; red is 100 + 140 = 240.
            std::uint32_t blue = Clamp8(Y + cbB[cb]);
            std::uint32_t green = Clamp8(Y + cbG[cb] + crG[cr]);
            std::uint32_t red = Clamp8(Y + crR[cr]);
            if (!dw) {
                dst[oB] = static_cast<std::uint8_t>(blue);
                dst[1] = static_cast<std::uint8_t>(green);
                dst[oR] = static_cast<std::uint8_t>(red);
            } else {
                Store16(dst + oB * 2, static_cast<std::uint16_t>(blue * 65535u / 255u));
                Store16(dst + 2, static_cast<std::uint16_t>(green * 65535u / 255u));
                Store16(dst + oR * 2, static_cast<std::uint16_t>(red * 65535u / 255u));
            }
        }
        cur.Next();
    }
}

// Precomputes what each chroma byte adds to red, green and blue, so a pixel costs a few additions.
// The factors follow from the luma weights: red gets 2 - 2r times the Cr distance, and the green
// factors are chosen so that the weighted sum of the three colours gives Y back.
void TColorManager::BuildChromaTables() {
    const double r = lumaWeights_[0], g = lumaWeights_[1], b = lumaWeights_[2];
    const double kr = 2.0 - 2.0 * r, kb = 2.0 - 2.0 * b;
    const double gr = r * kr / g, gb = b * kb / g;
    // Weights come from files: keep every entry a finite, bounded integer so
    // that the per-pixel sums cannot overflow.
    auto entry = [](double v) -> std::int32_t {
        v = RoundEven(v);
        // Only a value that is not a number differs from itself. A zero green weight can produce
        // one, as infinity times a distance of 0, and the infinities beside it end at the limits
        // below.
        if (!(v == v)) return 0;
        if (v > 1e6) return 1000000;
        if (v < -1e6) return -1000000;
        return static_cast<std::int32_t>(v);
    };
    crToRed_.assign(256, 0);
    cbToBlue_.assign(256, 0);
    crToGreen_.assign(256, 0);
    cbToGreen_.assign(256, 0);
    const bool photo = srcScheme_ == SchemePhotoYCC;
    for (int i = 0; i < 256; ++i) {
        // The neutral chroma value depends on the scheme: 137 and 156 for PhotoYCC, 128 for both
        // otherwise. At that index the table entry is 0 and the pixel stays grey.
        const double dr = photo ? i - 137 : i - 128;
        const double db = photo ? i - 156 : i - 128;
        crToRed_[static_cast<std::size_t>(i)] = entry(kr * dr);
        cbToBlue_[static_cast<std::size_t>(i)] = entry(kb * db);
        // The sign is turned after rounding and limiting, so the bounds hold for the green tables
        // as well.
        crToGreen_[static_cast<std::size_t>(i)] = -entry(gr * dr);
        cbToGreen_[static_cast<std::size_t>(i)] = -entry(gb * db);
    }
}

// ---------------------------------------------------------------------------
// Palettes, gamma, chroma parameters

TPalette TColorManager::MakePalette(std::span<const std::span<const std::uint8_t>> sources, bool orderFlag,
                                    std::size_t entryCount, int layout) const {
    std::size_t entries = std::min<std::size_t>(entryCount, 256);
    const bool planar = layout == 2 || layout == 3 || layout == 6 || layout == 7;
    const bool wide = layout >= 4 && layout <= 7;
    if (layout < 0 || layout > 7 || sources.empty() || (planar && sources.size() < 3))
        return TPalette(0);
    std::size_t entryBytes = 0;
    switch (layout) {
        case 0: entryBytes = 3; break;
        case 1: entryBytes = 4; break;
        case 4: entryBytes = 6; break;
        case 5: entryBytes = 8; break;
        default: entryBytes = wide ? 2 : 1; break;
    }
    if (planar) {
        // A short table gives fewer entries instead of a read past its end; with planes, the
        // shortest one decides.
        for (std::size_t k = 0; k < 3; ++k) entries = std::min(entries, sources[k].size() / entryBytes);
    } else {
        entries = std::min(entries, sources[0].size() / entryBytes);
    }

    const std::uint8_t* lut = (DstOptions & OptGamma) ? gammaTable_.data() : IdentityTable().data();
    const bool swap = SrcOptions & OptSwap;
    auto c8 = [&](std::uint8_t v) { return lut[v]; };
    auto c16 = [&](const std::uint8_t* p) {
        std::uint16_t v = Load16(p);
        if (swap) v = Swap16(v);
        return lut[v / 257u];
    };

    TPalette pal(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        TPaletteEntry& e = pal[i];
        if (planar) {
            if (!wide) {
                e.r = c8(sources[0][i]);
                e.g = c8(sources[1][i]);
                e.b = c8(sources[2][i]);
            } else {
                e.r = c16(sources[0].data() + 2 * i);
                e.g = c16(sources[1].data() + 2 * i);
                e.b = c16(sources[2].data() + 2 * i);
            }
        } else if (!wide) {
            const std::uint8_t* p = sources[0].data() + i * entryBytes;
            // orderFlag has opposite senses by width: here true means blue first, while in the
            // 16-bit branch true means red first.
            const bool bgr = orderFlag;
            e.r = c8(p[bgr ? 2 : 0]);
            e.g = c8(p[1]);
            e.b = c8(p[bgr ? 0 : 2]);
        } else {
            const std::uint8_t* p = sources[0].data() + i * entryBytes;
            const bool redFirst = orderFlag;
            e.r = c16(p + (redFirst ? 0 : 4));
            e.g = c16(p + 2);
            e.b = c16(p + (redFirst ? 4 : 0));
        }
    }

    // Spread the colours over the index range of a different target depth.
    // Indices of more than 8 bits have no more than the 256 entries that
    // exist, so their palette is kept as given.
    if (dstBits_ <= 8 && srcBits_ <= 8 && srcBits_ != dstBits_) {
        const unsigned s = (1u << srcBits_) - 1u, t = (1u << dstBits_) - 1u;
        // Padding to 256 entries keeps the lookup below inside the vector, however short the table
        // was, because j * s / t never exceeds 255.
        TPalette given(256);  // entries the table did not give stay black
        std::copy(pal.begin(), pal.end(), given.begin());
        pal.assign(t + 1, TPaletteEntry{});
        // The inverse of the scaling in RowRepack. From 4 to 8 bits, source index 9 is written as
        // 153, and entry 153 takes given[153 * 15 / 255], which is entry 9 again.
        for (unsigned j = 0; j <= t; ++j) pal[j] = given[j * s / t];
    }
    return pal;
}

// Uses depth times samples as the index width, capped at 8 bits. For 4 bits there are 16 entries
// with a step of 17: index 5 is grey 85, or 170 when inverted. The setters allow no depth or count
// below 1, so there are at least two entries and the division is defined.
TPalette TColorManager::MakeGreyPalette(bool inverted) const {
    const int b = dstBits_ * dstSamples_;
    const int entries = 1 << std::min(b, 8);
    const int step = 255 / (entries - 1);
    const bool gamma = DstOptions & OptGamma;
    TPalette pal(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const int level = (inverted ? entries - 1 - i : i) * step;
        const std::uint8_t v = gamma ? gammaTable_[static_cast<std::size_t>(level)] : static_cast<std::uint8_t>(level);
        pal[static_cast<std::size_t>(i)] = TPaletteEntry{v, v, v};
    }
    return pal;
}

// Fills the table from the depths in force at the time of the call. Later depth changes do not
// rebuild it, so the depths come first. With 8 bits on both sides and the default gammas, entry
// 128 is (128 / 255) ^ (1 / 2.2) * 255, rounded to 186.
void TColorManager::SetGammaValues(float sourceGamma, float screenGamma) {
    // The comparison is also false for a value that is not a number, so that, zero and negative
    // input all end at the default.
    sourceGamma_ = sourceGamma > 0.0f ? sourceGamma : 1.0f;
    screenGamma_ = screenGamma > 0.0f ? screenGamma : 2.2f;
    // n follows the target depth when the source has fewer than 8 bits; the
    // table has 256 entries, so n never exceeds 255.
    int n = srcBits_ >= 8 ? 255 : (1 << dstBits_) - 1;
    n = std::min(n, 255);
    const int m = dstBits_ >= 8 ? 255 : (1 << dstBits_) - 1;
    const double exponent = 1.0 / (static_cast<double>(sourceGamma_) * static_cast<double>(screenGamma_));
    for (int i = 0; i <= n; ++i) {
        double v = RoundEven(std::pow(static_cast<double>(i) / n, exponent) * m);
        // Limits the value before the cast, and turns one that is not a number into 0.
        if (!(v > 0.0)) v = 0.0;
        if (v > 255.0) v = 255.0;
        gammaTable_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    }
}

// All checks come before the first assignment, so a refused call changes nothing. Factors 2 and 1
// are accepted, 1 and 2 are not, because the vertical factor may not exceed the horizontal one.
void TColorManager::SetChromaParameters(std::span<const float> weights, int horizontal, int vertical) {
    auto valid = [](int v) { return v == 1 || v == 2 || v == 4; };
    if (!valid(horizontal)) Fail(gesInvalidSubSampling);
    if (!valid(vertical)) Fail(gesInvalidSubSampling);
    if (horizontal < vertical) Fail(gesVerticalSubSamplingError);
    // Fewer than three weights replace only the leading ones and further ones are ignored. Their
    // values are not checked here; BuildChromaTables limits what they can cause.
    for (std::size_t i = 0; i < weights.size() && i < 3; ++i) lumaWeights_[i] = weights[i];
    subsamplingH_ = static_cast<std::uint8_t>(horizontal);
    subsamplingV_ = static_cast<std::uint8_t>(vertical);
}

}  // namespace velmaro
