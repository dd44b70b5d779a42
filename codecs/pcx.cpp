#include "codecs/pcx.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/decoders.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

constexpr const char* kLabel = "PCX or SCR";
constexpr const char* kColorLabel = "PCX";
constexpr std::uint8_t kPaletteMarker = 12;

[[noreturn]] void ShortRead() { RaiseEndedEarly(); }

// How the planes of a row become bitmap pixels.
enum class Layout {
    Interleaved,   // one plane of 1, 2, 4 or 8-bit values: the converter's rows
    BitPlanes,     // 3 or 4 planes of 1 bit: the bits of 4-bit indices, plane 0 lowest
    ColourPlanes,  // 3 or 4 planes of 8 bits: red, green, blue (alpha)
};

struct LayoutRow {
    int bits, planes;
    Layout layout;
};
constexpr LayoutRow kLayouts[] = {
    {1, 1, Layout::Interleaved},  {2, 1, Layout::Interleaved},  {4, 1, Layout::Interleaved},
    {8, 1, Layout::Interleaved},  {1, 3, Layout::BitPlanes},    {1, 4, Layout::BitPlanes},
    {8, 3, Layout::ColourPlanes}, {8, 4, Layout::ColourPlanes},
};

TPCXHeader ReadHeader(TStream& stream) {
    std::uint8_t raw[TPCXGraphic::kHeaderSize];
    stream.ReadBuffer(raw, sizeof raw);
    ByteReader in(raw, &ShortRead);
    TPCXHeader h;
    h.Manufacturer = in.u8();
    h.Version = in.u8();
    h.Encoding = in.u8();
    h.BitsPerPixel = in.u8();
    h.XMin = in.u16le();
    h.YMin = in.u16le();
    h.XMax = in.u16le();
    h.YMax = in.u16le();
    h.HRes = in.u16le();
    h.VRes = in.u16le();
    const auto table = in.bytes(sizeof h.ColorTable);
    std::copy(table.begin(), table.end(), h.ColorTable);
    in.skip(1);
    h.Planes = in.u8();
    h.BytesPerLine = in.u16le();
    h.PaletteInfo = in.u16le();
    return h;
}

}  // namespace

namespace {

// Sets the 4-bit pixels of a row from 1-bit planes: pixel x takes bit k of
// its value from plane k, each plane's bits read most significant first.
void AssembleBitPlanes(const std::uint8_t* const* planes, int planeCount, std::uint8_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; x += 2) {
        std::uint8_t pair = 0;
        for (std::size_t i = 0; i < 2 && x + i < width; ++i) {
            const std::size_t px = x + i;
            const int shift = 7 - static_cast<int>(px & 7);
            unsigned v = 0;
            for (int k = 0; k < planeCount; ++k) v |= ((planes[k][px >> 3] >> shift) & 1u) << k;
            pair = static_cast<std::uint8_t>(pair | (v << (i == 0 ? 4 : 0)));
        }
        out[x >> 1] = pair;
    }
}

}  // namespace

TPalette TPCXGraphic::StandardPalette() {
    // Black, blue, green, cyan, red, magenta, brown, light grey, then the
    // bright eight: dark grey, light blue ... yellow, white.
    return {{0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
            {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
            {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
            {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF}};
}

bool TPCXGraphic::AcceptsStream(TStream& stream) {
    const std::int64_t start = stream.Position();
    bool ok = false;
    if (stream.Remaining() > static_cast<std::int64_t>(kHeaderSize)) {
        const TPCXHeader h = ReadHeader(stream);
        ok = (h.Manufacturer == 10 || h.Manufacturer == 205) &&
             (h.Version == 0 || h.Version == 2 || h.Version == 3 || h.Version == 5) && h.Encoding <= 1;
    }
    stream.SetPosition(start);
    return ok;
}

bool TPCXGraphic::ReadProperties(TStream& stream, int index) {
    TRasterGraphic::ReadProperties(stream, index);
    header_ = ReadHeader(stream);
    const TPCXHeader& h = header_;
    Props.FormatVersion = h.Version;
    Props.PixelWidth = int{h.XMax} - int{h.XMin} + 1;
    Props.PixelHeight = int{h.YMax} - int{h.YMin} + 1;
    Props.SampleCount = h.Planes;
    Props.SampleBits = h.BitsPerPixel;
    Props.PixelBits = static_cast<std::uint8_t>(h.Planes * h.BitsPerPixel);
    Props.Scheme = h.Planes * h.BitsPerPixel > 8 ? SchemeRGB : SchemeIndexed;
    Props.Packing = h.Encoding == 1 ? PackRLE : PackNone;
    Props.DpiX = h.HRes;
    Props.DpiY = h.VRes;
    Props.LineBytes = static_cast<std::uint32_t>(h.Planes) * h.BytesPerLine;
    return h.Manufacturer == 10 || h.Manufacturer == 205;
}

void TPCXGraphic::LoadFromStream(TStream& stream) {
    BeginLoad(stream, kLabel);
    const std::int64_t streamSize = stream.Size();
    const TPCXHeader h = ReadHeader(stream);
    const std::int64_t dataStart = stream.Position();
    const int bits = h.BitsPerPixel, planes = h.Planes;
    const bool indexed = Props.Scheme == SchemeIndexed;
    const bool alpha = bits == 8 && planes == 4;

    // Converter: the stored samples, one per plane, to indexed or
    // blue-green-red(-alpha) pixels; 2-bit values become 4-bit ones.
    Converter.SetSrcScheme(alpha ? SchemeRGBA : Props.Scheme);
    Converter.SetSrcBits(bits);
    Converter.SetSrcSamples(planes);
    Converter.SetDstScheme(indexed ? SchemeIndexed : alpha ? SchemeBGRA : SchemeBGR);
    Converter.SetDstBits(Props.PixelBits == 2 ? 4 : bits);
    Converter.SetDstSamples(planes);

    const LayoutRow* layout = nullptr;
    for (const LayoutRow& row : kLayouts)
        if (row.bits == bits && row.planes == planes) layout = &row;
    if (!layout) GraphicError(gesInvalidColorFormat, kColorLabel);
    const TPixelFormat format =
        layout->layout == Layout::BitPlanes ? TPixelFormat::pf4bit : *Converter.TargetPixelFormat();
    SetPixelFormat(format);

    // Palette. An 8-bit picture may end with a 769-byte block: 12, then 256
    // red-green-blue entries.
    bool paletteBlock = false;
    if (format == TPixelFormat::pf8bit && streamSize - dataStart >= static_cast<std::int64_t>(kPaletteBlockSize)) {
        stream.SetPosition(streamSize - static_cast<std::int64_t>(kPaletteBlockSize));
        std::uint8_t block[kPaletteBlockSize];
        stream.ReadBuffer(block, sizeof block);
        if (block[0] == kPaletteMarker) {
            SetPalette(Converter.MakePalette(std::span<const std::uint8_t>(block + 1, 768), false, 256, PalRGB3));
            paletteBlock = true;
        }
        stream.SetPosition(dataStart);
    }
    if (format == TPixelFormat::pf1bit) {
        SetPalette(Converter.MakeGreyPalette(false));
    } else if ((format == TPixelFormat::pf4bit || format == TPixelFormat::pf8bit) && !paletteBlock) {
        if (h.Version == 3) {
            SetPalette(StandardPalette());  // no palette information in the file
        } else if (h.PaletteInfo == 2) {
            TColorManager grey;  // 16 levels for every 4-bit layout, 256 for 8 bits
            grey.SetDstBits(format == TPixelFormat::pf8bit ? 8 : 4);
            grey.SetDstSamples(1);
            SetPalette(grey.MakeGreyPalette(false));
        } else if (format == TPixelFormat::pf4bit) {
            SetPalette(Converter.MakePalette(std::span<const std::uint8_t>(h.ColorTable), false, 16, PalRGB3));
        }
    }
    SetPictureSize(Props.PixelWidth, Props.PixelHeight);
    const auto width = static_cast<std::size_t>(Width());
    const auto height = static_cast<std::size_t>(Height());

    // The pixel data: everything after the header but the palette block,
    // decoded (or taken as stored) as far as the rows need.
    const std::size_t bpl = h.BytesPerLine;
    const std::size_t rowSize = static_cast<std::size_t>(planes) * bpl;
    const std::uint64_t total = CheckedMul(rowSize, height, &ShortRead);
    const std::uint64_t dataSize = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, streamSize - dataStart - (paletteBlock ? static_cast<std::int64_t>(kPaletteBlockSize) : 0)));
    std::vector<std::uint8_t> pixels;
    if (h.Encoding == 1) {
        // Two packed bytes give at most 63: the buffer never exceeds what the
        // data can fill, whatever line length the header claims.
        const StreamWindow packed(stream, dataSize, &ShortRead);
        pixels.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total, 63 * (dataSize / 2) + 1)));
        const std::uint8_t* src = packed.bytes().data();
        std::uint8_t* dst = pixels.data();
        TPCXRLEDecoder decoder;
        decoder.DecodeBlock(src, dst, packed.size(), pixels.size());
        pixels.resize(decoder.Written());
    } else {
        const StreamWindow raw(stream, std::min(dataSize, total), &ShortRead);
        pixels.assign(raw.bytes().begin(), raw.bytes().end());
    }
    if (pixels.size() < total)
        WarnEndsEarly("PCX", rowSize ? pixels.size() / rowSize : 0, height);

    BeginTransfer();
    // Bytes each plane must hold for the row conversion; rows that are
    // incomplete, or whose planes are shorter than that, are copied into a
    // zeroed row first.
    std::size_t planeNeed = (width + 7) / 8;
    if (layout->layout == Layout::Interleaved) planeNeed = Converter.SourceRowBytes(width, false);
    if (layout->layout == Layout::ColourPlanes) planeNeed = Converter.SourceRowBytes(width, true);
    // The staging row holds only what the conversion reads of each plane, so
    // a row costs time in proportion to its pixels, however long its lines.
    const std::size_t stride = planeNeed;
    const std::size_t copied = std::min(bpl, planeNeed);
    std::vector<std::uint8_t> staging(static_cast<std::size_t>(planes) * stride);
    for (std::size_t r = 0; r < height && width > 0; ++r) {
        const std::size_t start = r * rowSize;
        if (start >= pixels.size()) break;  // past the data: the rows stay blank
        const std::uint8_t* row;
        std::size_t planeStride;
        if (start + rowSize <= pixels.size() && bpl >= planeNeed) {
            row = pixels.data() + start;
            planeStride = bpl;
        } else {
            std::fill(staging.begin(), staging.end(), 0);
            for (int k = 0; k < planes; ++k) {
                const std::size_t from = start + static_cast<std::size_t>(k) * bpl;
                if (from < pixels.size())
                    std::memcpy(staging.data() + static_cast<std::size_t>(k) * stride, pixels.data() + from,
                                std::min(copied, pixels.size() - from));
            }
            row = staging.data();
            planeStride = stride;
        }
        const std::uint8_t* planePtr[4] = {row, row + planeStride, row + 2 * planeStride, row + 3 * planeStride};
        std::uint8_t* line = ScanLine(static_cast<int>(r));
        switch (layout->layout) {
            case Layout::Interleaved:
                Converter.TransformRow(row, line, width);
                break;
            case Layout::BitPlanes:
                AssembleBitPlanes(planePtr, planes, line, width);
                break;
            case Layout::ColourPlanes:
                Converter.TransformRow(std::span<const std::uint8_t* const>(planePtr, static_cast<std::size_t>(planes)),
                                       line, width);
                break;
        }
        RowDone(static_cast<int>(r));
    }
    EndLoad();
}

}  // namespace velmaro
