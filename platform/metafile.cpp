// Reading and checking Windows metafiles.
//
// Layout:
//   [placeable header, 22 bytes]  key 9AC6CDD7h, handle, bounding box (left,
//                                 top, right, bottom as signed 16-bit), units
//                                 per inch, reserved 32 bits, checksum (XOR of
//                                 the ten 16-bit words before it)
//   metafile header, 18 bytes     type (1 memory, 2 disk), header size in
//                                 words (9), version, file size in words,
//                                 number of objects, largest record, unused
//   records ...                   size in words (32 bits), function, params
//   end record                    size 3, function 0
//
// The size field of the header is not trusted (writers disagree on whether
// it counts the placeable header); the end record ends the metafile.
#include "platform/metafile.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/metafile_records.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

using namespace wmf;

constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr std::size_t kPlaceableSize = 22;
constexpr std::size_t kHeaderSize = 18;
// Metafiles of real drawings are far smaller; the cap keeps a wrong file
// (a disk image renamed .wmf) from being read into memory whole.
constexpr std::int64_t kMaxFileBytes = 1LL << 30;

[[noreturn]] void Refuse(const std::string& why) { throw EInvalidGraphic("Invalid metafile: " + why + "."); }

std::uint16_t U16(const std::vector<std::uint8_t>& d, std::size_t off) {
    return static_cast<std::uint16_t>(d[off] | (d[off + 1] << 8));
}
std::uint32_t U32(const std::vector<std::uint8_t>& d, std::size_t off) {
    return static_cast<std::uint32_t>(U16(d, off)) | (static_cast<std::uint32_t>(U16(d, off + 2)) << 16);
}

// Minimum parameter bytes of the records the player reads. Records not in
// the table are skipped by the player and need no parameters.
std::size_t MinParams(std::uint16_t fn) {
    switch (fn) {
    case META_SETBKMODE: case META_SETMAPMODE: case META_SETROP2: case META_SETPOLYFILLMODE:
    case META_RESTOREDC: case META_SELECTOBJECT: case META_SETTEXTALIGN: case META_DELETEOBJECT:
    case META_SELECTPALETTE: case META_SELECTCLIPREGION:
        return 2;
    case META_SETBKCOLOR: case META_SETTEXTCOLOR: case META_SETWINDOWORG: case META_SETWINDOWEXT:
    case META_SETVIEWPORTORG: case META_SETVIEWPORTEXT: case META_OFFSETWINDOWORG:
    case META_OFFSETVIEWPORTORG: case META_LINETO: case META_MOVETO: case META_OFFSETCLIPRGN:
        return 4;
    case META_SETPIXEL: return 8;
    case META_CREATEPENINDIRECT: return 10;
    case META_CREATEBRUSHINDIRECT: return 8;
    case META_CREATEFONTINDIRECT: return 18;
    case META_CREATEPALETTE: return 4;
    case META_DIBCREATEPATTERNBRUSH: return kDibPatternBrushFixed;
    case META_POLYGON: case META_POLYLINE: case META_POLYPOLYGON: return 2;
    case META_SCALEWINDOWEXT: case META_SCALEVIEWPORTEXT: return 8;
    case META_EXCLUDECLIPRECT: case META_INTERSECTCLIPRECT: case META_ELLIPSE: case META_RECTANGLE:
        return 8;
    case META_ROUNDRECT: return 12;
    case META_PATBLT: return 12;
    case META_ARC: case META_PIE: case META_CHORD: return 16;
    case META_TEXTOUT: return 6;
    case META_EXTTEXTOUT: return 8;
    case META_STRETCHDIB: return kStretchDibFixed;
    case META_DIBSTRETCHBLT: return kDibStretchBltFixed;
    case META_DIBBITBLT: return kDibBitBltFixed;
    default: return 0;
    }
}

std::string CheckDib(const Params& p, std::size_t fixed, std::uint16_t colorUsage) {
    DibInfo info;
    const std::string fault = ParseDib(p.tail(fixed), colorUsage, info);
    return fault.empty() ? fault : "bitmap " + fault;
}

}  // namespace

namespace wmf {

std::string CheckRecordParams(const Record& rec) {
    const Params& p = rec.params;
    if (p.n < MinParams(rec.function)) return "record too small for its parameters";
    switch (rec.function) {
    case META_POLYGON:
    case META_POLYLINE: {
        const std::uint64_t count = p.u16(0);
        if (2 + count * 4 > p.n) return "point count larger than the record";
        break;
    }
    case META_POLYPOLYGON: {
        const std::uint64_t polys = p.u16(0);
        if (2 + polys * 2 > p.n) return "polygon count larger than the record";
        std::uint64_t points = 0;
        for (std::uint64_t i = 0; i < polys; ++i) points += p.u16(2 + i * 2);
        if (2 + polys * 2 + points * 4 > p.n) return "point count larger than the record";
        break;
    }
    case META_TEXTOUT: {
        const std::uint64_t len = p.u16(0);
        if (2 + ((len + 1) & ~std::uint64_t{1}) + 4 > p.n) return "text longer than the record";
        break;
    }
    case META_EXTTEXTOUT: {
        const std::uint64_t len = p.u16(4);
        const std::uint16_t opts = p.u16(6);
        const std::uint64_t rect = (opts & (ETO_OPAQUE | ETO_CLIPPED)) ? 8 : 0;
        if (8 + rect + len > p.n) return "text longer than the record";
        break;
    }
    case META_CREATEPALETTE: {
        const std::uint64_t count = p.u16(2);
        if (4 + count * 4 > p.n) return "palette larger than the record";
        break;
    }
    case META_STRETCHDIB:
        return CheckDib(p, kStretchDibFixed, p.u16(4));
    case META_DIBSTRETCHBLT:
        if (p.n == kDibStretchBltNoBitmap) break;
        return CheckDib(p, kDibStretchBltFixed, DIB_RGB_COLORS);
    case META_DIBBITBLT:
        if (p.n == kDibBitBltNoBitmap) break;
        return CheckDib(p, kDibBitBltFixed, DIB_RGB_COLORS);
    case META_DIBCREATEPATTERNBRUSH:
        return CheckDib(p, kDibPatternBrushFixed, p.u16(2));
    default:
        break;
    }
    return {};
}

}  // namespace wmf

void TMetafile::LoadFromFile(const std::filesystem::path& path) {
    TFileStream stream(path, TFileMode::fmOpenRead);
    LoadFromStream(stream);
}

void TMetafile::LoadFromStream(TStream& stream) {
    data_.clear();
    width_ = height_ = 0;
    placeable_ = false;

    const std::int64_t size = stream.Remaining();
    if (size > kMaxFileBytes) Refuse("the file is larger than 1 GB");
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    stream.ReadBuffer(data.data(), data.size());

    if (data.size() < kHeaderSize) Refuse("the file is too short for a metafile header");

    std::size_t pos = 0;
    bool placeable = false;
    int frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0;
    std::int64_t width = 0, height = 0;
    if (U32(data, 0) == kPlaceableKey) {
        if (data.size() < kPlaceableSize + kHeaderSize) Refuse("the file is too short for a metafile header");
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < 10; ++i) sum ^= U16(data, i * 2);
        if (sum != U16(data, 20)) Refuse("the checksum of the placeable header is wrong");
        const int left = static_cast<std::int16_t>(U16(data, 6));
        const int top = static_cast<std::int16_t>(U16(data, 8));
        const int right = static_cast<std::int16_t>(U16(data, 10));
        const int bottom = static_cast<std::int16_t>(U16(data, 12));
        const std::int64_t inch = U16(data, 14);
        if (inch == 0) Refuse("the placeable header gives 0 units per inch");
        const std::int64_t w = std::abs(right - left), h = std::abs(bottom - top);
        // Nearest pixel: 1369 units at 1200 per inch are 109.52 pixels -> 110.
        // A box smaller than half a pixel still gives one pixel.
        width = w == 0 ? 0 : std::max<std::int64_t>(1, (w * pixelsPerInch_ + inch / 2) / inch);
        height = h == 0 ? 0 : std::max<std::int64_t>(1, (h * pixelsPerInch_ + inch / 2) / inch);
        frameLeft = left;
        frameTop = top;
        frameWidth = right - left;
        frameHeight = bottom - top;
        placeable = true;
        pos = kPlaceableSize;
    }

    const std::uint16_t type = U16(data, pos);
    const std::uint16_t headerWords = U16(data, pos + 2);
    if ((type != 1 && type != 2) || headerWords != kHeaderSize / 2) Refuse("the metafile header is not valid");
    const int objects = U16(data, pos + 10);
    const std::size_t first = pos + kHeaderSize;

    // Every record: at least its own six bytes, inside the file, parameters
    // complete; the end record must be present.
    bool sawEnd = false;
    bool sawExtent = false;
    int creates = 0;
    pos = first;
    while (pos < data.size()) {
        if (data.size() - pos < 6) Refuse("the file ends inside a record header");
        const std::uint64_t bytes = std::uint64_t{U32(data, pos)} * 2;
        const std::uint16_t fn = U16(data, pos + 4);
        if (bytes < 6)
            Refuse("the record at byte " + std::to_string(pos) + " has a size of " + std::to_string(bytes / 2) +
                   " words (at least 3 needed)");
        if (bytes > data.size() - pos)
            Refuse("the record at byte " + std::to_string(pos) + " runs past the end of the file");
        if (fn == META_EOF) {
            sawEnd = true;
            break;
        }
        const Record rec{fn, Params{data.data() + pos + 6, static_cast<std::size_t>(bytes - 6)}};
        const std::string fault = CheckRecordParams(rec);
        if (!fault.empty()) Refuse("the record at byte " + std::to_string(pos) + ": " + fault);
        switch (fn) {
        case META_CREATEPENINDIRECT: case META_CREATEBRUSHINDIRECT: case META_CREATEFONTINDIRECT:
        case META_CREATEPALETTE: case META_CREATEPATTERNBRUSH: case META_DIBCREATEPATTERNBRUSH:
        case META_CREATEREGION:
            if (creates < objects) ++creates;
            break;
        default: break;
        }
        if (fn == META_SETWINDOWEXT && !sawExtent && !placeable) {
            const int ey = rec.params.s16(0), ex = rec.params.s16(2);
            if (ex != 0 && ey != 0) {
                frameWidth = ex;
                frameHeight = ey;
                width = std::abs(ex);
                height = std::abs(ey);
                sawExtent = true;
            }
        }
        pos += static_cast<std::size_t>(bytes);
    }
    if (!sawEnd) Refuse("the file ends before the end record (truncated)");
    if (!placeable && !sawExtent) Refuse("it has neither a placeable header nor a window extent to give its size");
    CheckPictureSize(width, height, "WMF");

    if (!placeable) {
        // The first window origin set before the extent is the frame's corner.
        ForEachRecord(data, first, [&](const Record& rec) {
            if (rec.function == META_SETWINDOWEXT) return false;
            if (rec.function == META_SETWINDOWORG) {
                frameTop = rec.params.s16(0);
                frameLeft = rec.params.s16(2);
            }
            return true;
        });
    }

    data_ = std::move(data);
    firstRecord_ = first;
    // No more slots than objects the file creates can ever be filled.
    objectSlots_ = creates;
    placeable_ = placeable;
    frameLeft_ = frameLeft;
    frameTop_ = frameTop;
    frameWidth_ = frameWidth;
    frameHeight_ = frameHeight;
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
}

}  // namespace velmaro
