// Photoshop document reader: the merged image at the end of the file.
//
// The load runs in the usual stages: the header and the three sections are
// located (ReadLayout; every length checked against the stream), the colour
// mode, depth, channel count and compression are checked against what the
// reader handles, the sizes of rows, planes and the PackBits table are
// computed with checked arithmetic, and only then are the bitmap and the
// buffers allocated. Greyscale, duotone, bitmap and indexed documents decode
// their first channel row by row; colour documents decode the planes they use
// into one buffer and combine them row by row through the colour manager.
#include "codecs/psd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codecs/decoders.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

constexpr const char* kLabel = "PSD or PDD";
constexpr std::size_t kHeaderSize = 26;
constexpr std::size_t kPaletteBytes = 768;

[[noreturn]] void Malformed() { RaiseMalformed(kLabel); }
[[noreturn]] void EndedEarly() { RaiseEndedEarly(); }

enum PsdMode : std::uint16_t {
    ModeBitmap = 0,
    ModeGrey = 1,
    ModeIndexed = 2,
    ModeRGB = 3,
    ModeCMYK = 4,
    ModeMultichannel = 7,
    ModeDuotone = 8,
    ModeLab = 9,
};

// The stored header fields, uninterpreted.
struct PsdHeader {
    std::array<std::uint8_t, 4> signature{};
    std::uint16_t version = 0;
    std::uint16_t channels = 0;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::uint16_t depth = 0;
    std::uint16_t mode = 0;
};

PsdHeader ParseHeader(ByteReader in) {
    PsdHeader h;
    for (auto& c : h.signature) c = in.u8();
    h.version = in.u16be();
    in.skip(6);
    h.channels = in.u16be();
    h.height = in.u32be();
    h.width = in.u32be();
    h.depth = in.u16be();
    h.mode = in.u16be();
    return h;
}

bool SignatureIs(const std::array<std::uint8_t, 4>& s, bool anyCase) {
    static const char kSig[] = "8BPS";
    for (int i = 0; i < 4; ++i) {
        std::uint8_t c = s[static_cast<std::size_t>(i)];
        if (anyCase && c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
        if (c != static_cast<std::uint8_t>(kSig[i])) return false;
    }
    return true;
}

// Where the parts of a document are, read up to the image data.
struct PsdLayout {
    PsdHeader header;
    std::uint32_t colorLength = 0;
    std::vector<std::uint8_t> colorData;  // at most the first 768 bytes of the colour mode data
    std::uint16_t compression = 0;
};

std::uint32_t ReadLength(TStream& stream) { return StreamWindow(stream, 4, EndedEarly).reader().u32be(); }

void SkipBytes(TStream& stream, std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(stream.Remaining())) EndedEarly();
    stream.Seek(static_cast<std::int64_t>(n), TSeekOrigin::soCurrent);
}

// The header, the colour mode data (its first 768 bytes kept), the two
// skipped sections and the compression word; the stream is left at the
// first byte after the compression word. Answers false for a stream that is
// not a version-1 document.
bool ReadLayout(TStream& stream, PsdLayout& out) {
    const std::int64_t left = stream.Remaining();
    if (left < 4) return false;
    const StreamWindow head(stream, static_cast<std::uint64_t>(std::min<std::int64_t>(left, kHeaderSize)), EndedEarly);
    ByteReader in = head.reader();
    for (auto& c : out.header.signature) c = in.u8();
    if (!SignatureIs(out.header.signature, false)) return false;
    if (head.size() < kHeaderSize) EndedEarly();
    out.header = ParseHeader(head.reader());
    // Version 2 is the large-document format, whose lengths are 64-bit.
    if (out.header.version != 1) return false;

    out.colorLength = ReadLength(stream);
    const std::uint32_t kept = std::min<std::uint32_t>(out.colorLength, kPaletteBytes);
    const StreamWindow color(stream, kept, EndedEarly);
    out.colorData.assign(color.bytes().begin(), color.bytes().end());
    SkipBytes(stream, out.colorLength - kept);
    SkipBytes(stream, ReadLength(stream));  // image resources
    SkipBytes(stream, ReadLength(stream));  // layer and mask information
    out.compression = StreamWindow(stream, 2, EndedEarly).reader().u16be();
    return true;
}

ColorSchemeKind SchemeFor(const PsdHeader& h) {
    switch (h.mode) {
        case ModeBitmap:
        case ModeGrey:
        case ModeDuotone: return SchemeGrey;
        case ModeIndexed: return SchemeIndexed;
        case ModeRGB:
        case ModeMultichannel: return h.channels == 3 ? SchemeRGB : SchemeRGBA;
        case ModeCMYK: return SchemeCMYK;
        case ModeLab: return SchemeCIELab;
        default: return SchemeNone;
    }
}

// One row of the table of what the reader handles: the colour scheme the
// mode maps to, the depths it is read in, and the channels it needs.
struct ModeRule {
    ColorSchemeKind scheme;
    bool oneBit, eightBits, sixteenBits;
    int channelsNeeded;
};

bool RuleFor(const PsdHeader& h, ColorSchemeKind scheme, ModeRule& rule) {
    static constexpr ModeRule kRules[] = {
        {SchemeIndexed, false, true, false, 1},
        {SchemeRGB, false, true, true, 3},
        {SchemeRGBA, false, true, true, 4},
        {SchemeCMYK, false, true, true, 4},
        {SchemeCIELab, false, true, true, 3},
    };
    if (scheme == SchemeGrey) {
        // Bitmap documents are one bit deep; greyscale and duotone 8 or 16.
        const bool bitmap = h.mode == ModeBitmap;
        rule = {SchemeGrey, bitmap, !bitmap, !bitmap, 1};
        return true;
    }
    for (const ModeRule& r : kRules)
        if (r.scheme == scheme) {
            rule = r;
            return true;
        }
    return false;
}

bool DepthAllowed(const ModeRule& r, int depth) {
    return (depth == 1 && r.oneBit) || (depth == 8 && r.eightBits) || (depth == 16 && r.sixteenBits);
}

}  // namespace

bool TPSDGraphic::AcceptsStream(TStream& stream) {
    const std::int64_t pos = stream.Position();
    bool ok = false;
    if (stream.Remaining() > static_cast<std::int64_t>(kHeaderSize)) {
        std::uint8_t raw[kHeaderSize];
        stream.ReadBuffer(raw, kHeaderSize);
        const PsdHeader h = ParseHeader(ByteReader(raw, EndedEarly));
        ok = SignatureIs(h.signature, true) && h.version == 1;
    }
    stream.SetPosition(pos);
    return ok;
}

bool TPSDGraphic::ReadProperties(TStream& stream, int index) {
    TRasterGraphic::ReadProperties(stream, index);
    PsdLayout layout;
    if (!ReadLayout(stream, layout)) return false;
    const PsdHeader& h = layout.header;
    Props.FormatVersion = h.version;
    Props.FlagSet = FlagBigEndian;
    if (h.mode == ModeBitmap) Props.FlagSet |= FlagMinIsWhite;
    Props.SampleBits = static_cast<std::uint8_t>(std::min<std::uint16_t>(h.depth, 255));
    Props.ChannelCount = static_cast<std::uint8_t>(std::min<std::uint16_t>(h.channels, 255));
    Props.SampleCount = static_cast<std::uint8_t>(std::min<std::uint16_t>(h.channels, 4));
    Props.PixelBits = static_cast<std::uint8_t>(Props.SampleCount * Props.SampleBits);
    // Sides beyond the signed range fail the picture limit, not a cast.
    Props.PixelWidth = static_cast<std::int32_t>(std::min<std::uint32_t>(h.width, 0x7FFFFFFF));
    Props.PixelHeight = static_cast<std::int32_t>(std::min<std::uint32_t>(h.height, 0x7FFFFFFF));
    Props.Scheme = SchemeFor(h);
    switch (layout.compression) {
        case 0: Props.Packing = PackNone; break;
        case 1: Props.Packing = PackPackBits; break;
        case 2:
        case 3: Props.Packing = PackDeflate; break;
        default: Props.Packing = PackUnset; break;
    }
    return true;
}

void TPSDGraphic::LoadFromStream(TStream& stream) {
    BeginLoad(stream, kLabel);
    // A fresh converter: one that loaded before keeps the choices (and the
    // alpha flag) it derived for the last file's settings.
    Converter = TColorManager();
    PsdLayout layout;
    if (!ReadLayout(stream, layout)) Malformed();
    const PsdHeader& h = layout.header;
    const ColorSchemeKind scheme = Props.Scheme;
    const int depth = h.depth;

    // Converter: the depth and sample count are checked by its setters.
    Converter.SrcOptions = OptSwap;
    Converter.DstOptions = 0;
    Converter.SetSrcBits(depth);
    Converter.SetDstBits(depth == 16 ? 8 : depth);
    Converter.SetSrcSamples(Props.SampleCount);
    Converter.SetSrcScheme(scheme);

    // Validation: every refusal before anything is allocated.
    ModeRule rule{};
    if (!RuleFor(h, scheme, rule)) {
        // A colour mode without a converter.
        Converter.SetDstScheme(SchemeBGR);
        Converter.SetDstSamples(3);
        Converter.SourceRowBytes(1, true);
        Malformed();
    }
    if (!DepthAllowed(rule, depth) || h.channels < rule.channelsNeeded) Malformed();
    // A side of 0 is no picture (and would leave rows to walk with nothing in them).
    if (h.width == 0 || h.height == 0) Malformed();
    if (Props.Packing != PackNone && Props.Packing != PackPackBits)
        RaiseUnsupported(gesCompressionScheme, kLabel);

    const bool single = scheme == SchemeGrey || scheme == SchemeIndexed;
    int planes = 1;  // planes decoded and combined
    switch (scheme) {
        case SchemeGrey:
        case SchemeIndexed:
            // One channel is read; further ones (alpha) are not used.
            Converter.SetSrcSamples(1);
            Converter.SetDstSamples(1);
            Converter.SetDstScheme(scheme);
            break;
        case SchemeRGB:
        case SchemeRGBA:
            planes = Props.SampleCount;
            Converter.SetDstSamples(Props.SampleCount);
            Converter.SetDstScheme(scheme == SchemeRGB ? SchemeBGR : SchemeBGRA);
            break;
        case SchemeCMYK:
            planes = 4;
            Converter.SetDstSamples(3);
            Converter.SetDstScheme(SchemeBGR);
            break;
        default:  // Lab; a fourth channel (alpha) is not used
            planes = 3;
            Converter.SrcOptions |= OptLabByteL | OptLabOffsetAB;
            Converter.SetDstSamples(3);
            Converter.SetDstScheme(SchemeBGR);
            break;
    }
    const auto format = Converter.TargetPixelFormat();
    if (!format) Malformed();

    const std::uint64_t width = h.width, height = h.height, channels = h.channels;
    const std::uint64_t rowBytes = RowBytes(width, static_cast<std::uint64_t>(depth), 1, Malformed);
    const std::uint64_t planeBytes = CheckedMul(rowBytes, height, Malformed);
    // The channels the rows are read from must be in the file; a colour
    // document's channels are read whole, also those not used.
    const std::uint64_t channelsRead = single ? 1 : channels;
    std::vector<std::uint16_t> counts;  // PackBits byte count of each row of each channel
    std::uint64_t packedBytes = 0;
    if (Props.Packing == PackPackBits) {
        const std::uint64_t entries = CheckedMul(height, channels, Malformed);
        const StreamWindow table(stream, CheckedMul(entries, 2, Malformed), EndedEarly);
        ByteReader in = table.reader();
        AllocateZeroed(counts, static_cast<std::size_t>(entries));
        for (auto& c : counts) c = in.u16be();
        const std::uint64_t summed = single ? height : entries;
        for (std::uint64_t i = 0; i < summed; ++i) packedBytes += counts[static_cast<std::size_t>(i)];
        if (packedBytes > static_cast<std::uint64_t>(stream.Remaining())) EndedEarly();
    } else if (CheckedMul(planeBytes, channelsRead, Malformed) > static_cast<std::uint64_t>(stream.Remaining())) {
        EndedEarly();
    }
    const std::size_t decodedBytes = static_cast<std::size_t>(CheckedMul(planeBytes, planes, Malformed));

    // The bitmap.
    SetPixelFormat(*format);
    if (scheme == SchemeIndexed) {
        const std::size_t n = std::min<std::size_t>(layout.colorLength / 3, 256);
        const std::span<const std::uint8_t> all(layout.colorData);
        const std::span<const std::uint8_t> tables[3] = {all.subspan(0, n), all.subspan(n, n), all.subspan(2 * n, n)};
        SetPalette(Converter.MakePalette(tables, false, n, PalPlanar));
    } else if (scheme == SchemeGrey) {
        SetPalette(Converter.MakeGreyPalette((Props.FlagSet & FlagMinIsWhite) != 0));
    }
    SetPictureSize(static_cast<int>(width), static_cast<int>(height));

    std::vector<std::uint8_t> packed;
    if (Props.Packing == PackPackBits) {
        AllocateZeroed(packed, static_cast<std::size_t>(packedBytes));
        stream.ReadBuffer(packed.data(), packed.size());
    }
    TPackbitsRLEDecoder decoder;
    const int w = static_cast<int>(width);

    if (single) {
        BeginTransfer();
        std::vector<std::uint8_t> row;
        AllocateZeroed(row, static_cast<std::size_t>(rowBytes));
        std::size_t offset = 0;
        for (int y = 0; y < Height(); ++y) {
            if (Props.Packing == PackPackBits) {
                std::fill(row.begin(), row.end(), 0);
                const std::uint8_t* src = packed.data() + offset;
                std::uint8_t* dst = row.data();
                const std::size_t n = counts[static_cast<std::size_t>(y)];
                decoder.DecodeBlock(src, dst, n, row.size());
                offset += n;
            } else {
                stream.ReadBuffer(row.data(), row.size());
            }
            Converter.TransformRow(row.data(), ScanLine(y), static_cast<std::size_t>(w));
            RowDone(y);
        }
        EndLoad();
        return;
    }

    BeginTransfer(gesLoadingData);
    std::vector<std::uint8_t> buffer;
    AllocateZeroed(buffer, decodedBytes);
    if (Props.Packing == PackPackBits) {
        // One block over all the rows: the planes used are the first ones.
        const std::uint8_t* src = packed.data();
        std::uint8_t* dst = buffer.data();
        decoder.DecodeBlock(src, dst, packed.size(), buffer.size());
    } else {
        stream.ReadBuffer(buffer.data(), buffer.size());
    }
    BeginTransfer();
    // The file stores ink coverage inverted.
    if (scheme == SchemeCMYK)
        for (auto& b : buffer) b = static_cast<std::uint8_t>(255 - b);

    const std::uint8_t* p[4] = {};
    for (int y = 0; y < Height(); ++y) {
        for (int k = 0; k < planes; ++k)
            p[k] = buffer.data() + static_cast<std::size_t>(k) * planeBytes +
                   static_cast<std::size_t>(y) * rowBytes;
        Converter.TransformRow(std::span<const std::uint8_t* const>(p, static_cast<std::size_t>(planes)), ScanLine(y),
                               static_cast<std::size_t>(w));
        RowDone(y);
    }
    EndLoad();
}

}  // namespace velmaro
