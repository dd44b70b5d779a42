#include "codecs/tiff_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/decoders.h"
#include "codecs/lzw.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

// Tags read.
enum : std::uint16_t {
    TagImageWidth = 256,
    TagImageLength = 257,
    TagBitsPerSample = 258,
    TagCompression = 259,
    TagPhotometric = 262,
    TagFillOrder = 266,
    TagStripOffsets = 273,
    TagSamplesPerPixel = 277,
    TagRowsPerStrip = 278,
    TagStripByteCounts = 279,
    TagXResolution = 282,
    TagYResolution = 283,
    TagPlanarConfiguration = 284,
    TagT4Options = 292,
    TagResolutionUnit = 296,
    TagPredictor = 317,
    TagColorMap = 320,
    TagTileWidth = 322,
    TagTileLength = 323,
    TagTileOffsets = 324,
    TagTileByteCounts = 325,
    TagExtraSamples = 338,
    TagSampleFormat = 339,
    TagJPEGTables = 347,
    TagYCbCrCoefficients = 529,
    TagYCbCrSubSampling = 530,
    TagYCbCrPositioning = 531,
};

// Field types.
enum : std::uint16_t {
    TypeByte = 1, TypeAscii = 2, TypeShort = 3, TypeLong = 4, TypeRational = 5, TypeSByte = 6,
    TypeUndefined = 7, TypeSShort = 8, TypeSLong = 9, TypeSRational = 10, TypeFloat = 11, TypeDouble = 12,
};

unsigned TypeSize(std::uint16_t type) {
    switch (type) {
        case TypeByte: case TypeAscii: case TypeSByte: case TypeUndefined: return 1;
        case TypeShort: case TypeSShort: return 2;
        case TypeLong: case TypeSLong: case TypeFloat: return 4;
        case TypeRational: case TypeSRational: case TypeDouble: return 8;
        default: return 0;
    }
}

[[noreturn]] void Invalid() { RaiseMalformed(gesTiffLabel); }
[[noreturn]] void Unsupported() { RaiseUnsupported(gesCompressionScheme, gesTiffLabel); }

std::uint16_t Get16(const std::uint8_t* p, bool be) {
    return be ? static_cast<std::uint16_t>((p[0] << 8) | p[1]) : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const std::uint8_t* p, bool be) {
    return be ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
              : std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                    (std::uint32_t(p[3]) << 24);
}

// A number of the file as an unsigned 32-bit value: negative, not a number
// or too large gives `fallback`.
std::uint32_t ToCardinal(double v, std::uint32_t fallback) {
    if (!(v >= 0.0) || v > 4294967295.0) return fallback;
    return static_cast<std::uint32_t>(v);
}

CompressionKind PackingOf(std::uint32_t compression) {
    switch (compression) {
        case 1: return PackNone;
        case 32773: return PackPackBits;
        case 5: return PackLZW;
        case 3: return PackFax3;
        case 2: return PackFaxMH;
        case 4: return PackFax4;
        case 32771: return PackFaxRLEW;
        case 8: case 32946: return PackDeflate;
        case 7: return PackJPEG;
        case 6: return PackOldJPEG;
        case 32809: return PackThunderscan;
        case 32766: return PackNeXT;
        case 32895: return PackIT8CTPad;
        case 32896: return PackIT8LW;
        case 32897: return PackIT8MP;
        case 32898: return PackIT8BL;
        case 32908: return PackPixarFilm;
        case 32909: return PackPixarLog;
        case 32947: return PackKodakDCS;
        case 34661: return PackJBIG;
        default: return PackUnset;
    }
}

ColorSchemeKind SchemeOf(std::uint32_t photometric, std::uint32_t samples) {
    switch (photometric) {
        case 0: case 1: return SchemeGrey;
        case 2: return samples < 4 ? SchemeRGB : SchemeRGBA;
        case 3: return SchemeIndexed;
        case 5: return SchemeCMYK;
        case 6: return SchemeYCbCr;
        case 8: return SchemeCIELab;
        default: return SchemeNone;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Signature and directory

bool TTIFFGraphic::AcceptsStream(TStream& stream) {
    const std::int64_t pos = stream.Position();
    std::uint8_t h[8];
    const std::int64_t left = stream.Remaining();
    const std::size_t got = stream.Read(h, 8);
    stream.SetPosition(pos);
    if (left <= 8 || got < 8) return false;
    const bool le = h[0] == 'I' && h[1] == 'I', be = h[0] == 'M' && h[1] == 'M';
    if (!le && !be) return false;
    return Get16(h + 2, be) == 42 && Get32(h + 4, be) < static_cast<std::uint64_t>(left);
}

void TTIFFGraphic::SaveToStream(TStream&) const {}

StreamWindow TTIFFGraphic::Window(std::uint64_t offset, std::uint64_t n) const {
    if (!stream_ || offset > fileBytes_ || n > fileBytes_ - offset) Invalid();
    stream_->SetPosition(base_ + static_cast<std::int64_t>(offset));
    return StreamWindow(*stream_, n, &Invalid);
}

std::uint16_t TTIFFGraphic::U16(ByteReader& in) const { return bigEndian_ ? in.u16be() : in.u16le(); }
std::uint32_t TTIFFGraphic::U32(ByteReader& in) const { return bigEndian_ ? in.u32be() : in.u32le(); }

bool TTIFFGraphic::LoadDirectory(std::uint64_t offset) {
    if (offset > fileBytes_ || fileBytes_ - offset < 2) return false;
    StreamWindow count = Window(offset, 2);
    ByteReader c = count.reader();
    const std::uint64_t n = U16(c);
    // The entries must lie in the file; the next-IFD offset may be missing.
    if (n * 12 > fileBytes_ - offset - 2) return false;
    StreamWindow window = Window(offset + 2, n * 12);
    ByteReader in = window.reader();
    entries_.assign(static_cast<std::size_t>(n), TIFDEntry{});
    for (TIFDEntry& e : entries_) {
        ByteReader entry = in.sub(12);
        e.Tag = U16(entry);
        e.Type = U16(entry);
        e.Count = U32(entry);
        const auto value = entry.bytes(4);
        std::copy(value.begin(), value.end(), e.Value.begin());
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const TIFDEntry& a, const TIFDEntry& b) { return a.Tag < b.Tag; });
    return true;
}

const TTIFFGraphic::TIFDEntry* TTIFFGraphic::Find(std::uint16_t tag) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), tag,
                                     [](const TIFDEntry& e, std::uint16_t t) { return e.Tag < t; });
    return it != entries_.end() && it->Tag == tag ? &*it : nullptr;
}

bool TTIFFGraphic::RawValues(const TIFDEntry& e, std::vector<std::uint8_t>& out, std::uint32_t most,
                             std::uint32_t first) const {
    const unsigned size = TypeSize(e.Type);
    if (size == 0) return false;
    // Where the values are depends on all of them; how many are read, on
    // what the caller needs (a single number never loads a huge array).
    const std::uint64_t all = std::uint64_t(size) * e.Count;
    first = std::min(first, e.Count);
    const std::uint64_t skip = std::uint64_t(size) * first;
    const std::uint64_t bytes = std::uint64_t(size) * std::min(e.Count - first, most);
    if (all <= 4) {
        out.assign(e.Value.begin() + static_cast<std::ptrdiff_t>(skip),
                   e.Value.begin() + static_cast<std::ptrdiff_t>(skip + bytes));
        return true;
    }
    const std::uint64_t offset = Get32(e.Value.data(), bigEndian_) + skip;
    if (!stream_ || offset > fileBytes_ || bytes > fileBytes_ - offset) return false;
    const StreamWindow values = Window(offset, bytes);
    out.assign(values.bytes().begin(), values.bytes().end());
    return true;
}

std::vector<double> TTIFFGraphic::Numbers(const TIFDEntry& e, std::uint32_t most) const {
    std::vector<std::uint8_t> raw;
    std::vector<double> v;
    if (!RawValues(e, raw, most)) return v;
    ByteReader in(raw, &Invalid);
    v.resize(raw.size() / TypeSize(e.Type));
    for (double& x : v) {
        switch (e.Type) {
            case TypeSByte: x = static_cast<std::int8_t>(in.u8()); break;
            case TypeShort: x = U16(in); break;
            case TypeSShort: x = static_cast<std::int16_t>(U16(in)); break;
            case TypeLong: x = U32(in); break;
            case TypeSLong: x = static_cast<std::int32_t>(U32(in)); break;
            case TypeRational:
            case TypeSRational: {
                // Both halves unsigned, as the files in use expect.
                const std::uint32_t num = U32(in), den = U32(in);
                x = den ? double(num) / double(den) : 0.0;
                break;
            }
            case TypeFloat: {
                const std::uint32_t bits = U32(in);
                float f;
                std::memcpy(&f, &bits, 4);
                x = f;
                break;
            }
            case TypeDouble: {
                const std::uint64_t bits = bigEndian_ ? in.u64be() : in.u64le();
                double d;
                std::memcpy(&d, &bits, 8);
                x = d;
                break;
            }
            default: x = in.u8(); break;  // BYTE, ASCII, UNDEFINED
        }
    }
    return v;
}

std::uint32_t TTIFFGraphic::Number(std::uint16_t tag, std::uint32_t fallback) const {
    const TIFDEntry* e = Find(tag);
    if (!e) return fallback;
    const std::vector<double> v = Numbers(*e, 1);
    return v.empty() ? fallback : ToCardinal(v[0], fallback);
}

double TTIFFGraphic::Fraction(std::uint16_t tag, double fallback) const {
    const TIFDEntry* e = Find(tag);
    if (!e) return fallback;
    const std::vector<double> v = Numbers(*e, 1);
    return v.empty() || !std::isfinite(v[0]) ? fallback : v[0];
}

TCardinalArray TTIFFGraphic::Array(std::uint16_t tag, std::uint32_t most) const {
    TCardinalArray out;
    const TIFDEntry* e = Find(tag);
    if (!e) return out;
    const std::vector<double> v = Numbers(*e, most);
    out.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = ToCardinal(v[i], 0);
    return out;
}

TByteArray TTIFFGraphic::Bytes(std::uint16_t tag) const {
    TByteArray out;
    const TIFDEntry* e = Find(tag);
    if (!e) return out;
    if (TypeSize(e->Type) == 1) {
        RawValues(*e, out);
        return out;
    }
    const TCardinalArray v = Array(tag);
    out.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    return out;
}

bool TTIFFGraphic::ReadProperties(TStream& stream, int index) {
    TRasterGraphic::ReadProperties(stream, index);
    entries_.clear();
    dir_ = TDirectory{};
    stream_ = &stream;
    base_ = stream.Position();
    const std::int64_t size = stream.Size();
    fileBytes_ = size > base_ ? static_cast<std::uint64_t>(size - base_) : 0;
    if (fileBytes_ < 8) return false;
    StreamWindow header = Window(0, 8);
    ByteReader in = header.reader();
    const std::uint8_t m0 = in.u8(), m1 = in.u8();
    if ((m0 != 'I' || m1 != 'I') && (m0 != 'M' || m1 != 'M')) return false;
    bigEndian_ = m0 == 'M';
    if (bigEndian_) Props.FlagSet |= FlagBigEndian;
    Props.FormatVersion = U16(in);
    Props.FirstDirectory = U32(in);
    if (Props.FormatVersion != 42) return false;

    // Follow the chain to the wanted directory; a chain that comes back to a
    // directory already seen has no more images.
    std::uint64_t offset = Props.FirstDirectory;
    std::set<std::uint64_t> seen;
    for (int i = 0; i < index; ++i) {
        if (!seen.insert(offset).second || offset > fileBytes_ || fileBytes_ - offset < 2) return false;
        StreamWindow count = Window(offset, 2);
        ByteReader c = count.reader();
        const std::uint64_t next = offset + 2 + std::uint64_t(U16(c)) * 12;
        if (next > fileBytes_ || fileBytes_ - next < 4) return false;
        StreamWindow link = Window(next, 4);
        ByteReader l = link.reader();
        offset = U32(l);
        if (offset == 0) return false;
    }
    if (!LoadDirectory(offset)) return false;
    FillProperties();
    return Props.PixelWidth > 0 && Props.PixelHeight > 0;
}

void TTIFFGraphic::FillProperties() {
    TImageProperties& p = Props;
    dir_.Width = Number(TagImageWidth, 0);
    dir_.Height = Number(TagImageLength, 0);
    // The first value of a per-sample tag (the others are not needed here).
    auto first = [this](std::uint16_t tag, std::uint32_t missing) {
        const TIFDEntry* e = Find(tag);
        const std::vector<double> v = e ? Numbers(*e, 1) : std::vector<double>{};
        return v.empty() ? missing : ToCardinal(v[0], 0);
    };
    dir_.Bits = first(TagBitsPerSample, 1);
    dir_.Compression = Number(TagCompression, 0);
    dir_.Photometric = Number(TagPhotometric, 0);
    dir_.Samples = Number(TagSamplesPerPixel, 1);
    dir_.FillOrder = Number(TagFillOrder, 1);
    dir_.T4Options = Number(TagT4Options, 0);
    dir_.SampleFormat = first(TagSampleFormat, 1);

    // Sides beyond a signed 32-bit value are refused as empty pictures.
    p.PixelWidth = dir_.Width <= 0x7FFFFFFF ? static_cast<std::int32_t>(dir_.Width) : 0;
    p.PixelHeight = dir_.Height <= 0x7FFFFFFF ? static_cast<std::int32_t>(dir_.Height) : 0;
    p.SampleBits = static_cast<std::uint8_t>(std::min<std::uint32_t>(dir_.Bits, 255));
    p.SampleCount = static_cast<std::uint8_t>(std::min<std::uint32_t>(dir_.Samples, 255));
    p.PixelBits = static_cast<std::uint8_t>(p.SampleBits * p.SampleCount);
    p.Packing = PackingOf(dir_.Compression);
    p.Scheme = SchemeOf(dir_.Photometric, dir_.Samples);
    if (dir_.Photometric == 0) p.FlagSet |= FlagMinIsWhite;
    if (dir_.FillOrder == 2) p.FlagSet |= FlagLsbFirst;
    // One value a strip, and a strip holds a row at least: values beyond
    // the picture's rows are never used.
    p.StripRows = Array(TagRowsPerStrip, std::max<std::uint32_t>(dir_.Height, 1));
    if (p.StripRows.empty() || p.StripRows[0] == 0xFFFFFFFFu) p.StripRows.assign(1, dir_.Height);
    double unitScale = Number(TagResolutionUnit, 2) == 3 ? 2.54 : 1.0;
    p.DpiX = static_cast<float>(Fraction(TagXResolution, 0.0) * unitScale);
    p.DpiY = static_cast<float>(Fraction(TagYResolution, 0.0) * unitScale);
    p.PlaneLayout = Number(TagPlanarConfiguration, 0);
    p.PredictorKind = Number(TagPredictor, 0);
    p.TileW = Number(TagTileWidth, 0);
    p.TileH = Number(TagTileLength, 0);
    if (p.TileW != 0 && p.TileH != 0) p.FlagSet |= FlagTiled;
    const TCardinalArray extra = Array(TagExtraSamples);
    p.AlphaPresent = !extra.empty() && std::all_of(extra.begin(), extra.end(), [](std::uint32_t v) { return v <= 2; });
    p.JpegOutputMode = 0;
    p.JpegTableMode = 3;
    ycbcrCoefficients_.assign({0.299f, 0.587f, 0.114f});
    ycbcrPositioning_ = 1;
    if (p.Scheme == SchemeYCbCr) {
        if (const TIFDEntry* e = Find(TagYCbCrCoefficients)) {
            const std::vector<double> v = Numbers(*e);
            if (!v.empty()) {
                ycbcrCoefficients_.clear();
                for (std::size_t i = 0; i < v.size() && i < 3; ++i) ycbcrCoefficients_.push_back(static_cast<float>(v[i]));
            }
        }
        p.ChromaSubsampling = Bytes(TagYCbCrSubSampling);
        if (p.ChromaSubsampling.size() < 2) p.ChromaSubsampling = {2, 2};
        ycbcrPositioning_ = Number(TagYCbCrPositioning, 1);
    }
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// Unpacks `count` samples of `bits` bits (most significant first) into bytes
// scaled to 0-255 (v x 255 / (2^bits - 1), truncated).
void WidenSamples(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, unsigned bits) {
    const std::uint32_t maxV = (1u << bits) - 1u;
    std::size_t bitPos = 0;
    for (std::size_t i = 0; i < count; ++i, bitPos += bits) {
        std::uint32_t v = 0;
        std::size_t pos = bitPos;
        for (unsigned k = 0; k < bits;) {
            const std::size_t byte = pos >> 3;
            const unsigned off = static_cast<unsigned>(pos & 7);
            const unsigned take = std::min(8 - off, bits - k);
            const unsigned chunk = (src[byte] >> (8 - off - take)) & ((1u << take) - 1u);
            v = (v << take) | chunk;
            k += take;
            pos += take;
        }
        dst[i] = static_cast<std::uint8_t>(v * 255u / maxV);
    }
}

// Undoes horizontal differencing on one stored row: every sample gets the
// one a pixel to its left added. 16-bit samples are added as 16-bit values
// in the file's byte order; other depths byte by byte.
void UndoPredictor(std::uint8_t* row, std::size_t rowBytes, std::size_t pixelBytes, bool wide, bool bigEndian) {
    if (!wide) {
        if (pixelBytes == 0) pixelBytes = 1;
        if (pixelBytes == 3 && rowBytes >= 3) {
            // The common case, with the running sums kept in registers.
            std::uint8_t r = row[0], g = row[1], b = row[2];
            const std::size_t whole = rowBytes - rowBytes % 3;
            for (std::size_t i = 3; i < whole; i += 3) {
                row[i] = r = static_cast<std::uint8_t>(row[i] + r);
                row[i + 1] = g = static_cast<std::uint8_t>(row[i + 1] + g);
                row[i + 2] = b = static_cast<std::uint8_t>(row[i + 2] + b);
            }
            for (std::size_t i = whole; i < rowBytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - 3]);
            return;
        }
        for (std::size_t i = pixelBytes; i < rowBytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - pixelBytes]);
        return;
    }
    const std::size_t stride = pixelBytes & ~std::size_t(1);
    if (stride == 0) return;
    rowBytes &= ~std::size_t(1);
    for (std::size_t i = stride; i < rowBytes; i += 2) {
        const std::uint16_t v = static_cast<std::uint16_t>(Get16(row + i, bigEndian) + Get16(row + i - stride, bigEndian));
        if (bigEndian) {
            row[i] = static_cast<std::uint8_t>(v >> 8);
            row[i + 1] = static_cast<std::uint8_t>(v);
        } else {
            row[i] = static_cast<std::uint8_t>(v);
            row[i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
}

}  // namespace

// 8-bit red, green, blue (and alpha) pixels into the bitmap's blue, green,
// red (and alpha) order: what the colour manager's true-colour converter
// does for these settings, in a loop the compiler can vectorise.
void SwapRedBlue8(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, bool alpha) {
    if (alpha) {
        for (std::size_t i = 0; i < count; ++i, src += 4, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = src[3];
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i, src += 3, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
}

namespace {

// K samples a pixel (3 or 4): the running sums stay in registers. With
// SSE2, blocks of 16 bytes (five pixels of 3 bytes, whose 16th byte the next
// block writes again, or four of 4) are summed in the vector: each sample
// gets the one a pixel (then two, four pixels) before it added, then the
// running sums of the pixel before the block, kept spread over a vector.
// A block is only taken while its 16 bytes lie inside the row.
template <std::size_t K>
void UndoPredictorSwap(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t perBlock = K == 3 ? 5 : 4;
    const char x = -1;
    const __m128i toRed = K == 3 ? _mm_setr_epi8(x, 0, 0, x, 0, 0, x, 0, 0, x, 0, 0, x, 0, 0, 0)
                                 : _mm_setr_epi8(x, 0, 0, 0, x, 0, 0, 0, x, 0, 0, 0, x, 0, 0, 0);
    const __m128i toBlue = _mm_slli_si128(toRed, 2);
    const __m128i keep = _mm_andnot_si128(_mm_or_si128(toRed, toBlue), _mm_set1_epi8(x));
    __m128i carry = _mm_setzero_si128();
    for (; i * K + 16 <= count * K; i += perBlock) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * K));
        __m128i sum = _mm_add_epi8(d, _mm_slli_si128(d, K));
        sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 2 * K));
        if constexpr (K == 3) sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 12));
        const __m128i res = _mm_add_epi8(sum, carry);
        if constexpr (K == 3) {
            // The block's last pixel, spread over the vector, added to the carry.
            __m128i last = _mm_and_si128(_mm_srli_si128(sum, 12), _mm_setr_epi8(x, x, x, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
            last = _mm_or_si128(last, _mm_slli_si128(last, 3));
            last = _mm_or_si128(last, _mm_slli_si128(last, 6));
            last = _mm_or_si128(last, _mm_slli_si128(last, 12));
            carry = _mm_add_epi8(carry, last);
        } else {
            carry = _mm_shuffle_epi32(res, 0xFF);
        }
        const __m128i out = _mm_or_si128(_mm_and_si128(res, keep),
                                         _mm_or_si128(_mm_and_si128(_mm_srli_si128(res, 2), toRed),
                                                      _mm_and_si128(_mm_slli_si128(res, 2), toBlue)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * K), out);
    }
    const auto sums = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carry));
    r = static_cast<std::uint8_t>(sums);
    g = static_cast<std::uint8_t>(sums >> 8);
    b = static_cast<std::uint8_t>(sums >> 16);
    a = static_cast<std::uint8_t>(sums >> 24);
#endif
    src += i * K;
    dst += i * K;
    for (; i < count; ++i, src += K, dst += K) {
        r = static_cast<std::uint8_t>(r + src[0]);
        g = static_cast<std::uint8_t>(g + src[1]);
        b = static_cast<std::uint8_t>(b + src[2]);
        dst[0] = b;
        dst[1] = g;
        dst[2] = r;
        if constexpr (K == 4) {
            a = static_cast<std::uint8_t>(a + src[3]);
            dst[3] = a;
        }
    }
}

}  // namespace

void UndoPredictorSwapRedBlue8(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, bool alpha) {
    if (alpha) UndoPredictorSwap<4>(src, dst, count);
    else UndoPredictorSwap<3>(src, dst, count);
}

namespace {

// Expands subsampled 8-bit YCbCr data units (h x v luma samples, then Cb and
// Cr, per block, blocks left to right and top down) into one Y, Cb, Cr per
// pixel: each block's chroma is repeated over its pixels.
void UpsampleYCbCr(const std::uint8_t* units, std::size_t unitBytes, std::uint8_t* out, std::size_t width,
                   std::size_t rows, unsigned h, unsigned v) {
    const std::size_t blocksAcross = (width + h - 1) / h;
    const std::size_t blockBytes = std::size_t(h) * v + 2;
    const std::size_t blockRows = (rows + v - 1) / v;
    for (std::size_t by = 0; by < blockRows; ++by) {
        for (std::size_t bx = 0; bx < blocksAcross; ++bx) {
            const std::size_t at = (by * blocksAcross + bx) * blockBytes;
            if (at + blockBytes > unitBytes) return;
            const std::uint8_t* b = units + at;
            const std::uint8_t cb = b[h * v], cr = b[h * v + 1];
            for (unsigned yy = 0; yy < v; ++yy) {
                const std::size_t y = by * v + yy;
                if (y >= rows) break;
                for (unsigned xx = 0; xx < h; ++xx) {
                    const std::size_t x = bx * h + xx;
                    if (x >= width) break;
                    std::uint8_t* px = out + (y * width + x) * 3;
                    px[0] = b[yy * h + xx];
                    px[1] = cb;
                    px[2] = cr;
                }
            }
        }
    }
}

}  // namespace

// The state of one load: geometry of the chunks, the decoder, the buffers.
struct TiffLoad {
    TiffLoad(TTIFFGraphic& graphic, TStream& s, const TImageProperties& props) : g(graphic), stream(s), p(props) {}
    TTIFFGraphic& g;
    TStream& stream;
    const TImageProperties& p;
    bool tiled = false;
    bool planar = false;        // separate planes with more than one sample
    unsigned planes = 1;
    unsigned bits = 1;          // bits per stored sample
    unsigned planeSamples = 1;  // samples per pixel in one plane
    bool subsampled = false;    // YCbCr data units to upsample
    unsigned subH = 1, subV = 1;
    bool widen = false;         // samples unpacked to 8 bits before conversion
    bool predictor = false;
    bool predictorInRows = false;  // undone with the red-blue swap of each row instead
    std::uint32_t chunkW = 0;   // pixels across a chunk (a strip is the image's width)
    TCardinalArray offsets, counts;
    std::vector<std::uint64_t> sizes;  // packed bytes of each chunk within the file
    std::unique_ptr<TDecoder> decoder;
    TImageProperties jpegProps;
    std::vector<std::uint8_t> packed, chunk, expanded;

    std::uint64_t ChunkLineBytes() const {
        return RowBytes(chunkW, std::uint64_t(bits) * planeSamples, 1, &Invalid);
    }
    // Bytes of one stored row of a band (a plane's row across the image),
    // after upsampling.
    std::uint64_t BandLineBytes() const {
        if (subsampled) return CheckedMul(std::uint64_t(p.PixelWidth), 3, &Invalid);
        return RowBytes(std::uint64_t(p.PixelWidth), std::uint64_t(bits) * planeSamples, 1, &Invalid);
    }
    // Unpacked bytes of a chunk of `rows` rows as stored.
    std::uint64_t ChunkBytes(std::uint64_t rows) const {
        if (subsampled) {
            const std::uint64_t across = (chunkW + subH - 1) / subH, down = (rows + subV - 1) / subV;
            return CheckedMul(CheckedMul(across, down, &Invalid), std::uint64_t(subH) * subV + 2, &Invalid);
        }
        return CheckedMul(ChunkLineBytes(), rows, &Invalid);
    }

    // Packed sizes: the byte count of a chunk where the file gives one,
    // else the bytes up to the next chunk's data or the end of the file;
    // never beyond the end of the file.
    void SizeChunks() {
        const std::uint64_t fileBytes = g.fileBytes_;
        std::vector<std::uint64_t> sorted(offsets.begin(), offsets.end());
        std::sort(sorted.begin(), sorted.end());
        sizes.resize(offsets.size());
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::uint64_t at = offsets[i];
            if (at >= fileBytes) {
                sizes[i] = 0;
                continue;
            }
            std::uint64_t n;
            if (i < counts.size()) {
                n = counts[i];
            } else {
                const auto next = std::upper_bound(sorted.begin(), sorted.end(), at);
                n = (next == sorted.end() ? fileBytes : *next) - at;
            }
            sizes[i] = std::min(n, fileBytes - at);
        }
    }

    void MakeDecoder() {
        const int width = static_cast<int>(chunkW);
        const std::uint32_t t4 = g.dir_.T4Options;
        switch (p.Packing) {
            case PackNone: break;
            case PackPackBits: decoder = std::make_unique<TPackbitsRLEDecoder>(); break;
            case PackLZW: decoder = std::make_unique<TTIFFLZWDecoder>(); break;
            case PackFax3:
                // Bit 0 of T4Options: rows may be coded against the row above.
                if (t4 & 1) decoder = std::make_unique<TCCITTMRDecoder>(t4, width, false, false);
                else decoder = std::make_unique<TCCITTFax3Decoder>(t4, width, false, false);
                break;
            case PackFax4: decoder = std::make_unique<TCCITTMRDecoder>(t4, width, true, false); break;
            case PackFaxMH: decoder = std::make_unique<TCCITTMHDecoder>(t4, width, false, false); break;
            case PackFaxRLEW: decoder = std::make_unique<TCCITTMHDecoder>(t4, width, true, false); break;
            // Every strip is a whole stream; its checksum is not needed for
            // the pixels (and a wrong one was never reported).
            case PackDeflate: decoder = std::make_unique<TLZ77Decoder>(1, true, true); break;
            case PackJPEG:
                jpegProps = p;
                jpegProps.PlaneLayout = planes > 1 || p.PlaneLayout == 2 ? 2 : 1;
                jpegProps.JpegTableData = g.Bytes(TagJPEGTables);
                g.Props.JpegTableData = jpegProps.JpegTableData;
                decoder = std::make_unique<TTIFFJPEGDecoder>(jpegProps);
                break;
            case PackThunderscan: decoder = std::make_unique<TThunderDecoder>(width); break;
            default: Unsupported();
        }
    }

    // Reads, decodes and restores chunk `index` of `rows` rows into `chunk`
    // (upsampled into `expanded` for subsampled YCbCr). `y0` is its first row
    // in the image (for the JPEG checks).
    const std::uint8_t* DecodeChunk(std::size_t index, std::uint64_t rows, std::uint64_t y0) {
        const std::uint64_t unpacked = ChunkBytes(rows);
        // Stored chunks are read straight into the buffer and only the part
        // the file does not cover is cleared; decoders get a cleared buffer.
        // LZW and deflate say how much they wrote: only the rest is cleared
        // after them.
        std::size_t filled = 0;
        const bool counted = p.Packing == PackLZW || p.Packing == PackDeflate;
        if (decoder && !counted) chunk.assign(static_cast<std::size_t>(unpacked), 0);
        else chunk.resize(static_cast<std::size_t>(unpacked));
        // Stored data is read for the strip's size whatever its byte count
        // says (fewer bytes at the end of the file); packed data for its size.
        const std::uint64_t at = index < offsets.size() ? offsets[index] : g.fileBytes_;
        const std::uint64_t avail = !decoder && at < g.fileBytes_ ? g.fileBytes_ - at : index < sizes.size() ? sizes[index] : 0;
        if (avail > 0) {
            // No coding stores a chunk in more than a small multiple of its
            // decoded size (fax codes, the worst, take under ten bits a
            // pixel), so a packed read is capped there: strips that overlap
            // or claim the whole file cannot each read all of it.
            const std::uint64_t packedCap = CheckedAdd(CheckedMul(unpacked, 16, &Invalid), 65536, &Invalid);
            const std::uint64_t want = std::min<std::uint64_t>(avail, decoder ? packedCap : unpacked);
            std::uint8_t* dst = nullptr;
            if (decoder || (p.FlagSet & FlagLsbFirst)) {
                packed.resize(static_cast<std::size_t>(want));
                dst = packed.data();
            } else {
                dst = chunk.data();
            }
            stream.SetPosition(g.base_ + static_cast<std::int64_t>(offsets[index]));
            const std::size_t got = stream.Read(dst, static_cast<std::size_t>(want));
            if (p.FlagSet & FlagLsbFirst) {
                const std::uint8_t* rev = BitReverseTable();
                for (std::size_t i = 0; i < got; ++i) dst[i] = rev[dst[i]];
            }
            if (decoder) {
                if (p.Packing == PackJPEG) {
                    if (tiled) {
                        jpegProps.PixelWidth = static_cast<std::int32_t>(chunkW);
                        jpegProps.PixelHeight = static_cast<std::int32_t>(rows);
                        jpegProps.RowCursor = 0;
                    } else {
                        jpegProps.RowCursor = static_cast<std::uint32_t>(y0);
                    }
                    jpegProps.StripRows.assign(1, static_cast<std::uint32_t>(rows));
                    jpegProps.LineBytes = static_cast<std::uint32_t>(ChunkLineBytes());
                }
                const std::uint8_t* src = packed.data();
                std::uint8_t* out = chunk.data();
                decoder->DecodeBlock(src, out, got, chunk.size());
                if (p.Packing == PackLZW) filled = static_cast<const TTIFFLZWDecoder&>(*decoder).Produced();
                else if (p.Packing == PackDeflate) filled = static_cast<std::size_t>(out - chunk.data());
            } else {
                if (p.FlagSet & FlagLsbFirst) std::memcpy(chunk.data(), packed.data(), got);
                filled = got;
            }
        }
        if ((!decoder || counted) && filled < chunk.size()) std::memset(chunk.data() + filled, 0, chunk.size() - filled);
        if (predictor && !predictorInRows) {
            const std::uint64_t line = ChunkLineBytes();
            const std::size_t pixelBytes = bits == 16 ? 2 * planeSamples : std::max<std::size_t>(1, bits * planeSamples / 8);
            for (std::uint64_t r = 0; r < rows && (r + 1) * line <= chunk.size(); ++r)
                UndoPredictor(chunk.data() + r * line, static_cast<std::size_t>(line), pixelBytes, bits == 16,
                              g.bigEndian_);
        }
        if (!subsampled) return chunk.data();
        expanded.assign(static_cast<std::size_t>(CheckedMul(CheckedMul(chunkW, rows, &Invalid), 3, &Invalid)), 0);
        UpsampleYCbCr(chunk.data(), chunk.size(), expanded.data(), chunkW, static_cast<std::size_t>(rows), subH, subV);
        return expanded.data();
    }
};

void TTIFFGraphic::LoadFromStream(TStream& stream) {
    BeginLoad(stream, gesTiffLabel);
    stream_ = &stream;
    const TImageProperties& p = Props;
    TiffLoad L(*this, stream, p);
    L.tiled = (p.FlagSet & FlagTiled) != 0;

    // Converter: the colour manager checks the depth and the sample count.
    const ColorSchemeKind scheme = p.Scheme;
    Converter.SetSrcBits(static_cast<int>(std::min<std::uint32_t>(dir_.Bits, 255)));
    Converter.SetSrcSamples(static_cast<int>(std::min<std::uint32_t>(dir_.Samples, 255)));
    // Floating-point samples have no converter.
    if (dir_.SampleFormat == 3) Converter.SetSrcBits(0);
    L.bits = dir_.Bits;
    const unsigned samples = dir_.Samples;
    L.planar = p.PlaneLayout == 2 && samples > 1;
    L.planes = L.planar ? samples : 1;
    L.planeSamples = L.planar ? 1 : samples;
    L.predictor = p.Packing != PackNone && p.PredictorKind == 2;

    // Compression: refused before anything is allocated.
    switch (p.Packing) {
        case PackNone: case PackPackBits: case PackLZW: case PackFax3: case PackFax4: case PackFaxMH: case PackFaxRLEW:
        case PackDeflate: case PackThunderscan:
            break;
        case PackJPEG:
            // The JPEG library gives no CMYK rows this reader can convert.
            if (scheme == SchemeCMYK) Unsupported();
            break;
        default: Unsupported();
    }

    // Depths whose rows the converter cannot take as stored are widened to
    // 8-bit samples first: 9 to 15 bits, and samples below 8 bits in
    // pixels of more than one sample.
    const bool indexedSide = scheme == SchemeIndexed || scheme == SchemeGrey;
    L.widen = (L.bits > 8 && L.bits < 16) || (L.bits < 8 && (samples > 1 || !indexedSide));
    if (scheme == SchemeIndexed && L.bits > 8 && L.bits < 16) L.widen = false;
    const unsigned convBits = L.widen ? 8 : L.bits;

    ColorSchemeKind src = (p.Packing == PackJPEG || p.Packing == PackOldJPEG) && samples >= 3 ? SchemeBGR : scheme;
    ColorSchemeKind dst = src;
    bool greyAlpha = false;
    unsigned dstSamples = samples;
    switch (src) {
        case SchemeIndexed:
            if (p.AlphaPresent || samples == 2) {
                src = SchemeGreyAlpha;
                greyAlpha = true;
            }
            dst = SchemeIndexed;
            break;
        case SchemeGrey:
            // Grey with an extra sample: the grey value of each pixel.
            if (samples == 2) {
                src = SchemeGreyAlpha;
                greyAlpha = true;
                dstSamples = 1;
            }
            break;
        case SchemeRGB: dst = SchemeBGR; break;
        case SchemeRGBA: dst = SchemeBGRA; break;
        case SchemeCMY: case SchemeCMYK: case SchemeCIELab: case SchemeYCbCr: dst = SchemeBGR; break;
        default: break;
    }
    if (src == SchemeCMYK) dstSamples = 3;
    Converter.SrcOptions = bigEndian_ ? OptSwap : 0;
    if (src == SchemeCIELab) Converter.SrcOptions |= OptLabByteL;
    Converter.DstOptions = 0;
    Converter.SetSrcBits(static_cast<int>(convBits));
    // 16-bit samples become 8 bits; 2- and 3-bit indices and greys the
    // bitmap's 4-bit values, 5- to 7-bit ones its 8-bit values.
    unsigned dstBits = convBits == 16 ? 8 : convBits;
    if (indexedSide && samples == 1) {
        if (dstBits == 2 || dstBits == 3) dstBits = 4;
        else if (dstBits >= 5 && dstBits <= 7) dstBits = 8;
    }
    Converter.SetDstBits(static_cast<int>(dstBits));
    Converter.SetSrcScheme(src);
    Converter.SetDstScheme(dst);
    Converter.SetSrcSamples(static_cast<int>(samples));
    Converter.SetDstSamples(static_cast<int>(dstSamples));

    if (src == SchemeYCbCr) {
        const int h = p.ChromaSubsampling.size() > 0 ? p.ChromaSubsampling[0] : 1;
        const int v = p.ChromaSubsampling.size() > 1 ? p.ChromaSubsampling[1] : 1;
        Converter.SetChromaParameters(ycbcrCoefficients_, h, v);
        if ((h != 1 || v != 1) && !L.planar && L.bits == 8 && samples == 3) {
            L.subsampled = true;
            L.subH = static_cast<unsigned>(h);
            L.subV = static_cast<unsigned>(v);
        }
    }

    // Pixel format; refused when the bitmap has none for the target.
    std::optional<TPixelFormat> pf = greyAlpha ? std::optional<TPixelFormat>(TPixelFormat::pf8bit)
                                               : Converter.TargetPixelFormat();
    if (!pf) throw EColorConversionError(gesConversionUnsupported);
    const std::size_t needTarget = Converter.TargetRowBytes(static_cast<std::size_t>(p.PixelWidth));
    if (needTarget > TBitmap::StrideFor(p.PixelWidth, *pf)) throw EColorConversionError(gesConversionUnsupported);

    // Chunk geometry and the offsets, checked against the image.
    const std::uint64_t W = static_cast<std::uint64_t>(p.PixelWidth), H = static_cast<std::uint64_t>(p.PixelHeight);
    std::uint64_t across = 1, down = 0, bandRows = 0;
    if (L.tiled) {
        L.chunkW = p.TileW;
        bandRows = p.TileH;
        // A tile may overhang the image, within reason (a 256 x 256 tile
        // over a 10 x 10 picture is common).
        if (p.TileW > W + 65535 || p.TileH > H + 65535) Invalid();
        across = (W + p.TileW - 1) / p.TileW;
        down = (H + p.TileH - 1) / p.TileH;
        // Every tile is decoded whole: all of them together may cover at
        // most four times the picture (or 4 M pixels), so tiles that mostly
        // hang over the edge cannot multiply the work.
        const std::uint64_t tiledPixels = CheckedMul(CheckedMul(across, p.TileW, &Invalid),
                                                     CheckedMul(down, p.TileH, &Invalid), &Invalid);
        if (tiledPixels > std::max<std::uint64_t>(CheckedMul(W, H, &Invalid) * 4, 1u << 22)) Invalid();
        if ((std::uint64_t(L.chunkW) * L.bits * L.planeSamples) % 8 != 0) Invalid();
    } else {
        L.chunkW = static_cast<std::uint32_t>(W);
        bandRows = p.StripRows.empty() || p.StripRows[0] == 0 ? H : std::min<std::uint64_t>(p.StripRows[0], H);
        down = (H + bandRows - 1) / bandRows;
    }
    // Several RowsPerStrip values: strip i has value i, the last value for
    // the strips beyond the list.
    const bool rowsVary = !L.tiled && !L.planar && p.StripRows.size() > 1;
    // Only the chunks the picture is made of are read from the offset and
    // byte-count lists: a list longer than that costs nothing. Strips of
    // varying rows hold a row at least each.
    const std::uint64_t used = rowsVary ? H : CheckedMul(CheckedMul(across, down, &Invalid), L.planes, &Invalid);
    const auto most = static_cast<std::uint32_t>(std::min<std::uint64_t>(used, 0xFFFFFFFFu));
    L.offsets = Array(L.tiled ? TagTileOffsets : TagStripOffsets, most);
    L.counts = Array(L.tiled ? TagTileByteCounts : TagStripByteCounts, most);
    if (L.offsets.empty()) Invalid();
    if (rowsVary) down = L.offsets.size();
    const std::uint64_t perPlane = CheckedMul(across, down, &Invalid);
    L.SizeChunks();

    Props.LineBytes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(RowBytes(W, std::uint64_t(p.SampleBits) * p.SampleCount, 1, &Invalid), 0xFFFFFFFFu));
    // Row buffers: a band per plane, the widened and interleaved row, and
    // what the converter reads behind its pointer.
    const std::uint64_t bandLine = L.BandLineBytes();
    const std::size_t convRow = Converter.SourceRowBytes(static_cast<std::size_t>(W), false);

    // Allocation starts here.
    SetPixelFormat(*pf);
    SetPictureSize(p.PixelWidth, p.PixelHeight);
    ProgressArea.right = p.PixelWidth;
    if (dst == SchemeIndexed) {
        TPalette pal;
        // Red, green and blue each fill a third of the map, however long it
        // is (3 x 2^BitsPerSample values in a well-made file); the palette
        // takes at most the first 256 entries of each third.
        if (const TIFDEntry* e = Find(TagColorMap); e && e->Type == TypeShort) {
            const std::uint32_t third = e->Count / 3;
            const std::uint32_t entries = std::min<std::uint32_t>(third, 256);
            std::vector<std::uint8_t> parts[3];
            bool read = true;
            for (std::uint32_t c = 0; c < 3 && read; ++c) read = RawValues(*e, parts[c], entries, c * third);
            if (read) {
                const std::span<const std::uint8_t> rgb[3] = {parts[0], parts[1], parts[2]};
                pal = Converter.MakePalette(std::span<const std::span<const std::uint8_t>>(rgb, 3), false, entries,
                                            PalPlanarW);
            }
        }
        SetPalette(pal);
    } else if (dst == SchemeGrey || dst == SchemeGreyAlpha) {
        SetPalette(Converter.MakeGreyPalette((p.FlagSet & FlagMinIsWhite) != 0));
    }

    L.MakeDecoder();
    if (L.decoder) L.decoder->StartDecoding();
    BeginTransfer();
    Props.RowCursor = 0;
    Props.StripIndex = 0;
    Props.StripTotal = static_cast<std::uint32_t>(L.offsets.size());

    std::vector<std::vector<std::uint8_t>> band(L.planes);
    std::vector<std::uint8_t> widened, row;
    const std::size_t rowSamples = static_cast<std::size_t>(W) * samples;
    const bool needRow = L.widen || L.planar;
    if (needRow) row.assign(std::max<std::size_t>(convRow, L.widen ? rowSamples : rowSamples * (L.bits == 16 ? 2 : 1)), 0);
    if (L.widen && L.planar) widened.assign(static_cast<std::size_t>(W), 0);

    struct Ender {
        TiffLoad& l;
        TTIFFGraphic& g;
        bool done = false;
        ~Ender() {
            if (!done) {
                g.EndLoad();
                if (l.decoder) {
                    try {
                        l.decoder->FinishDecoding();
                    } catch (...) {
                        // The load is failing already; its own error goes on.
                    }
                }
            }
        }
    } ender{L, *this};

    const bool direct = !L.tiled && !L.subsampled;
    const bool fastSwap = (src == SchemeRGB || src == SchemeRGBA) && (dst == SchemeBGR || dst == SchemeBGRA) &&
                          convBits == 8 && dstBits == 8 && samples == (src == SchemeRGBA ? 4u : 3u) &&
                          dstSamples == samples && !(Converter.DstOptions & OptGamma);
    const std::size_t chunkLine = static_cast<std::size_t>(L.subsampled ? std::uint64_t(L.chunkW) * 3 : L.ChunkLineBytes());
    // 8-bit RGB(A) strips with the predictor: undone row by row as the red
    // and blue samples are swapped, one pass instead of two. Rows the strip
    // does not hold in full are not undone (as for the other layouts).
    L.predictorInRows = L.predictor && direct && !needRow && fastSwap && L.bits == 8 && convRow == chunkLine;
    std::uint64_t y = 0;
    for (std::uint64_t bandIndex = 0; bandIndex < down && y < H; ++bandIndex) {
        std::uint64_t rows = bandRows;
        if (rowsVary) {
            const std::uint32_t v = p.StripRows[std::min<std::size_t>(bandIndex, p.StripRows.size() - 1)];
            rows = std::min<std::uint64_t>(v ? v : H, H);
        }
        const std::uint64_t visible = std::min(rows, H - y);
        // A strip holds the rows left in the image; a tile is always whole.
        const std::uint64_t stored = L.tiled ? rows : visible;
        for (unsigned plane = 0; plane < L.planes; ++plane) {
            std::vector<std::uint8_t>& b = band[plane];
            for (std::uint64_t tx = 0; tx < across; ++tx) {
                const std::uint64_t index = plane * perPlane + bandIndex * across + tx;
                Props.StripIndex = static_cast<std::uint32_t>(std::min<std::uint64_t>(index, 0xFFFFFFFFu));
                const std::uint8_t* data = L.DecodeChunk(static_cast<std::size_t>(index), stored, y);
                if (direct) {
                    b.swap(L.chunk);
                    continue;
                }
                const std::uint64_t need = CheckedMul(bandLine, visible, &Invalid);
                if (b.size() != need) b.assign(static_cast<std::size_t>(need), 0);
                // Copy the chunk's visible part into the band.
                const std::uint64_t x0Bits = tx * L.chunkW * (L.subsampled ? 24 : std::uint64_t(L.bits) * L.planeSamples);
                const std::uint64_t x0 = x0Bits / 8;
                if (x0 >= bandLine) continue;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLine, bandLine - x0));
                for (std::uint64_t r = 0; r < visible; ++r)
                    std::memcpy(b.data() + r * bandLine + x0, data + r * chunkLine, n);
            }
        }
        // Convert the band's rows.
        for (std::uint64_t r = 0; r < visible; ++r, ++y) {
            const std::uint8_t* rowSrc;
            const std::size_t at = static_cast<std::size_t>(r * bandLine);
            if (!needRow) {
                rowSrc = band[0].data() + at;
                if (band[0].size() < at + convRow) {
                    // A short row: pad a copy.
                    row.assign(convRow, 0);
                    if (band[0].size() > at) std::memcpy(row.data(), band[0].data() + at, std::min(band[0].size() - at, convRow));
                    rowSrc = row.data();
                }
            } else if (!L.planar) {
                WidenSamples(band[0].data() + at, row.data(), rowSamples, L.bits);
                rowSrc = row.data();
            } else {
                const std::size_t sb = (!L.widen && L.bits == 16) ? 2 : 1;
                for (unsigned plane = 0; plane < L.planes; ++plane) {
                    const std::uint8_t* pr = band[plane].data() + at;
                    if (L.widen) {
                        WidenSamples(pr, widened.data(), static_cast<std::size_t>(W), L.bits);
                        pr = widened.data();
                    }
                    std::uint8_t* out = row.data() + plane * sb;
                    for (std::size_t x = 0; x < W; ++x, out += samples * sb, pr += sb) {
                        out[0] = pr[0];
                        if (sb == 2) out[1] = pr[1];
                    }
                }
                rowSrc = row.data();
            }
            if (L.predictorInRows && rowSrc != row.data())
                UndoPredictorSwapRedBlue8(rowSrc, ScanLine(static_cast<int>(y)), static_cast<std::size_t>(W), samples == 4);
            else if (fastSwap) SwapRedBlue8(rowSrc, ScanLine(static_cast<int>(y)), static_cast<std::size_t>(W), samples == 4);
            else Converter.TransformRow(rowSrc, ScanLine(static_cast<int>(y)), static_cast<std::size_t>(W));
            Props.RowCursor = static_cast<std::uint32_t>(y + 1);
            RowDone(static_cast<int>(y));
        }
    }
    ender.done = true;
    EndLoad();
    if (L.decoder) L.decoder->FinishDecoding();
}

}  // namespace velmaro
