// The device-independent bitmap: the information header, bit-field masks,
// colour table and run-length codes shared by BMP files and by the bitmaps
// inside metafile records. One parser serves both, so a bitmap reads the
// same wherever it is stored; only where the pixel array lies differs (a BMP
// file says it in its file header, a record's bitmap follows its table).
//
// The reading follows the reader shape of the codecs:
//   header      ReadDibHeader: the raw fields into TDibHeader through a
//               ByteReader (the masks after a short header included);
//   properties  + validation  CheckDibHeader and ReadDibMasks: TBmpInfo
//               (sides, top-down, depth, masks), every refusal made here,
//               before any pixel buffer exists: the (compression, depth)
//               table, densities, masks, the picture limit;
//   rows        DecodeDibRle for run-length data, the caller's converter for
//               stored rows (Channel scales a bit-field sample).
//
// Faults are thrown as EDibError, an EInvalidGraphic whose text is the BMP
// reader's documented one; `Why()` says in a few words what was wrong, for
// the metafile's own refusal text.
//
// Information header layout (offsets from its start, little-endian):
//    0 size   4 width   8 height   12 planes   14 bits per pixel
//   16 compression   20 image size   24, 28 pixels per metre   32 colours used
//   36 important colours   40, 44, 48 red, green, blue masks   52 alpha mask
// Sizes read: 12 (OS/2 1.x core header: 16-bit sides, planes and depth,
// 3-byte colour entries), 16 to 64 (OS/2 2.x, later fields may be left out),
// 40 (Windows), 52 and 56 (40 plus the colour and alpha masks), 108 (V4) and
// 124 (V5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/errors.h"

namespace velmaro {

class ByteReader;

// Error texts of the BMP reader and writer (all EInvalidGraphic, except the
// picture limit, whose text comes from CheckPictureSize).
// A header field that is impossible or contradicts another.
inline constexpr const char* kBmpNotValid = "Bitmap image is not valid";
// The file ends before the headers, the colour table or the pixel data.
inline constexpr const char* kBmpTruncated = "Bitmap image is not valid: the file is truncated";
// Run-length data that are malformed (kept for callers; runs past a row end
// are cut, not refused).
inline constexpr const char* kBmpBadRle = "Bitmap image is not valid: bad run-length data";
// A well-formed file of a kind not handled (the detail is appended after ": ").
inline constexpr const char* kBmpUnsupported = "Bitmap image format is not supported";
// Writing a picture whose file would exceed the 4 GB the BMP fields can hold.
inline constexpr const char* kBmpTooLargeToWrite = "Bitmap image is too large for a BMP file";

// Compression field values.
inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kBiRle8 = 1;
inline constexpr std::uint32_t kBiRle4 = 2;
inline constexpr std::uint32_t kBiBitfields = 3;
inline constexpr std::uint32_t kBiJpeg = 4;
inline constexpr std::uint32_t kBiPng = 5;
inline constexpr std::uint32_t kBiAlphaBitfields = 6;

inline constexpr std::uint32_t kCoreHeaderSize = 12;
inline constexpr std::uint32_t kInfoHeaderSize = 40;

enum class TDibFault { Malformed, Truncated, Unsupported, TooLarge };

class EDibError : public EInvalidGraphic {
public:
    EDibError(TDibFault fault, const std::string& text, std::string why)
        : EInvalidGraphic(text), fault_(fault), why_(std::move(why)) {}
    TDibFault Fault() const { return fault_; }
    const std::string& Why() const { return why_; }

private:
    TDibFault fault_;
    std::string why_;
};

// The raw fields of an information header, as stored.
struct TDibHeader {
    std::uint32_t size = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;  // negative: top row first
    std::uint32_t planes = 0;
    std::uint32_t bitCount = 0;
    std::uint32_t compression = kBiRgb;
    std::uint32_t sizeImage = 0;
    bool hasDensity = false;
    std::int32_t xPelsPerMeter = 0;
    std::int32_t yPelsPerMeter = 0;
    std::uint32_t clrUsed = 0;
    std::uint32_t masks[4] = {};  // red, green, blue, alpha
    std::uint32_t maskBytes = 0;  // bytes of masks stored after the header

    bool Core() const { return size == kCoreHeaderSize; }
    bool Os2() const;  // an OS/2 2.x header (not one of the Windows sizes)
};

// What the headers say, checked.
struct TBmpInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;     // rows; positive
    bool topDown = false;        // negative height in the file
    int headerSize = 0;          // size of the information header
    int bitCount = 0;
    std::uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields, 6 bit fields with alpha
    std::uint32_t masks[4] = {};    // red, green, blue, alpha (bit-field files; 5-5-5 for plain 16-bit)
    int paletteEntries = 0;      // entries read from the colour table
    std::uint32_t sizeImage = 0; // the header's image size (0 when absent)
    std::uint32_t clrUsed = 0;   // the header's colour count (0 when absent)

    bool RunLength() const { return compression == kBiRle8 || compression == kBiRle4; }
    bool BitFields() const { return compression == kBiBitfields || compression == kBiAlphaBitfields; }
};

// Reads the information header at the reader's position, and the bit-field
// masks that follow it when the header itself lacks them. A header size not
// listed above is malformed; bytes missing are a truncation.
TDibHeader ReadDibHeader(ByteReader& in);

// Properties and validation of the header: refuses what cannot be read
// (EDibError) and gives the checked facts. `label` names the format in the
// picture-limit text.
TBmpInfo CheckDibHeader(const TDibHeader& header, const std::string& label);

// The bit-field masks of a bit-field bitmap, from the header when it holds
// them, else from the reader (right after the header); checked (red, green
// and blue present, contiguous, not overlapping, inside the pixel). Returns
// the bytes read from `in`.
std::uint32_t ReadDibMasks(ByteReader& in, const TDibHeader& header, TBmpInfo& info);

// `count` colour table entries of `entrySize` bytes (4: blue, green, red,
// unused; 3: blue, green, red).
TPalette ReadDibPalette(ByteReader& in, std::size_t count, int entrySize);

// Bytes of one stored row, padded to 4 bytes (checked).
std::uint64_t DibRowBytes(const TBmpInfo& info);

// The highest palette index the stored rows of an indexed bitmap (1, 2, 4
// or 8 bits, uncompressed) use; `pixels` holds at least height rows of
// DibRowBytes.
unsigned DibMaxIndex(std::span<const std::uint8_t> pixels, const TBmpInfo& info);

// Throws the EDibError of a fault with the BMP text and a short reason.
[[noreturn]] void DibFail(TDibFault fault, const std::string& why);

// One colour channel of a bit-field pixel, scaled to 0..255 (rounded).
class TDibChannel {
public:
    explicit TDibChannel(std::uint32_t mask);
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (max_ == 0) return 0;
        const std::uint32_t v = (pixel & mask_) >> shift_;
        return lut_.empty() ? Scale(v) : lut_[v];
    }

private:
    std::uint8_t Scale(std::uint32_t v) const {
        return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max_ / 2) / max_);
    }
    std::uint32_t mask_;
    int shift_;
    std::uint32_t max_ = 0;
    std::vector<std::uint8_t> lut_;
};

// Run-length data: pairs (count, value) give count pixels; count 0 is an
// escape: 0 end of row, 1 end of picture, 2 move right and up by the next
// two bytes, 3..255 that many literal pixels, padded to an even byte count.
// In RLE4 a value holds two pixels (high nibble first) used in turn.
//
// A run or literal that would pass the end of its row is cut at the row end
// (the rest of it dropped, the next code read as usual); a delta that moves
// past the right edge or below the last row ends the picture, as the
// end-of-picture code does, and so does the end of the last row. Pixels the
// codes skip are left as they are.
struct TRleResult {
    bool complete = false;  // false: the data ended before the picture did
    unsigned maxIndex = 0;  // highest palette index written
};

// Decodes into rows given by `row(storedRow)` (0 = the first row stored, the
// bottom one unless the picture is top-down). `nibbles`: the rows hold two
// pixels a byte (4-bit bitmaps); otherwise one byte a pixel.
TRleResult DecodeDibRle(std::span<const std::uint8_t> data, int width, int height, bool rle4, bool nibbles,
                        const std::function<std::uint8_t*(int)>& row);

}  // namespace velmaro
