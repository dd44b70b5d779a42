// TGIFImage: the GIF graphic, for reading sources and writing output.
//
// A GIF file:
//   "GIF" "87a"|"89a"                  header, 6 bytes
//   logical screen descriptor          width, height (16-bit LE), packed, background index, aspect
//   [global colour table]              2^(bits) entries of red, green, blue
//   blocks, each introduced by a byte:
//     21 label ...                     an extension: F9 graphic control, FE comment,
//                                      01 plain text, FF application; data sub-blocks
//     2C descriptor [table] data       an image: left, top, width, height, packed;
//                                      LZW minimum code size, data sub-blocks, 00
//     3B                               the trailer
// A sub-block is a length byte (1 to 255) and that many bytes; a zero length
// ends a run of them.
//
// Loading parses every block and keeps each frame in its encoded form; a
// frame is decoded into a bitmap when first asked for, the first one at once.
// Handing the image to a bitmap gives the current frame (after loading the
// first) at its own size: 1 bit for 2-colour tables, else the display's
// format (32 bits, fourth byte 0) made from a 4-bit (tables of 4 to 16
// colours) or 8-bit picture. Damaged LZW data do not fail a load: the frame
// is marked corrupted, a warning goes to the warning channel, and pixels the
// data do not reach stay at colour index 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"

namespace velmaro {

class TStream;

// Error texts of the GIF graphic (raised as EInvalidGraphicOperation; a
// stream that ends where a block must continue raises EReadError "Stream
// read error").
inline constexpr const char* gesGifUnknownVersion = "Unknown GIF version";
inline constexpr const char* gesGifEncodingError = "GIF image encoding error";
inline constexpr const char* gesGifCorruptData = "GIF encoded data is corrupt";
// Frames kept of one file: far beyond any real animation, while a file of
// tiny frames (12 bytes each, nearly a kilobyte each in memory) cannot make
// the frame list grow past about 64 MB.
inline constexpr std::size_t kMaxGifFrames = 65536;
inline constexpr const char* gesGifTooManyFrames =
    "The GIF file holds more than 65536 frames; the frames after them are not read.";
inline constexpr const char* gesGifCodeSize = "GIF code size not in range 2 to 9";
inline constexpr const char* gesGifWrongColors = "Wrong number of colors; must be a power of 2";
inline constexpr const char* gesGifUnknownExtension = "Unrecognized extension block: %.2x";
inline constexpr const char* gesGifNoData = "No GIF Data to write";
inline constexpr const char* gesGifSetSize = "Cannot change the Size of a GIF image";
inline constexpr const char* gesGifDescription = "CompuServe GIF Image";
// Warning for a frame whose data end before the picture is complete, and
// the refusal of a picture no GIF can describe.
inline constexpr const char* gesGifDataEnded = "GIF image data end before the picture is complete; the rest is left at colour 0";
inline constexpr const char* gesGifTooLarge = "The picture is too large for a GIF file (at most 65535 pixels a side)";

// While true, damaged LZW data mark the frame corrupted instead of failing.
extern bool AcceptDamagedGif;

// A colour table: Count entries (0: no table) of red, green, blue; entries
// from Count on are zero.
struct GifColourTable {
    std::uint32_t Count = 0;
    std::array<std::uint8_t, 256 * 3> Entries{};
    TColor Colour(std::uint32_t i) const { return RGBColor(Entries[i * 3], Entries[i * 3 + 1], Entries[i * 3 + 2]); }
};

// Version strings by version number (0 not set, 1, 2).
inline constexpr const char* kGifVersions[3] = {"", "87a", "89a"};

enum TGIFExtensionKind : std::uint8_t { gekGraphicControl = 0, gekPlainText = 1, gekApplication = 2, gekComment = 3 };
// Extension labels by kind.
inline constexpr std::uint8_t kGifExtensionLabels[4] = {0xF9, 0x01, 0xFF, 0xFE};
// Application identifiers of the loop extension.
inline constexpr const char* kGifLoopIdentifiers[2] = {"NETSCAPE2.0", "ANIMEXTS1.0"};

// Bits for a colour count of 2, 4, ..., 256 (1 to 8); any other count raises
// "Wrong number of colors; must be a power of 2".
int GifBitsForCount(std::uint32_t count);

// One extension block kept with a frame.
struct TExtension {
    TGIFExtensionKind Kind = gekGraphicControl;
    std::vector<std::string> Data;     // one string a data sub-block
    std::array<std::uint8_t, 13> Header{};  // block size byte and the fixed bytes after it
    // Graphic control fields (Header: size 4, packed, delay lo, hi, index, terminator).
    std::uint8_t Packed() const { return Header[1]; }
    std::uint16_t Delay() const { return static_cast<std::uint16_t>(Header[2] | (Header[3] << 8)); }
    std::uint8_t TransparentIndex() const { return Header[4]; }
};

// Image-wide data shared between copies of an image.
struct TGIFData {
    std::vector<std::string> Comment;
    std::uint8_t AspectRatio = 0;
    std::uint8_t BitsPerPixel = 0;  // of the global table
    GifColourTable GlobalColourTable;
};

// Frame data shared between copies of a frame.
struct TGIFItem {
    // Minimum code size byte, data sub-blocks and their terminator, as stored.
    std::vector<std::uint8_t> Data;
    bool HasData = false;
    int Width = 0, Height = 0;
    std::uint8_t BitsPerPixel = 0;  // of the frame's table
    GifColourTable ColourTable;     // the local table, or a copy of the global one
};

class TGIFImage;

class TGIFFrame {
public:
    explicit TGIFFrame(TGIFImage* owner);
    TGIFFrame(const TGIFFrame&) = delete;
    TGIFFrame& operator=(const TGIFFrame&) = delete;

    // The decoded picture: decoded on the first call (an empty bitmap for a
    // frame without encoded data), then kept.
    const TBitmap& Bitmap();
    bool HasBitmap() const { return bitmap_ && !bitmap_->Empty(); }
    // True when the frame has neither a picture nor encoded data.
    bool Empty() const { return !HasBitmap() && (!Item || Item->Data.empty()); }
    // Hands the picture to `dest`, with the transparent colour when the frame has one.
    void AssignTo(TBitmap& dest);
    // Becomes a new, not yet encoded frame of the bitmap (shared pixels),
    // with its transparent colour when the bitmap is transparent; an empty
    // bitmap makes the frame empty.
    void Assign(const TBitmap& source);
    // LZW-encodes the picture (reduced to 256 colours unless it has 1, 4 or
    // 8 bits) into the frame's data; the first frame's table becomes the
    // image's global table.
    void Encode();
    // Brings the last graphic control extension in line with the frame's
    // delay, transparent colour and disposal, adding one when needed.
    void UpdateGraphicControl();

    TGIFImage* Owner;
    std::shared_ptr<TGIFItem> Item;
    std::vector<TExtension> Extensions;
    int Left = 0, Top = 0;
    bool Interlaced = false;
    bool Corrupted = false;
    TColor TransparentColor = clNone;
    std::uint16_t Delay = 0;  // milliseconds
    std::uint8_t Disposal = 0;
    bool HasLocalTable = false;

private:
    friend class TGIFImage;
    std::unique_ptr<TBitmap> bitmap_;
};

class TGIFImage {
public:
    TGIFImage();
    ~TGIFImage();
    TGIFImage(const TGIFImage&) = delete;
    TGIFImage& operator=(const TGIFImage&) = delete;

    // Parses the stream from its position to its end. Afterwards the current
    // frame is 0 when there is one, and it is decoded.
    void LoadFromStream(TStream& stream);
    void LoadFromFile(const std::filesystem::path& path);

    // Shares the other image's data and frames.
    void Assign(const TGIFImage& other);
    // A new image of one frame made from the bitmap.
    void Assign(const TBitmap& bitmap);
    // Appends a frame made from the bitmap and makes it current; returns its index.
    int AddFrame(const TBitmap& bitmap);

    // Writes the whole file: frames without encoded data are encoded first.
    // Nothing reaches the stream before the file is complete in memory.
    // "No GIF Data to write" without frames or for a frame without a
    // picture; sizes and positions above 65535 are refused.
    void SaveToStream(TStream& stream);
    // Through a temporary file that replaces the target when complete.
    void SaveToFile(const std::filesystem::path& path);
    // The logical screen: the largest frame size plus position.
    void RecomputeScreen();
    // Hands the current frame (frame 0 when none is current) to a bitmap; an
    // empty image empties the bitmap.
    void AssignTo(TBitmap& dest);

    bool Empty() const;
    // The current frame's size; 0 without one.
    int Width();
    int Height();
    // Always refused: a GIF's size is that of its frames.
    [[noreturn]] void SetWidth(int);
    [[noreturn]] void SetHeight(int);

    std::shared_ptr<TGIFData> Data;
    std::uint8_t Version = 0;
    std::vector<std::unique_ptr<TGIFFrame>> Frames;
    int CurrentFrame = -1;
    std::uint16_t ScreenWidth = 0, ScreenHeight = 0;
    TColor Background = clNone;
    bool Looping = false;
    std::uint16_t RepeatCount = 1;
    bool Transparent = true;

private:
    void Reset();
};

}  // namespace velmaro
