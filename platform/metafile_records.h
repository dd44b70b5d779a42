// Internals of TMetafile shared by its reader and its player: record
// numbers, bounded parameter access, the checks of device-independent
// bitmaps inside records. No Qt: the reader is linked by programs that never
// play a metafile.
//
// A metafile record: 32-bit size in 16-bit words (the six header bytes
// included), 16-bit function number, then the parameters. Most parameters are
// 16-bit words stored in the reverse order of the drawing call's arguments
// (a rectangle is bottom, right, top, left).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmaro::wmf {

enum Function : std::uint16_t {
    META_EOF = 0x0000,
    META_SAVEDC = 0x001E,
    META_REALIZEPALETTE = 0x0035,
    META_SETPALENTRIES = 0x0037,
    META_CREATEPALETTE = 0x00F7,
    META_SETBKMODE = 0x0102,
    META_SETMAPMODE = 0x0103,
    META_SETROP2 = 0x0104,
    META_SETRELABS = 0x0105,
    META_SETPOLYFILLMODE = 0x0106,
    META_SETSTRETCHBLTMODE = 0x0107,
    META_SETTEXTCHAREXTRA = 0x0108,
    META_RESTOREDC = 0x0127,
    META_SELECTCLIPREGION = 0x012C,
    META_SELECTOBJECT = 0x012D,
    META_SETTEXTALIGN = 0x012E,
    META_DIBCREATEPATTERNBRUSH = 0x0142,
    META_DELETEOBJECT = 0x01F0,
    META_CREATEPATTERNBRUSH = 0x01F9,
    META_SETBKCOLOR = 0x0201,
    META_SETTEXTCOLOR = 0x0209,
    META_SETWINDOWORG = 0x020B,
    META_SETWINDOWEXT = 0x020C,
    META_SETVIEWPORTORG = 0x020D,
    META_SETVIEWPORTEXT = 0x020E,
    META_OFFSETWINDOWORG = 0x020F,
    META_OFFSETVIEWPORTORG = 0x0211,
    META_LINETO = 0x0213,
    META_MOVETO = 0x0214,
    META_OFFSETCLIPRGN = 0x0220,
    META_SELECTPALETTE = 0x0234,
    META_CREATEPENINDIRECT = 0x02FA,
    META_CREATEFONTINDIRECT = 0x02FB,
    META_CREATEBRUSHINDIRECT = 0x02FC,
    META_POLYGON = 0x0324,
    META_POLYLINE = 0x0325,
    META_SCALEWINDOWEXT = 0x0410,
    META_SCALEVIEWPORTEXT = 0x0412,
    META_EXCLUDECLIPRECT = 0x0415,
    META_INTERSECTCLIPRECT = 0x0416,
    META_ELLIPSE = 0x0418,
    META_RECTANGLE = 0x041B,
    META_SETPIXEL = 0x041F,
    META_TEXTOUT = 0x0521,
    META_POLYPOLYGON = 0x0538,
    META_ROUNDRECT = 0x061C,
    META_PATBLT = 0x061D,
    META_ESCAPE = 0x0626,
    META_CREATEREGION = 0x06FF,
    META_ARC = 0x0817,
    META_PIE = 0x081A,
    META_CHORD = 0x0830,
    META_DIBBITBLT = 0x0940,
    META_EXTTEXTOUT = 0x0A32,
    META_DIBSTRETCHBLT = 0x0B41,
    META_STRETCHDIB = 0x0F43,
};

// Text output options.
inline constexpr std::uint16_t ETO_OPAQUE = 0x0002;
inline constexpr std::uint16_t ETO_CLIPPED = 0x0004;

// Size in bytes of the fixed parameters of the bitmap records, ahead of the
// bitmap (the variants without a bitmap carry one reserved word more).
inline constexpr std::size_t kStretchDibFixed = 22;
inline constexpr std::size_t kDibStretchBltFixed = 20;
inline constexpr std::size_t kDibStretchBltNoBitmap = 22;
inline constexpr std::size_t kDibBitBltFixed = 16;
inline constexpr std::size_t kDibBitBltNoBitmap = 18;
inline constexpr std::size_t kDibPatternBrushFixed = 4;

// The parameters of one record. Reads outside them give 0: the reader has
// checked every record (through a bounded ByteReader) before the player sees
// it, so this is a second fence only.
struct Params {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;

    std::uint8_t u8(std::size_t off) const { return off < n ? p[off] : 0; }
    std::uint16_t u16(std::size_t off) const {
        return off <= n && n - off >= 2 ? static_cast<std::uint16_t>(p[off] | (p[off + 1] << 8)) : 0;
    }
    std::int16_t s16(std::size_t off) const { return static_cast<std::int16_t>(u16(off)); }
    std::uint32_t u32(std::size_t off) const {
        return off <= n && n - off >= 4 ? static_cast<std::uint32_t>(u16(off)) | (static_cast<std::uint32_t>(u16(off + 2)) << 16)
                                        : 0;
    }
    std::int32_t s32(std::size_t off) const { return static_cast<std::int32_t>(u32(off)); }
    Params tail(std::size_t off) const { return off <= n ? Params{p + off, n - off} : Params{p + n, 0}; }
    std::span<const std::uint8_t> bytes() const { return {p, n}; }
};

// One record located by the reader.
struct Record {
    std::uint16_t function = 0;
    Params params;
};

// Calls f(record) for each record of a checked metafile from byte `first` up
// to its end record; f returns false to stop early.
template <class F>
void ForEachRecord(std::span<const std::uint8_t> data, std::size_t first, F&& f) {
    std::size_t pos = first;
    while (pos <= data.size() && data.size() - pos >= 6) {
        const Params head{data.data() + pos, 6};
        const std::uint64_t bytes = std::uint64_t{head.u32(0)} * 2;
        const std::uint16_t fn = head.u16(4);
        if (bytes < 6 || bytes > data.size() - pos || fn == META_EOF) return;
        if (!f(Record{fn, Params{data.data() + pos + 6, static_cast<std::size_t>(bytes - 6)}})) return;
        pos += static_cast<std::size_t>(bytes);
    }
}

// Checks the parameters of one record; returns an empty string when they are
// sound, else what is wrong with them.
std::string CheckRecordParams(const Record& rec);

// The facts of a device-independent bitmap held in a record.
struct DibInfo {
    int width = 0;
    int height = 0;  // always positive
    bool topDown = false;
    int bits = 0;
    std::uint32_t compression = 0;
    bool supported = true;   // false: sound but of a kind not drawn (JPEG, PNG inside)
    std::size_t tableOffset = 0;
    int tableEntries = 0;    // entries stored
    int entrySize = 4;       // 4 (RGB quad), 3 (RGB triple), 2 (palette index)
    std::size_t bitsOffset = 0;
    std::size_t bitsSize = 0;
    std::uint32_t masks[3] = {0, 0, 0};
};

inline constexpr std::uint16_t DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1;

// Parses and checks the bitmap header, colour table and pixel data size.
// Returns an empty string when sound, else the fault.
std::string ParseDib(const Params& dib, std::uint16_t colorUsage, DibInfo& info);

}  // namespace velmaro::wmf
