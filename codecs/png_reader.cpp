#include "codecs/png_reader.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>

#include "codecs/decoders.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/warnings.h"

namespace velmaro {

namespace {

constexpr const char* kLabel = "PNG";
constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Adam7: where each pass starts and how far it steps, and the SelectMask
// that picks the pass's columns out of each group of eight.
constexpr int kPassStartRow[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kPassStartColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int kPassRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
constexpr int kPassColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr std::uint8_t kPassMask[7] = {0x80, 0x08, 0x88, 0x22, 0xAA, 0x55, 0xFF};

// Bit depths each colour type may have; every other pair has no converter.
bool ColorFormatSupported(std::uint8_t colorType, std::uint8_t depth) {
    switch (colorType) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

// A chunk whose data run past the end of the file, or a file cut short
// inside a chunk: the platform's short-read error.
[[noreturn]] void RaiseReadError() { RaiseEndedEarly(); }
[[noreturn]] void RaiseInvalid() { RaiseMalformed(kLabel); }
[[noreturn]] void RaiseColorFormat() { GraphicError(gesInvalidColorFormat, kLabel); }

TPNGGraphic::THeader ParseHeader(std::span<const std::uint8_t> data) {
    ByteReader in(data, &RaiseInvalid);
    TPNGGraphic::THeader h;
    h.width = in.u32be();
    h.height = in.u32be();
    h.bitDepth = in.u8();
    h.colorType = in.u8();
    h.compression = in.u8();
    h.filter = in.u8();
    h.interlace = in.u8();
    return h;
}

inline std::uint8_t Paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int pa = std::abs(int(b) - int(c));
    const int pb = std::abs(int(a) - int(c));
    const int pc = std::abs(int(a) + int(b) - 2 * int(c));
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

}  // namespace

namespace {

// The filters byte by byte, for any pixel distance.
void UndoFilterBytes(std::uint8_t filterType, std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
                     std::size_t distance) {
    const std::size_t lead = std::min(distance, size);  // bytes without a left neighbour
    switch (filterType) {
        case 1:  // Sub
            for (std::size_t i = lead; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - distance]);
            break;
        case 2:  // Up
            for (std::size_t i = 0; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            break;
        case 3:  // Average
            for (std::size_t i = 0; i < lead; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (prior[i] >> 1));
            for (std::size_t i = lead; i < size; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + ((unsigned(row[i - distance]) + prior[i]) >> 1));
            break;
        case 4:  // Paeth; with no left neighbour it picks the byte above
            for (std::size_t i = 0; i < lead; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            for (std::size_t i = lead; i < size; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + Paeth(row[i - distance], prior[i], prior[i - distance]));
            break;
        default:  // 0 None, and unknown types are left as they are
            break;
    }
}

#if defined(__SSE2__)
// Sub, Average and Paeth for pixels of 3 or 4 bytes: one pixel at a time,
// its bytes side by side as 16-bit lanes, so the chain from each pixel to
// the next is one short run of vector operations. Gives exactly the bytes
// of UndoFilterBytes.
// (The 3-byte pixels are put together in a register: a partial copy through
// memory would stall the load on the smaller stores.)
template <std::size_t N>
__m128i LoadPixel(const std::uint8_t* p) {
    std::uint32_t v;
    if constexpr (N == 4) {
        std::memcpy(&v, p, 4);
    } else {
        v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
    }
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

template <std::size_t N>
void StorePixel(std::uint8_t* p, __m128i lanes) {
    const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(lanes, lanes)));
    if constexpr (N == 4) {
        std::memcpy(p, &v, 4);
    } else {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
    }
}

inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

template <std::size_t N>
void UndoFilterPixels(std::uint8_t filterType, std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    const __m128i low = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128();  // the reconstructed pixel to the left
    __m128i c = _mm_setzero_si128();  // the pixel above that one
    for (std::size_t i = 0; i + N <= size; i += N) {
        const __m128i x = LoadPixel<N>(row + i);
        __m128i pred;
        if (filterType == 1) {
            pred = a;
        } else if (filterType == 3) {
            pred = _mm_srli_epi16(_mm_add_epi16(a, LoadPixel<N>(prior + i)), 1);
        } else {
            const __m128i b = LoadPixel<N>(prior + i);
            const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
            const __m128i pa = Abs16(bc), pb = Abs16(ac), pc = Abs16(_mm_add_epi16(bc, ac));
            // pb <= pc ? b : c, then pa <= pb && pa <= pc ? a : that.
            const __m128i takeC = _mm_cmpgt_epi16(pb, pc);
            const __m128i bOrC = _mm_or_si128(_mm_and_si128(takeC, c), _mm_andnot_si128(takeC, b));
            const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            pred = _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
            c = b;
        }
        a = _mm_and_si128(_mm_add_epi16(x, pred), low);
        StorePixel<N>(row + i, a);
    }
}
#endif

}  // namespace

void UndoPNGFilter(std::uint8_t filterType, std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
                   std::size_t distance) {
#if defined(__SSE2__)
    // Whole pixels of 3 or 4 bytes (8-bit RGB and RGBA, 16-bit grey + alpha).
    if ((filterType == 1 || filterType == 3 || filterType == 4) && size % distance == 0) {
        if (distance == 3) return UndoFilterPixels<3>(filterType, row, prior, size);
        if (distance == 4) return UndoFilterPixels<4>(filterType, row, prior, size);
    }
#endif
    UndoFilterBytes(filterType, row, prior, size, distance);
}

TPNGGraphic::TPNGGraphic() = default;
TPNGGraphic::~TPNGGraphic() = default;

bool TPNGGraphic::AcceptsStream(TStream& stream) {
    const std::int64_t pos = stream.Position();
    bool ok = false;
    if (stream.Remaining() > 8) {
        std::uint8_t sig[8];
        ok = stream.Read(sig, 8) == 8 && std::memcmp(sig, kSignature, 8) == 0;
    }
    stream.SetPosition(pos);
    return ok;
}

// ---------------------------------------------------------------------------
// Chunks

void TPNGGraphic::ReadChunkHeader(TStream& stream) {
    std::uint8_t raw[8];
    stream.ReadBuffer(raw, 8);
    ByteReader in(raw, &RaiseReadError);
    header_.length = in.u32be();
    const auto type = in.bytes(4);
    std::copy(type.begin(), type.end(), header_.type.begin());
    crc_ = static_cast<std::uint32_t>(crc32(0L, header_.type.data(), 4));
}

void TPNGGraphic::ReadChunkData(TStream& stream) {
    // The length is checked against what the file holds before the buffer
    // grows (as StreamWindow does; the buffer is kept from chunk to chunk).
    if (header_.length > static_cast<std::uint64_t>(stream.Remaining())) RaiseReadError();
    chunkBuffer_.resize(header_.length);
    if (header_.length > 0) stream.ReadBuffer(chunkBuffer_.data(), header_.length);
    const std::uint32_t stored = stream.ReadU32BE();
    // (zlib's crc32 answers its start value for a null buffer, so empty data are not passed.)
    const std::uint32_t crc =
        header_.length == 0 ? crc_ : static_cast<std::uint32_t>(crc32(crc_, chunkBuffer_.data(), header_.length));
    if (stored != crc) GraphicError(gesCRCError, kLabel);
}

void TPNGGraphic::SkipChunkData(TStream& stream) {
    if (header_.length > static_cast<std::uint64_t>(stream.Remaining())) RaiseReadError();
    stream.Seek(static_cast<std::int64_t>(header_.length) + 4, TSeekOrigin::soCurrent);
}

bool TPNGGraphic::ChunkIs(const char* name) const {
    for (int i = 0; i < 4; ++i)
        if ((header_.type[static_cast<std::size_t>(i)] & 0xDF) != static_cast<std::uint8_t>(name[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Header

bool TPNGGraphic::ReadProperties(TStream& stream, int index) {
    TRasterGraphic::ReadProperties(stream, index);
    std::uint8_t sig[8];
    stream.ReadBuffer(sig, 8);
    if (std::memcmp(sig, kSignature, 8) != 0) return false;
    ReadChunkHeader(stream);
    if (!ChunkIs("IHDR")) return false;
    Props.FlagSet |= FlagBigEndian;
    ReadChunkData(stream);
    if (chunkBuffer_.size() < 13) return false;  // too short to hold its fields
    const THeader h = ParseHeader(ChunkData());
    // Sides beyond 2^31 - 1 are outside the standard and no bitmap can have them.
    constexpr std::uint32_t kMaxSide = std::numeric_limits<std::int32_t>::max();
    if (h.width == 0 || h.height == 0 || h.width > kMaxSide || h.height > kMaxSide) return false;

    Props.PixelWidth = static_cast<std::int32_t>(h.width);
    Props.PixelHeight = static_cast<std::int32_t>(h.height);
    Props.Packing = h.compression == 0 ? PackDeflate : PackUnset;
    Props.SampleBits = h.bitDepth;
    switch (h.colorType) {
        case 0: Props.Scheme = SchemeGrey, Props.SampleCount = 1; break;
        case 2: Props.Scheme = SchemeRGB, Props.SampleCount = 3; break;
        case 3: Props.Scheme = SchemeIndexed, Props.SampleCount = 1; break;
        case 4: Props.Scheme = SchemeGreyAlpha, Props.SampleCount = 1; break;
        case 6: Props.Scheme = SchemeRGBA, Props.SampleCount = 4; break;
        default: Props.Scheme = SchemeNone, Props.SampleCount = 1; break;
    }
    Props.PixelBits = static_cast<std::uint8_t>(Props.SampleCount * Props.SampleBits);
    Props.RowFilterMethod = h.filter;
    Props.IsInterlaced = h.interlace != 0;
    Props.AlphaPresent = Props.Scheme == SchemeGreyAlpha || Props.Scheme == SchemeRGBA || Props.Scheme == SchemeBGRA;

    // The file gamma, from a gAMA chunk before IEND.
    for (;;) {
        ReadChunkHeader(stream);
        if (ChunkIs("GAMA")) {
            ReadChunkData(stream);
            if (chunkBuffer_.size() >= 4)
                Props.Gamma = static_cast<float>(ByteReader(ChunkData(), &RaiseInvalid).u32be()) / 100000.0f;
            return true;
        }
        SkipChunkData(stream);
        if (ChunkIs("IEND")) return true;
    }
}

// ---------------------------------------------------------------------------
// Colour set-up

std::uint32_t TPNGGraphic::SetupColorManager() {
    const int d = ihdr_.bitDepth;
    if (!ColorFormatSupported(ihdr_.colorType, ihdr_.bitDepth)) RaiseColorFormat();
    TColorManager& c = Converter;
    std::uint32_t distance = 1;
    switch (ihdr_.colorType) {
        case 0:
            c.SetSrcScheme(SchemeGrey), c.SetSrcSamples(1), c.SetSrcBits(d);
            c.SetDstScheme(SchemeGrey), c.SetDstSamples(1), c.SetDstBits(d == 2 ? 4 : d == 16 ? 8 : d);
            SetPixelFormat(*c.PixelFormatFor(1));
            palette_ = c.MakeGreyPalette(false);
            distance = static_cast<std::uint32_t>((d + 7) / 8);
            break;
        case 2:
            c.SetSrcScheme(SchemeRGB), c.SetSrcSamples(3), c.SetSrcBits(d);
            c.SetDstScheme(SchemeBGR), c.SetDstSamples(3), c.SetDstBits(8);
            SetPixelFormat(TPixelFormat::pf24bit);
            distance = static_cast<std::uint32_t>(d * 3 / 8);
            break;
        case 3:
            c.SetSrcScheme(SchemeIndexed), c.SetSrcSamples(1), c.SetSrcBits(d);
            c.SetDstScheme(SchemeIndexed), c.SetDstSamples(1), c.SetDstBits(d == 2 ? 4 : d);
            SetPixelFormat(*c.PixelFormatFor(1));
            break;
        case 4:
            c.SetSrcScheme(SchemeGreyAlpha), c.SetSrcSamples(1), c.SetSrcBits(d);
            c.SetDstScheme(SchemeIndexed), c.SetDstSamples(1), c.SetDstBits(8);
            SetPixelFormat(TPixelFormat::pf8bit);
            palette_ = c.MakeGreyPalette(false);
            distance = static_cast<std::uint32_t>(d * 2 / 8);
            break;
        case 6:
            c.SetSrcScheme(SchemeRGBA), c.SetSrcSamples(4), c.SetSrcBits(d);
            c.SetDstScheme(SchemeBGRA), c.SetDstSamples(4), c.SetDstBits(8);
            SetPixelFormat(TPixelFormat::pf32bit);
            distance = static_cast<std::uint32_t>(d * 4 / 8);
            break;
        default:
            RaiseColorFormat();
    }
    converterReady_ = true;
    return std::max<std::uint32_t>(distance, 1);
}

void TPNGGraphic::ApplyBackground(std::span<const std::uint8_t> data) {
    ByteReader in(data, &RaiseInvalid);
    const int d = ihdr_.bitDepth;
    const auto reduce = [d](std::uint32_t v) -> std::uint32_t { return d == 16 ? v * 255u / 65535u : v & 0xFFu; };
    switch (ihdr_.colorType) {
        case 0:
        case 4:
            if (!in.has(2)) return;
            {
                const std::uint32_t v = in.u16be();
                backgroundColor_ = d == 2 ? v * 15u / 3u : reduce(v);
            }
            break;
        case 2:
        case 6:
            if (!in.has(6)) return;
            {
                const std::uint32_t r = reduce(in.u16be()), g = reduce(in.u16be()), b = reduce(in.u16be());
                backgroundColor_ = RGBColor(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                            static_cast<std::uint8_t>(b));
            }
            break;
        default:
            if (!in.has(1)) return;
            backgroundColor_ = in.u8();
            break;
    }
}

// The stored sample values are passed through the converter chosen for the
// picture, so the colour is exactly the one the pixels of that value get
// (16 -> 8 reduction, 2 -> 4 bit indices, gamma and all). A value the bit
// depth cannot hold matches no pixel and gives no colour.
std::optional<TColor> TPNGGraphic::TransparentColorFor(std::span<const std::uint8_t> data) {
    ByteReader in(data, &RaiseInvalid);
    const int d = ihdr_.bitDepth;
    const std::uint32_t maxValue = (1u << d) - 1u;
    std::uint8_t source[6] = {};
    std::uint8_t target[8] = {};
    if (ihdr_.colorType == 0) {
        if (!in.has(2)) return std::nullopt;
        const std::uint32_t v = in.u16be();
        if (v > maxValue) return std::nullopt;
        if (d == 16) {
            source[0] = static_cast<std::uint8_t>(v >> 8), source[1] = static_cast<std::uint8_t>(v);
        } else {
            source[0] = static_cast<std::uint8_t>(v << (8 - d));
        }
        Converter.TransformRow(source, target, 1);
        const int bits = Converter.DstBits();
        const std::size_t index = bits >= 8 ? target[0] : static_cast<std::size_t>(target[0] >> (8 - bits));
        if (!palette_ || index >= palette_->size()) return std::nullopt;
        const TPaletteEntry& e = (*palette_)[index];
        return RGBColor(e.r, e.g, e.b);
    }
    if (ihdr_.colorType == 2) {
        if (!in.has(6)) return std::nullopt;
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t v = in.u16be();
            if (v > maxValue) return std::nullopt;
            if (d == 16) {
                source[2 * i] = static_cast<std::uint8_t>(v >> 8), source[2 * i + 1] = static_cast<std::uint8_t>(v);
            } else {
                source[i] = static_cast<std::uint8_t>(v);
            }
        }
        Converter.TransformRow(source, target, 1);
        return RGBColor(target[2], target[1], target[0]);  // the bitmap's pixel is blue, green, red
    }
    return std::nullopt;  // indexed images get none; grey and colour with alpha ignore tRNS
}

// ---------------------------------------------------------------------------
// Loading

void TPNGGraphic::LoadFromStream(TStream& stream) {
    decoder_.reset();
    palette_.reset();
    trns_.clear();
    haveTrns_ = false;
    converterReady_ = false;
    dataEndedEarly_ = false;
    idatSize_ = 0;
    idatCursor_ = 0;
    // Every file starts from the converter's defaults: no gamma, no options
    // left over from an earlier load.
    Converter = TColorManager();
    BeginLoad(stream, kLabel);
    try {
        stream.SetPosition(StartPosition + 8);
        backgroundColor_ = clWhite;
        transparentColor_ = clNone;
        ReadChunkHeader(stream);
        ReadChunkData(stream);
        if (chunkBuffer_.size() < 13) RaiseInvalid();
        ihdr_ = ParseHeader(ChunkData());
        Converter.SrcOptions = OptSwap;  // 16-bit samples are big-endian
        if (Props.Packing != PackDeflate) RaiseUnsupported(gesCompressionScheme, kLabel);
        // Colour type and depth are refused here, before any chunk is taken in.
        if (!ColorFormatSupported(ihdr_.colorType, ihdr_.bitDepth)) RaiseColorFormat();

        decoder_ = std::make_unique<TLZ77Decoder>(Z_PARTIAL_FLUSH, false);
        decoder_->StartDecoding();
        bool idatRead = false;
        for (;;) {
            ReadChunkHeader(stream);
            if (ChunkIs("IDAT") && idatRead) {
                // The image data are one run of IDAT chunks; a later IDAT
                // holds nothing of the picture. Decoding the picture again for
                // each one would make a small file cost quadratic time.
                SkipChunkData(stream);
                continue;
            }
            if (ChunkIs("IDAT")) {
                idatRead = true;
                LoadIDAT(stream);  // leaves the header of the chunk after the IDAT run
            } else if (ChunkIs("PLTE")) {
                if (header_.length % 3 != 0) GraphicError(gesInvalidPalette, kLabel);
                ReadChunkData(stream);
                if (ihdr_.colorType == 3) {
                    pixelDistance_ = SetupColorManager();
                    palette_ = Converter.MakePalette(ChunkData(), false, chunkBuffer_.size() / 3, PalRGB3);
                }
                continue;
            } else if (ChunkIs("GAMA")) {
                ReadChunkData(stream);
                if (chunkBuffer_.size() >= 4) {
                    const float gamma = static_cast<float>(ByteReader(ChunkData(), &RaiseInvalid).u32be()) / 100000.0f;
                    Converter.SetGammaValues(gamma, 2.2f);
                    Converter.DstOptions |= OptGamma;
                }
                continue;
            } else if (ChunkIs("BKGD")) {
                ReadChunkData(stream);
                ApplyBackground(ChunkData());
                continue;
            } else if (ChunkIs("TRNS")) {
                ReadChunkData(stream);
                trns_ = chunkBuffer_;
                haveTrns_ = true;
                continue;
            }
            // Everything else, and the chunk that ends the IDAT run, is passed over.
            SkipChunkData(stream);
            if (ChunkIs("IEND")) break;
            if (ChunkIsCritical()) GraphicError(gesUnknownCriticalChunk);
        }
        decoder_->FinishDecoding();
    } catch (...) {
        decoder_.reset();
        chunkBuffer_ = {};
        throw;
    }
    decoder_.reset();
    chunkBuffer_ = {};
    EndLoad();
    if (dataEndedEarly_) EmitWarning(gesPNGDataEndEarly);
}

bool TPNGGraphic::ReadRow(TStream& stream, std::uint8_t* row, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (idatCursor_ >= idatSize_) {
            if (!ChunkIs("IDAT")) return false;  // the row keeps the bytes it has
            ReadChunkData(stream);
            idatCursor_ = 0;
            idatSize_ = header_.length;
            ReadChunkHeader(stream);
            if (idatSize_ == 0) continue;  // an empty IDAT chunk adds nothing
        }
        const std::uint8_t* source = chunkBuffer_.data() + idatCursor_;
        std::uint8_t* target = row + got;
        decoder_->DecodeBlock(source, target, idatSize_ - idatCursor_, n - got);
        idatCursor_ = static_cast<std::size_t>(source - chunkBuffer_.data());
        got = static_cast<std::size_t>(target - row);
        const int result = decoder_->ZLibResult();
        if (result == Z_STREAM_END) {
            if (got < n || idatCursor_ < idatSize_) GraphicError(gesExtraCompressedData, kLabel);
            return true;
        }
        if (result != Z_OK) GraphicError(gesCompression, kLabel);
    }
    return true;
}

void TPNGGraphic::LoadIDAT(TStream& stream) {
    BeginTransfer();
    if (!converterReady_) pixelDistance_ = SetupColorManager();
    const std::uint32_t depth = ihdr_.bitDepth;
    const std::uint32_t k = depth == 16 ? std::max<std::uint32_t>(pixelDistance_ / 2, 1) : pixelDistance_;
    const auto rowSizeFor = [&](std::uint64_t pixels) {
        return CheckedAdd(CheckedMul(RowBytes(pixels, depth, 1, &RaiseInvalid), k, &RaiseInvalid), 1, &RaiseInvalid);
    };
    const int width = static_cast<int>(ihdr_.width);
    const int height = static_cast<int>(ihdr_.height);
    const std::size_t rowSize = static_cast<std::size_t>(rowSizeFor(ihdr_.width));

    if (palette_) SetPalette(*palette_);
    SetPictureSize(width, height);
    FillRect(TRect{0, 0, width, height}, backgroundColor_);
    if (haveTrns_) {
        if (const auto c = TransparentColorFor(trns_)) {
            transparentColor_ = *c;
            SetTransparentColor(*c);
            SetTransparent(true);
        }
    }

    std::vector<std::uint8_t> current(rowSize, 0), previous(rowSize, 0);
    const std::size_t count = static_cast<std::size_t>(width);
    if (ihdr_.interlace != 1) {
        for (int y = 0; y < height; ++y) {
            if (!ReadRow(stream, current.data(), rowSize)) dataEndedEarly_ = true;
            UndoPNGFilter(current[0], current.data() + 1, previous.data() + 1, rowSize - 1, pixelDistance_);
            Converter.TransformRow(current.data() + 1, ScanLine(y), count, 0xFF);
            RowDone(y);
            current.swap(previous);
        }
    } else {
        for (int pass = 0; pass < 7; ++pass) {
            if (kPassStartColumn[pass] >= width) continue;
            const std::uint64_t passWidth =
                (static_cast<std::uint64_t>(width) + kPassColumnStep[pass] - kPassStartColumn[pass] - 1) /
                kPassColumnStep[pass];
            const std::size_t passRowSize = static_cast<std::size_t>(rowSizeFor(passWidth));
            std::fill(previous.begin(), previous.end(), 0);  // each pass starts against zeros
            for (int y = kPassStartRow[pass]; y < height; y += kPassRowStep[pass]) {
                if (!ReadRow(stream, current.data(), passRowSize)) dataEndedEarly_ = true;
                UndoPNGFilter(current[0], current.data() + 1, previous.data() + 1, passRowSize - 1, pixelDistance_);
                Converter.TransformRow(current.data() + 1, ScanLine(y), count, kPassMask[pass]);
                current.swap(previous);
                if (pass == 6) RowDone(y + 1);
            }
        }
    }
    // The rest of the IDAT run is read (and checked) but not inflated.
    while (ChunkIs("IDAT")) {
        ReadChunkData(stream);
        ReadChunkHeader(stream);
    }
}

}  // namespace velmaro
