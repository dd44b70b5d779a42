// The TIFF writer.
//
// File layouts (all numbers little-endian, offsets from the file's start):
//
//   bilevel  0 header | 8 rows (H x RowBytes) | XRes 8 | YRes 8 | Software 10 | IFD 14 entries
//   palette  0 header | 8 colour map (3 x 2 x NC) | XRes 8 | YRes 8 | Software 10 |
//            34 + 6 NC rows | IFD 15 entries
//   RGB      0 header | 8 XRes | 16 YRes | 24 BitsPerSample 8,8,8 | 30 Software |
//            40 rows (H x 3W, red green blue) | IFD 15 entries
//
// The directory entries come from three constant templates below; only the
// sizes and offsets are filled in per file. Rows go out top row first.
#include "codecs/tiff_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

constexpr char kEmptyPicture[] = "Cannot write a TIFF file of an empty picture";
constexpr char kTooLarge[] = "The picture is too large for a TIFF file (larger than 4 GB)";

// Field types.
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kRational = 5;

constexpr std::uint32_t kResolutionNumerator = 877;
constexpr std::uint32_t kResolutionDenominator = 10;
constexpr char kSoftware[10] = {'Q', 'u', 'o', 'r', 'v', 'a', 'n', 't', 'e', 'l'};
constexpr std::uint32_t kHeaderSize = 8;
constexpr std::uint32_t kEntrySize = 12;

// What fills an entry's value field.
enum class TFill : std::uint8_t {
    Fixed,          // the template's own value
    Width,          // ImageWidth (SHORT, or LONG above 65535)
    Height,         // ImageLength (likewise)
    Bits,           // bits per sample of a palette image
    Photometric,    // 0 or 1 for bilevel images
    StripOffset,
    RowsPerStrip,
    StripBytes,
    XResolution,
    YResolution,
    Software,
    BitsPerSample,  // offset of the three RGB values
    ColorMap,       // offset of the colour map; count 3 x NC
};

struct TEntryTemplate {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    TFill fill;
    std::uint32_t value;
};

constexpr std::array<TEntryTemplate, 14> kBilevelTemplate{{
    {254, kLong, 1, TFill::Fixed, 0},                // NewSubfileType
    {256, kShort, 1, TFill::Width, 0},               // ImageWidth
    {257, kShort, 1, TFill::Height, 0},              // ImageLength
    {258, kShort, 1, TFill::Fixed, 1},               // BitsPerSample
    {259, kShort, 1, TFill::Fixed, 1},               // Compression: none
    {262, kShort, 1, TFill::Photometric, 1},         // PhotometricInterpretation
    {273, kLong, 1, TFill::StripOffset, 0},          // StripOffsets
    {277, kShort, 1, TFill::Fixed, 1},               // SamplesPerPixel
    {278, kLong, 1, TFill::RowsPerStrip, 0},         // RowsPerStrip
    {279, kLong, 1, TFill::StripBytes, 0},           // StripByteCounts
    {282, kRational, 1, TFill::XResolution, 0},      // XResolution
    {283, kRational, 1, TFill::YResolution, 0},      // YResolution
    {296, kShort, 1, TFill::Fixed, 2},               // ResolutionUnit: inch
    {305, kAscii, sizeof kSoftware, TFill::Software, 0},  // Software
}};

constexpr std::array<TEntryTemplate, 15> kPaletteTemplate{{
    {254, kLong, 1, TFill::Fixed, 0},
    {256, kShort, 1, TFill::Width, 0},
    {257, kShort, 1, TFill::Height, 0},
    {258, kShort, 1, TFill::Bits, 0},
    {259, kShort, 1, TFill::Fixed, 1},
    {262, kShort, 1, TFill::Fixed, 3},               // palette colour
    {273, kLong, 1, TFill::StripOffset, 0},
    {277, kShort, 1, TFill::Fixed, 1},
    {278, kLong, 1, TFill::RowsPerStrip, 0},
    {279, kLong, 1, TFill::StripBytes, 0},
    {282, kRational, 1, TFill::XResolution, 0},
    {283, kRational, 1, TFill::YResolution, 0},
    {296, kShort, 1, TFill::Fixed, 2},
    {305, kAscii, sizeof kSoftware, TFill::Software, 0},
    {320, kShort, 0, TFill::ColorMap, 0},            // ColorMap
}};

constexpr std::array<TEntryTemplate, 15> kRgbTemplate{{
    {254, kLong, 1, TFill::Fixed, 0},
    {256, kShort, 1, TFill::Width, 0},
    {257, kShort, 1, TFill::Height, 0},
    {258, kShort, 3, TFill::BitsPerSample, 0},
    {259, kShort, 1, TFill::Fixed, 1},
    {262, kShort, 1, TFill::Fixed, 2},               // RGB
    {273, kLong, 1, TFill::StripOffset, 0},
    {277, kShort, 1, TFill::Fixed, 3},
    {278, kLong, 1, TFill::RowsPerStrip, 0},
    {279, kLong, 1, TFill::StripBytes, 0},
    {282, kRational, 1, TFill::XResolution, 0},
    {283, kRational, 1, TFill::YResolution, 0},
    {284, kShort, 1, TFill::Fixed, 1},               // PlanarConfiguration: chunky
    {296, kShort, 1, TFill::Fixed, 2},
    {305, kAscii, sizeof kSoftware, TFill::Software, 0},
}};

enum class TLayout { Bilevel, Palette, Rgb };

std::uint64_t IfdSize(TLayout layout) {
    const std::uint64_t entries = layout == TLayout::Bilevel ? kBilevelTemplate.size() : kPaletteTemplate.size();
    return 2 + entries * kEntrySize + 4;
}

// a * b, or UINT64_MAX when that does not fit.
std::uint64_t SatMul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}
std::uint64_t SatAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool LayoutFor(int bits, TLayout& layout) {
    switch (bits) {
        case 1: layout = TLayout::Bilevel; return true;
        case 4:
        case 8: layout = TLayout::Palette; return true;
        case 15:
        case 16:
        case 24:
        case 32: layout = TLayout::Rgb; return true;
        default: return false;
    }
}

// Bytes of one stored row. A 4-bit row keeps its full width: an odd width
// ends in a byte whose low half is unused.
std::uint64_t RowBytesFor(std::uint64_t width, int bits) {
    switch (bits) {
        case 1: return width / 8 + (width % 8 != 0);
        case 4: return width / 2 + (width % 2);
        case 8: return width;
        default: return SatMul(width, 3);
    }
}

// Everything before the rows: header and the pieces the layout puts there.
std::uint64_t DataBeforeRows(TLayout layout, int bits) {
    switch (layout) {
        case TLayout::Bilevel: return kHeaderSize;
        case TLayout::Palette: return kHeaderSize + 6 * (std::uint64_t{1} << bits) + 8 + 8 + sizeof kSoftware;
        case TLayout::Rgb: return kHeaderSize + 8 + 8 + 6 + sizeof kSoftware;
    }
    return 0;
}

// Values after the rows (bilevel only).
std::uint64_t DataAfterRows(TLayout layout) {
    return layout == TLayout::Bilevel ? 8 + 8 + sizeof kSoftware : 0;
}

// Perceived brightness, scaled by 1000 so the comparison is exact.
int Luma1000(const TPaletteEntry& e) { return 299 * e.r + 587 * e.g + 114 * e.b; }

TPaletteEntry EntryOf(const TPalette& pal, std::size_t i) { return i < pal.size() ? pal[i] : TPaletteEntry{}; }

// A small little-endian byte builder for the pieces around the rows.
class TBytes {
public:
    void U16(std::uint32_t v) {
        data_.push_back(static_cast<std::uint8_t>(v));
        data_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        data_.insert(data_.end(), b, b + n);
    }
    void WriteTo(TStream& s) {
        s.WriteBuffer(data_.data(), data_.size());
        data_.clear();
    }

private:
    std::vector<std::uint8_t> data_;
};

void WriteResolution(TBytes& out) {
    out.U32(kResolutionNumerator);
    out.U32(kResolutionDenominator);
}

// Where the pieces an entry points to begin, relative to the file's start.
struct TOffsets {
    std::uint32_t strip = 0;
    std::uint32_t xres = 0;
    std::uint32_t yres = 0;
    std::uint32_t software = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t colorMap = 0;
};

struct TPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = 0;              // 1, 4, 8 or 24 (15, 16 and 32 bits arrive here as 24 or 32)
    std::uint32_t rowBytes = 0;
    std::uint32_t stripBytes = 0;
    std::uint16_t photometric = 1;
};

template <std::size_t N>
void WriteIfd(TBytes& out, const std::array<TEntryTemplate, N>& tmpl, const TPicture& pic, const TOffsets& off) {
    out.U16(static_cast<std::uint32_t>(N));
    for (const TEntryTemplate& e : tmpl) {
        std::uint16_t type = e.type;
        std::uint32_t count = e.count;
        std::uint32_t value = e.value;
        switch (e.fill) {
            case TFill::Fixed: break;
            case TFill::Width:
                value = pic.width;
                if (value > 0xFFFF) type = kLong;
                break;
            case TFill::Height:
                value = pic.height;
                if (value > 0xFFFF) type = kLong;
                break;
            case TFill::Bits: value = static_cast<std::uint32_t>(pic.bits); break;
            case TFill::Photometric: value = pic.photometric; break;
            case TFill::StripOffset: value = off.strip; break;
            case TFill::RowsPerStrip: value = pic.height; break;
            case TFill::StripBytes: value = pic.stripBytes; break;
            case TFill::XResolution: value = off.xres; break;
            case TFill::YResolution: value = off.yres; break;
            case TFill::Software: value = off.software; break;
            case TFill::BitsPerSample: value = off.bitsPerSample; break;
            case TFill::ColorMap:
                value = off.colorMap;
                count = 3u << pic.bits;
                break;
        }
        out.U16(e.tag);
        out.U16(type);
        out.U32(count);
        // A SHORT value stands in the low two bytes, the other two are 0.
        out.U32(value);
    }
    out.U32(0);  // no next IFD
}

// Writes the rows of an RGB picture: blue, green, red (and a fourth byte for
// 32 bits) become red, green, blue.
void WriteRgbRows(TStream& s, const TBitmap& bmp) {
    const int w = bmp.Width();
    const int step = bmp.PixelFormat() == TPixelFormat::pf32bit ? 4 : 3;
    // Several rows per write, so narrow pictures do not pay one call per row.
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(w);
    const std::size_t rowsPerBlock = std::max<std::size_t>(1, (256 * 1024) / rowBytes);
    std::vector<std::uint8_t> block(rowBytes * std::min<std::size_t>(rowsPerBlock, static_cast<std::size_t>(bmp.Height())));
    std::size_t used = 0;
    for (int y = 0; y < bmp.Height(); ++y) {
        const std::uint8_t* src = bmp.ScanLineRead(y);
        std::uint8_t* dst = block.data() + used;
        for (int x = 0; x < w; ++x, src += step, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        used += rowBytes;
        if (used == block.size()) {
            s.WriteBuffer(block.data(), used);
            used = 0;
        }
    }
    if (used) s.WriteBuffer(block.data(), used);
}

// Writes the first RowBytes bytes of every row; the unused low half of an
// odd-width 4-bit row's last byte goes out as 0.
void WriteIndexedRows(TStream& s, const TBitmap& bmp, const TPicture& pic) {
    const bool maskLast = pic.bits == 4 && (pic.width % 2) != 0;
    std::vector<std::uint8_t> row(maskLast ? pic.rowBytes : 0);
    for (int y = 0; y < bmp.Height(); ++y) {
        const std::uint8_t* src = bmp.ScanLineRead(y);
        if (maskLast) {
            std::memcpy(row.data(), src, pic.rowBytes);
            row[pic.rowBytes - 1] &= 0xF0;
            s.WriteBuffer(row.data(), pic.rowBytes);
        } else {
            s.WriteBuffer(src, pic.rowBytes);
        }
    }
}

// Refuses what cannot be written, before anything is written.
TLayout CheckWritable(const TBitmap& bitmap) {
    if (bitmap.Empty() || !bitmap.BitsRead()) throw EInvalidGraphic(kEmptyPicture);
    TLayout layout{};
    if (!LayoutFor(bitmap.BitsPerPixel(), layout)) throw EInvalidGraphic(kEmptyPicture);
    const std::uint64_t size = TiffFileSize(static_cast<std::uint64_t>(bitmap.Width()),
                                            static_cast<std::uint64_t>(bitmap.Height()), bitmap.BitsPerPixel());
    if (size > kTiffMaxFileSize) throw EInvalidGraphic(kTooLarge);
    return layout;
}

}  // namespace

std::uint64_t TiffFileSize(std::uint64_t width, std::uint64_t height, int bitsPerPixel) {
    TLayout layout{};
    if (!LayoutFor(bitsPerPixel, layout)) return 0;
    const int bits = layout == TLayout::Rgb ? 24 : bitsPerPixel;
    const std::uint64_t strip = SatMul(RowBytesFor(width, bits), height);
    return SatAdd(SatAdd(DataBeforeRows(layout, bits), strip), DataAfterRows(layout) + IfdSize(layout));
}

void WriteTiffStream(TStream& stream, const TBitmap& bitmap) {
    const TLayout layout = CheckWritable(bitmap);

    // Our own copy: it shares the caller's pixels until a conversion gives
    // it pixels of its own, so the caller's bitmap never changes.
    TBitmap copy(bitmap);
    const TPixelFormat pf = copy.PixelFormat();
    if (pf == TPixelFormat::pf15bit || pf == TPixelFormat::pf16bit) copy.SetPixelFormat(TPixelFormat::pf24bit);

    TPicture pic;
    pic.width = static_cast<std::uint32_t>(copy.Width());
    pic.height = static_cast<std::uint32_t>(copy.Height());
    pic.bits = layout == TLayout::Rgb ? 24 : copy.BitsPerPixel();
    // These fit: the whole file was checked against 4 GiB.
    pic.rowBytes = static_cast<std::uint32_t>(RowBytesFor(pic.width, pic.bits));
    pic.stripBytes = static_cast<std::uint32_t>(std::uint64_t{pic.rowBytes} * pic.height);
    const TPalette& pal = copy.Palette();
    if (layout == TLayout::Bilevel) {
        // The bits go out as they are. With the lighter colour at index 0
        // they mean "0 is white"; saying so keeps the picture's look.
        pic.photometric = Luma1000(EntryOf(pal, 0)) > Luma1000(EntryOf(pal, 1)) ? 0 : 1;
    }

    const std::int64_t base = stream.Position();
    auto here = [&]() { return static_cast<std::uint32_t>(stream.Position() - base); };
    TBytes out;
    TOffsets off;

    // Header; the IFD offset is a placeholder until the IFD's place is known.
    out.Raw("II", 2);
    out.U16(42);
    out.U32(kHeaderSize);
    out.WriteTo(stream);

    // The two resolution values and the software label, at the places each
    // layout gives them.
    const auto writeResolutions = [&] {
        off.xres = here();
        WriteResolution(out);
        out.WriteTo(stream);
        off.yres = here();
        WriteResolution(out);
        out.WriteTo(stream);
    };
    const auto writeSoftware = [&] {
        off.software = here();
        out.Raw(kSoftware, sizeof kSoftware);
        out.WriteTo(stream);
    };
    switch (layout) {
        case TLayout::Bilevel:
            off.strip = here();
            WriteIndexedRows(stream, copy, pic);
            writeResolutions();
            writeSoftware();
            break;
        case TLayout::Palette: {
            const std::size_t nc = std::size_t{1} << pic.bits;
            off.colorMap = here();
            // Each channel's values in turn, c x 256; entries past the
            // palette's end are 0.
            for (int channel = 0; channel < 3; ++channel)
                for (std::size_t i = 0; i < nc; ++i) {
                    const TPaletteEntry e = EntryOf(pal, i);
                    const std::uint8_t c = channel == 0 ? e.r : channel == 1 ? e.g : e.b;
                    out.U16(static_cast<std::uint32_t>(c) << 8);
                }
            out.WriteTo(stream);
            writeResolutions();
            writeSoftware();
            off.strip = here();
            WriteIndexedRows(stream, copy, pic);
            break;
        }
        case TLayout::Rgb:
            writeResolutions();
            off.bitsPerSample = here();
            out.U16(8);
            out.U16(8);
            out.U16(8);
            out.WriteTo(stream);
            writeSoftware();
            off.strip = here();
            WriteRgbRows(stream, copy);
            break;
    }

    const std::uint32_t ifdOffset = here();
    switch (layout) {
        case TLayout::Bilevel: WriteIfd(out, kBilevelTemplate, pic, off); break;
        case TLayout::Palette: WriteIfd(out, kPaletteTemplate, pic, off); break;
        case TLayout::Rgb: WriteIfd(out, kRgbTemplate, pic, off); break;
    }
    out.WriteTo(stream);
    const std::int64_t end = stream.Position();

    stream.Seek(base + 4, TSeekOrigin::soBeginning);
    stream.WriteU32LE(ifdOffset);
    stream.Seek(end, TSeekOrigin::soBeginning);
}

void WriteTiffFile(const std::filesystem::path& fileName, const TBitmap& bitmap) {
    // Refused pictures create no file at all.
    CheckWritable(bitmap);
    TAtomicFile file(fileName);
    WriteTiffStream(file.Stream(), bitmap);
    file.Commit();
}

}  // namespace velmaro
