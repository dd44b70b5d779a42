// The checks of device-independent bitmaps inside metafile records.
//
// A bitmap in a record is a BMP file without its file header: the
// information header, bit-field masks when the header lacks them, the colour
// table (4-byte blue, green, red, unused entries, 3-byte entries after the
// core header, or 16-bit palette indices), then the pixel rows, bottom row
// first unless the height is negative, each padded to 4 bytes (or run-length
// coded for 4 and 8 bits). Header, masks and run-length codes go through the
// BMP reader's own parser (platform/dib.h), so both read a bitmap alike.
#include <algorithm>

#include "platform/byte_reader.h"
#include "platform/dib.h"
#include "platform/metafile_records.h"

namespace velmaro::wmf {

namespace {

// A run-length coded bitmap may expand beyond its stored bytes; real files
// stay far below this, a forged header cannot make a tiny record allocate
// gigabytes.
constexpr std::uint64_t kRleFreePixels = 1u << 22;
constexpr std::uint64_t kRlePixelsPerByte = 256;
// More colour table entries than any palette can hold.
constexpr std::uint64_t kMaxTableEntries = 65536;

[[noreturn]] void HeaderMissing() { DibFail(TDibFault::Truncated, "header missing"); }

}  // namespace

std::string ParseDib(const Params& dib, std::uint16_t colorUsage, DibInfo& info) {
    info = DibInfo{};
    try {
        // The same header parser and checks as a BMP file's.
        ByteReader in({dib.p, dib.n}, HeaderMissing);
        const TDibHeader header = ReadDibHeader(in);
        TBmpInfo bi;
        try {
            bi = CheckDibHeader(header, "WMF");
        } catch (const EDibError& e) {
            if (e.Fault() != TDibFault::Unsupported) throw;
            info.supported = false;  // JPEG or PNG inside, 64 bits: sound, not drawn
            return {};
        }
        // An empty bitmap has nothing to draw from.
        if (bi.width == 0) return "size not valid";
        ReadDibMasks(in, header, bi);
        info.width = bi.width;
        info.height = bi.height;
        info.topDown = bi.topDown;
        info.bits = bi.bitCount;
        info.compression = bi.compression;
        for (int c = 0; c < 3; ++c) info.masks[c] = bi.masks[c];

        info.entrySize = colorUsage == DIB_PAL_COLORS ? 2 : (header.Core() ? 3 : 4);
        std::uint64_t entries = 0;
        if (bi.bitCount <= 8) entries = bi.clrUsed != 0 ? bi.clrUsed : (1u << bi.bitCount);
        else entries = bi.clrUsed;  // an optional table ahead of true-colour pixels
        if (entries > kMaxTableEntries) return "colour table too large";
        info.tableOffset = in.pos();
        info.tableEntries = static_cast<int>(entries);
        const std::uint64_t tableBytes = entries * static_cast<std::uint64_t>(info.entrySize);
        if (!in.has(tableBytes)) return "colour table runs past the record";
        in.skip(tableBytes);
        info.bitsOffset = in.pos();
        info.bitsSize = in.remaining();

        const std::uint64_t pixels = static_cast<std::uint64_t>(bi.width) * static_cast<std::uint64_t>(bi.height);
        if (bi.RunLength()) {
            if (bi.sizeImage > info.bitsSize) return "pixel data runs past the record";
            if (bi.sizeImage != 0) info.bitsSize = bi.sizeImage;
            if (pixels > kRleFreePixels + static_cast<std::uint64_t>(info.bitsSize) * kRlePixelsPerByte)
                return "run-length data too short for its size";
        } else {
            if (bi.sizeImage > info.bitsSize) return "image size larger than the record";
            const std::uint64_t need = CheckedMul(DibRowBytes(bi), static_cast<std::uint64_t>(bi.height), HeaderMissing);
            if (need > info.bitsSize) return "pixel data runs past the record";
        }

        // As the BMP reader does: run-length data must reach the end of the
        // picture, and no pixel may use an index past the colour table.
        if (bi.bitCount <= 8) {
            const std::uint64_t usable = std::min<std::uint64_t>(entries, std::uint64_t{1} << bi.bitCount);
            const auto pixelBytes = in.rest().first(info.bitsSize);
            if (bi.RunLength()) {
                std::vector<std::uint8_t> scratch(static_cast<std::size_t>(bi.width));
                const TRleResult r = DecodeDibRle(pixelBytes, bi.width, bi.height, bi.compression == kBiRle4, false,
                                                  [&](int) { return scratch.data(); });
                if (!r.complete) return "run-length data end early";
                if (r.maxIndex >= usable) return "palette index past the table";
            } else if (usable < (std::uint64_t{1} << bi.bitCount) && DibMaxIndex(pixelBytes, bi) >= usable) {
                return "palette index past the table";
            }
        }
        return {};
    } catch (const EDibError& e) {
        info = DibInfo{};
        return e.Why();
    }
}

}  // namespace velmaro::wmf
