// Paint Shop Pro image reader.
//
// The file header and the attributes block give the picture's size, depth
// and compression; they are checked (depth, compression, the pixel limit,
// the channel row and plane sizes with checked arithmetic) before the bitmap
// is made. The blocks are then walked in order: a palette block sets the
// palette, the first layer bank with a usable raster layer gives the pixels.
// Every block, sub-block and chunk is checked to lie inside the block around
// it, and every block that is read inside the file, before a byte of it is
// used; channel data are read only within their channel block and decoded
// into planes of exactly the size the rows take.
#include "codecs/psp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/decoders.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

constexpr const char* kLabel = "PSP";
constexpr char kSignature[] = "Paint Shop Pro Image File";
constexpr std::size_t kSignatureLength = 25;
constexpr std::size_t kFileHeaderSize = 36;
constexpr std::size_t kAttributesSize = 42;
constexpr std::size_t kLayerNameV3 = 256;
constexpr std::size_t kLayerInfoSize = 115;
constexpr std::size_t kChannelInfoSize = 12;
constexpr std::uint32_t kMaxPaletteEntries = 256;

enum PspBlockId : std::uint16_t {
    BlockAttributes = 0,
    BlockPalette = 2,
    BlockLayerBank = 3,
    BlockLayer = 4,
    BlockChannel = 5,
};

[[noreturn]] void Malformed() { RaiseMalformed(kLabel); }
[[noreturn]] void EndedEarly() { RaiseEndedEarly(); }

struct PspFileHeader {
    std::array<char, 32> signature{};
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
};

PspFileHeader ParseFileHeader(ByteReader in) {
    PspFileHeader h;
    for (auto& c : h.signature) c = static_cast<char>(in.u8());
    h.major = in.u16le();
    h.minor = in.u16le();
    return h;
}

bool FileHeaderAccepted(const PspFileHeader& h) {
    for (std::size_t i = 0; i < kSignatureLength; ++i) {
        char c = h.signature[i];
        char e = kSignature[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (e >= 'a' && e <= 'z') e = static_cast<char>(e - 'a' + 'A');
        if (c != e) return false;
    }
    return h.major >= 3;
}

// The stored general image attributes.
struct PspAttributes {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double resolution = 0;
    std::uint8_t unit = 0;
    std::uint16_t compression = 0;
    std::uint16_t depth = 0;
    std::uint16_t planes = 0;
    std::uint32_t colours = 0;
    std::uint8_t greyscale = 0;
    std::uint32_t totalSize = 0;
    std::uint32_t activeLayer = 0;
    std::uint16_t layerCount = 0;
    std::uint32_t contents = 0;
};

PspAttributes ParseAttributes(ByteReader in) {
    PspAttributes a;
    a.width = in.i32le();
    a.height = in.i32le();
    const std::uint64_t bits = in.u64le();
    std::memcpy(&a.resolution, &bits, sizeof bits);
    a.unit = in.u8();
    a.compression = in.u16le();
    a.depth = in.u16le();
    a.planes = in.u16le();
    a.colours = in.u32le();
    a.greyscale = in.u8();
    a.totalSize = in.u32le();
    a.activeLayer = in.u32le();
    a.layerCount = in.u16le();
    a.contents = in.u32le();
    return a;
}

// The bytes [start, end) of the stream that a block, sub-block or chunk
// covers; reads inside it never pass its end.
struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Reads n bytes at the stream's position, which must lie inside `within`.
StreamWindow Take(TStream& stream, std::uint64_t n, const Span& within) {
    const std::int64_t pos = stream.Position();
    if (pos < within.start || pos > within.end || n > static_cast<std::uint64_t>(within.end - pos)) Malformed();
    return StreamWindow(stream, n, EndedEarly);
}

void MoveTo(TStream& stream, std::int64_t pos, const Span& within) {
    if (pos < within.start || pos > within.end) Malformed();
    stream.SetPosition(pos);
}

struct BlockHeader {
    std::array<std::uint8_t, 4> marker{};
    std::uint16_t id = 0;
    std::uint32_t initialLength = 0;  // major version 3 only
    std::uint32_t totalLength = 0;
};

std::size_t BlockHeaderSize(int major) { return major == 3 ? 14 : 10; }

// Reads a block header at the stream's position inside `within`; false when
// no whole header fits there or the marker does not start with "~". The
// block's contents follow the header; `block` gets their span, which may
// reach past `within` (the caller decides what that means).
bool ReadBlockHeader(TStream& stream, int major, const Span& within, BlockHeader& h, Span& block) {
    const std::int64_t pos = stream.Position();
    const std::size_t size = BlockHeaderSize(major);
    if (pos < within.start || pos > within.end || within.end - pos < static_cast<std::int64_t>(size)) return false;
    if (stream.Remaining() < static_cast<std::int64_t>(size)) return false;
    const StreamWindow w(stream, size, EndedEarly);
    ByteReader in = w.reader();
    for (auto& c : h.marker) c = in.u8();
    h.id = in.u16le();
    if (major == 3) h.initialLength = in.u32le();
    h.totalLength = in.u32le();
    if (h.marker[0] != '~') return false;
    block.start = stream.Position();
    block.end = block.start + static_cast<std::int64_t>(h.totalLength);
    return true;
}

// The stored row of one channel: 1-bit rows round up to whole bytes; 4-bit
// rows take width / 2 + 1 bytes (one more than needed for even widths, as
// the files are laid out); 8-bit rows, also the channels of 24-bit pictures,
// one byte a pixel.
std::uint64_t ChannelRowBytes(int depth, std::uint64_t width) {
    switch (depth) {
        case 1: return (width + 7) / 8;
        case 4: return width / 2 + 1;
        case 8:
        case 24: return width;
        default: GraphicError(gesInvalidColorFormat, kLabel);
    }
}

}  // namespace

bool TPSPGraphic::AcceptsStream(TStream& stream) {
    const std::int64_t pos = stream.Position();
    bool ok = false;
    if (stream.Remaining() > static_cast<std::int64_t>(kFileHeaderSize)) {
        std::uint8_t raw[kFileHeaderSize];
        stream.ReadBuffer(raw, kFileHeaderSize);
        ok = FileHeaderAccepted(ParseFileHeader(ByteReader(raw, EndedEarly)));
    }
    stream.SetPosition(pos);
    return ok;
}

bool TPSPGraphic::ReadProperties(TStream& stream, int index) {
    TRasterGraphic::ReadProperties(stream, index);
    if (stream.Remaining() < static_cast<std::int64_t>(kFileHeaderSize)) return false;
    const PspFileHeader fh = ParseFileHeader(StreamWindow(stream, kFileHeaderSize, EndedEarly).reader());
    if (!FileHeaderAccepted(fh)) return false;
    Props.FormatVersion = fh.major;

    // The first block must be the attributes.
    const Span file{stream.Position(), stream.Size()};
    BlockHeader bh;
    Span block;
    if (!ReadBlockHeader(stream, fh.major, file, bh, block) || bh.id != BlockAttributes) return false;
    if (block.end > file.end) EndedEarly();
    if (fh.major > 3) Take(stream, 4, block);  // chunk length
    const PspAttributes a = ParseAttributes(Take(stream, kAttributesSize, block).reader());
    stream.SetPosition(block.end);

    if (a.depth == 24) {
        Props.SampleBits = 8;
        Props.SampleCount = 3;
        Props.Scheme = SchemeRGB;
    } else {
        Props.SampleBits = static_cast<std::uint8_t>(std::min<std::uint16_t>(a.depth, 255));
        Props.SampleCount = 1;
        Props.Scheme = a.greyscale ? SchemeGrey : SchemeIndexed;
    }
    Props.PixelBits = static_cast<std::uint8_t>(Props.SampleBits * Props.SampleCount);
    Props.PixelWidth = a.width;
    Props.PixelHeight = a.height;
    switch (a.compression) {
        case 0: Props.Packing = PackNone; break;
        case 1: Props.Packing = PackRLE; break;
        case 2: Props.Packing = PackDeflate; break;
        case 3: Props.Packing = PackJPEG; break;
        default: Props.Packing = PackUnset; break;
    }
    double dpi = a.resolution;
    if (a.unit == 2) dpi *= 2.54;
    Props.DpiX = static_cast<float>(dpi);
    Props.DpiY = Props.DpiX;
    return true;
}

void TPSPGraphic::LoadFromStream(TStream& stream) {
    BeginLoad(stream, kLabel);
    // A fresh converter: one that loaded before keeps the choices (and the
    // alpha flag) it derived for the last file's settings.
    Converter = TColorManager();
    if (!ReadProperties(stream, 0)) Malformed();
    const int major = static_cast<int>(Props.FormatVersion);
    const int depth = Props.SampleBits * Props.SampleCount;

    // Converter; its setters check the depth first.
    Converter.SrcOptions = 0;
    Converter.DstOptions = 0;
    Converter.SetSrcBits(Props.SampleBits);
    Converter.SetDstBits(Props.SampleBits);
    Converter.SetSrcSamples(Props.SampleCount);
    Converter.SetDstSamples(Props.SampleCount);
    Converter.SetSrcScheme(Props.Scheme);
    const bool colour = Props.Scheme == SchemeRGB;
    Converter.SetDstScheme(colour ? SchemeBGR : Props.Scheme);

    // Validation before anything is allocated.
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(Props.PixelWidth, 0));
    const std::uint64_t height = static_cast<std::uint64_t>(std::max(Props.PixelHeight, 0));
    const std::uint64_t rowBytes = ChannelRowBytes(depth, width);
    if (Props.Packing == PackJPEG || Props.Packing == PackUnset)
        RaiseUnsupported(gesCompressionScheme, kLabel);
    if (width == 0 || height == 0) Malformed();
    const std::uint64_t planeBytes = CheckedMul(rowBytes, height, Malformed);
    const auto format = Converter.TargetPixelFormat();
    if (!format) GraphicError(gesInvalidColorFormat, kLabel);

    SetPixelFormat(*format);
    // A greyscale picture has a grey ramp of its depth unless a palette
    // block gives its own.
    if (Props.Scheme == SchemeGrey) SetPalette(Converter.MakeGreyPalette(false));
    SetPictureSize(static_cast<int>(width), static_cast<int>(height));

    const Span file{0, stream.Size()};
    // Planes of the index or grey channel (0) and of red, green, blue (1-3).
    std::array<std::vector<std::uint8_t>, 4> planes;
    bool havePicture = false;
    bool havePalette = false;

    // Reads the palette block's entries (blue, green, red, reserved).
    auto readPalette = [&](const Span& block) {
        if (major > 3) Take(stream, 4, block);  // chunk length
        const std::uint32_t count = Take(stream, 4, block).reader().u32le();
        const std::uint32_t used = std::min(count, kMaxPaletteEntries);
        const StreamWindow entries = Take(stream, std::uint64_t{used} * 4, block);
        SetPalette(Converter.MakePalette(entries.bytes(), true, used, PalRGB4));
    };

    // Reads one channel sub-block of the layer into its plane.
    auto readChannel = [&](const Span& layer, std::array<bool, 4>& filled) {
        BlockHeader ch;
        Span block;
        if (!ReadBlockHeader(stream, major, layer, ch, block) || block.end > layer.end) Malformed();
        if (major > 3) Take(stream, 4, block);  // chunk length
        const StreamWindow infoBytes = Take(stream, kChannelInfoSize, block);
        ByteReader info = infoBytes.reader();
        const std::uint32_t packedLength = info.u32le();
        const std::uint32_t unpackedLength = info.u32le();
        info.u16le();  // bitmap type
        const std::uint16_t type = info.u16le();
        // The channel's bytes lie inside its block.
        const StreamWindow data = Take(stream, packedLength, block);
        stream.SetPosition(block.end);
        // The first channel of each type is the picture's; later ones of
        // the same type (a transparency mask after the index channel) are not.
        if (type > 3 || filled[type]) return;
        filled[type] = true;
        std::vector<std::uint8_t>& plane = planes[type];
        AllocateZeroed(plane, static_cast<std::size_t>(planeBytes));
        const std::size_t wanted = std::min<std::size_t>(unpackedLength, plane.size());
        const std::uint8_t* src = data.bytes().data();
        std::uint8_t* dst = plane.data();
        switch (Props.Packing) {
            case PackNone: {
                const std::size_t n = std::min<std::size_t>(wanted, data.size());
                if (n > 0) std::memcpy(dst, src, n);
                break;
            }
            case PackRLE: TPSPRLEDecoder().DecodeBlock(src, dst, data.size(), wanted); break;
            default: {
                TLZ77Decoder inflater(4, false);  // finish flush, one stream per channel
                inflater.StartDecoding();
                inflater.DecodeBlock(src, dst, data.size(), wanted);
                inflater.FinishDecoding();
                break;
            }
        }
    };

    // Looks through a layer bank for its first usable raster layer; true
    // when one was read.
    auto readLayerBank = [&](const Span& bank) -> bool {
        for (;;) {
            BlockHeader lh;
            Span layer;
            if (!ReadBlockHeader(stream, major, bank, lh, layer) || lh.id != BlockLayer || layer.end > bank.end)
                return false;
            bool usable = false;
            std::uint16_t channelCount = 0;
            if (major == 3) {
                Take(stream, kLayerNameV3, layer);
                usable = Take(stream, kLayerInfoSize, layer).reader().u8() == 0;
                if (usable) {
                    const StreamWindow countBytes = Take(stream, 4, layer);
                    ByteReader counts = countBytes.reader();
                    counts.u16le();  // bitmap count
                    channelCount = counts.u16le();
                }
            } else {
                const std::int64_t chunkStart = stream.Position();
                const std::uint32_t chunkLength = Take(stream, 4, layer).reader().u32le();
                const std::uint16_t nameLength = Take(stream, 2, layer).reader().u16le();
                Take(stream, nameLength, layer);
                const std::uint8_t type = Take(stream, kLayerInfoSize, layer).reader().u8();
                if (chunkStart + std::int64_t{chunkLength} < stream.Position()) Malformed();
                MoveTo(stream, chunkStart + std::int64_t{chunkLength}, layer);
                usable = type == 0 || type == 1;
                if (usable) {
                    const std::int64_t bitmapStart = stream.Position();
                    const std::uint32_t bitmapLength = Take(stream, 4, layer).reader().u32le();
                    const StreamWindow countBytes = Take(stream, 4, layer);
                    ByteReader counts = countBytes.reader();
                    counts.u16le();  // bitmap count
                    channelCount = counts.u16le();
                    if (bitmapStart + std::int64_t{bitmapLength} < stream.Position()) Malformed();
                    MoveTo(stream, bitmapStart + std::int64_t{bitmapLength}, layer);
                }
            }
            if (!usable) {
                stream.SetPosition(layer.end);
                continue;
            }
            if (colour && channelCount > 3) {
                Converter.SetDstScheme(SchemeBGRA);
                Converter.SetDstSamples(4);
                SetPixelFormat(TPixelFormat::pf32bit);
            }
            std::array<bool, 4> filled{};
            for (std::uint16_t i = 0; i < channelCount; ++i) readChannel(layer, filled);
            return true;
        }
    };

    for (;;) {
        BlockHeader bh;
        Span block;
        if (!ReadBlockHeader(stream, major, file, bh, block)) break;
        const bool read = bh.id == BlockPalette || (bh.id == BlockLayerBank && !havePicture);
        if (block.end > file.end) {
            if (read) EndedEarly();
            break;
        }
        if (bh.id == BlockPalette) {
            readPalette(block);
            havePalette = true;
        }
        else if (read) havePicture = readLayerBank(block);
        stream.SetPosition(block.end);
    }
    if (!havePicture) Malformed();
    // An indexed picture without a palette block gets the standard palette
    // of its depth.
    if (Props.Scheme == SchemeIndexed && !havePalette) SetPalette(DefaultPalette(depth));

    // Planes the layer did not fill read as zero. A colour picture's rows
    // are read from red, green and blue; the index plane is passed along
    // unread.
    for (int k = colour ? 1 : 0; k < (colour ? 4 : 1); ++k)
        if (planes[static_cast<std::size_t>(k)].empty()) AllocateZeroed(planes[static_cast<std::size_t>(k)], static_cast<std::size_t>(planeBytes));
    BeginTransfer();
    const std::uint8_t* p[4];
    for (int y = 0; y < Height(); ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * static_cast<std::size_t>(rowBytes);
        if (colour) {
            p[0] = planes[1].data() + offset;
            p[1] = planes[2].data() + offset;
            p[2] = planes[3].data() + offset;
            p[3] = planes[0].empty() ? p[0] : planes[0].data() + offset;
            Converter.TransformRow(std::span<const std::uint8_t* const>(p, 4), ScanLine(y),
                                   static_cast<std::size_t>(width));
        } else {
            Converter.TransformRow(planes[0].data() + offset, ScanLine(y), static_cast<std::size_t>(width));
        }
        RowDone(y);
    }
    EndLoad();
    // The planes are freed on the way out.
}

}  // namespace velmaro
