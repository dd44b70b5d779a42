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
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

#include "platform/bitmap.h"
#include "platform/byte_reader.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/metafile_player.h"
#include "platform/metafile_records.h"
#include "platform/stream.h"
#include "platform/warnings.h"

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

[[noreturn]] void TooShort() { Refuse("the file is too short for a metafile header"); }
[[noreturn]] void EndsInRecordHeader() { Refuse("the file ends inside a record header"); }

// A fault of one record's parameters, raised by the bounded reader of its
// checks and turned into the record's refusal text.
struct RecordFault {
    const char* why;
};
[[noreturn]] void PointsShort() { throw RecordFault{"point count larger than the record"}; }
[[noreturn]] void PolygonsShort() { throw RecordFault{"polygon count larger than the record"}; }
[[noreturn]] void TextShort() { throw RecordFault{"text longer than the record"}; }
[[noreturn]] void PaletteShort() { throw RecordFault{"palette larger than the record"}; }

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
    // Counts and lengths are walked with a bounded reader: every count must
    // fit the bytes the record holds.
    try {
        switch (rec.function) {
        case META_POLYGON:
        case META_POLYLINE: {
            ByteReader in(p.bytes(), PointsShort);
            in.skip(std::uint64_t{in.u16le()} * 4);
            break;
        }
        case META_POLYPOLYGON: {
            ByteReader in(p.bytes(), PolygonsShort);
            ByteReader counts = in.sub(std::uint64_t{in.u16le()} * 2);
            std::uint64_t points = 0;
            while (!counts.atEnd()) points += counts.u16le();
            ByteReader(in.rest(), PointsShort).skip(points * 4);
            break;
        }
        case META_TEXTOUT: {
            ByteReader in(p.bytes(), TextShort);
            const std::uint64_t len = in.u16le();
            in.skip(((len + 1) & ~std::uint64_t{1}) + 4);
            break;
        }
        case META_EXTTEXTOUT: {
            ByteReader in(p.bytes(), TextShort);
            in.skip(4);
            const std::uint64_t len = in.u16le();
            const std::uint16_t opts = in.u16le();
            in.skip(((opts & (ETO_OPAQUE | ETO_CLIPPED)) ? 8 : 0) + len);
            break;
        }
        case META_CREATEPALETTE: {
            ByteReader in(p.bytes(), PaletteShort);
            in.skip(2);
            in.skip(std::uint64_t{in.u16le()} * 4);
            break;
        }
        default:
            break;
        }
    } catch (const RecordFault& f) {
        return f.why;
    }
    switch (rec.function) {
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

    ByteReader file(data, TooShort);
    if (data.size() < kHeaderSize) TooShort();

    bool placeable = false;
    int frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0;
    std::int64_t width = 0, height = 0;
    if (file.at(0, 4).u32le() == kPlaceableKey) {
        ByteReader ph = file.sub(kPlaceableSize);
        if (!file.has(kHeaderSize)) TooShort();
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < 10; ++i) sum ^= ph.u16le();
        if (sum != ph.u16le()) Refuse("the checksum of the placeable header is wrong");
        ph.seek(6);
        const int left = ph.i16le();
        const int top = ph.i16le();
        const int right = ph.i16le();
        const int bottom = ph.i16le();
        const std::int64_t inch = ph.u16le();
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
    }

    ByteReader header = file.sub(kHeaderSize);
    const std::uint16_t type = header.u16le();
    const std::uint16_t headerWords = header.u16le();
    if ((type != 1 && type != 2) || headerWords != kHeaderSize / 2) Refuse("the metafile header is not valid");
    header.seek(10);
    const int objects = header.u16le();
    const std::size_t first = file.pos();

    // Every record: at least its own six bytes, inside the file, parameters
    // complete; the end record must be present.
    bool sawEnd = false;
    bool sawExtent = false;
    int creates = 0;
    ByteReader records(file.rest(), EndsInRecordHeader);
    while (!records.atEnd()) {
        const std::size_t pos = first + records.pos();
        const std::uint64_t bytes = std::uint64_t{records.u32le()} * 2;
        const std::uint16_t fn = records.u16le();
        if (bytes < 6)
            Refuse("the record at byte " + std::to_string(pos) + " has a size of " + std::to_string(bytes / 2) +
                   " words (at least 3 needed)");
        if (!records.has(bytes - 6))
            Refuse("the record at byte " + std::to_string(pos) + " runs past the end of the file");
        if (fn == META_EOF) {
            sawEnd = true;
            break;
        }
        const auto params = records.bytes(bytes - 6);
        const Record rec{fn, Params{params.data(), params.size()}};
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

namespace {

std::atomic<const VelmaroMetafilePlayer*> gPlayer{nullptr};
std::mutex gMissingLock;
std::string gMissing = "no metafile player is linked into this program";

std::string MissingPlayer() {
    std::lock_guard lock(gMissingLock);
    return gMissing;
}

int HostCancelled(void*) { return CancelRequested() ? 1 : 0; }
// Called on the thread that plays, so the warning reaches that thread's sink.
void HostWarning(void*, const char* text) { EmitWarning(text ? text : ""); }

}  // namespace

void RegisterMetafilePlayer(const VelmaroMetafilePlayer* player) {
    if (player && player->version == VELMARO_METAFILE_PLAYER_VERSION && player->play) gPlayer.store(player);
}

void SetMetafilePlayerMissing(const std::string& why) {
    std::lock_guard lock(gMissingLock);
    gMissing = why;
}

void TMetafile::Play(TBitmap& target) const {
    target.ReleaseImage();
    target.SetPixelFormat(TPixelFormat::pf24bit);
    if (Empty()) return;
    const VelmaroMetafilePlayer* player = gPlayer.load();
    if (!player) throw Exception("Cannot draw the metafile: " + MissingPlayer() + ".");
    const std::string noMemory = "Not enough memory for a metafile picture of " + std::to_string(width_) + " x " +
                                 std::to_string(height_) + " pixels.";
    TBitmap picture;
    picture.SetPixelFormat(TPixelFormat::pf24bit);
    try {
        picture.SetSize(width_, height_);
    } catch (const EOutOfResources&) {
        throw EOutOfResources(noMemory);
    }
    const VelmaroMetafileView view{data_.data(), data_.size(), firstRecord_, objectSlots_, frameLeft_, frameTop_,
                                   frameWidth_, frameHeight_, width_, height_, pixelsPerInch_};
    const VelmaroMetafileHost host{nullptr, HostCancelled, HostWarning};
    char message[512];
    switch (player->play(&view, &host, picture.Bits(), picture.Stride(), message, sizeof message)) {
    case VELMARO_PLAY_DONE:
        target = std::move(picture);
        return;
    case VELMARO_PLAY_CANCELLED:
        throw ECancelled();
    case VELMARO_PLAY_OUT_OF_MEMORY:
        if (message[0] == '\0') throw std::bad_alloc();
        throw EOutOfResources(message);
    default:
        throw Exception(std::string("Cannot draw the metafile: ") + message + ".");
    }
}

}  // namespace velmaro
