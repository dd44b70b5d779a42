// TBitmap: the device-independent bitmap every reader produces and every
// writer takes.
//
// Layout: rows of `Stride()` bytes (padded to a multiple of 4), row 0 the top
// row, all rows one stride apart in one block. Pixel formats 1, 4 and 8 bits
// (indexed through a palette of up to 2^bits entries; bits packed from the
// most significant end of each byte), 15 bits (5-5-5, blue in the low bits),
// 16 bits (5-6-5), 24 bits (blue, green, red) and 32 bits (blue, green, red,
// fourth byte).
//
// Copies share their pixels until one side writes (copy on write): ScanLine()
// detaches, ScanLineRead() does not. A TBitmap is not shared between threads
// while one of them writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace velmaro {

class TStream;

// A colour: red in the low byte, then green, then blue.
using TColor = std::uint32_t;
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;

inline constexpr TColor RGBColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}
inline constexpr std::uint8_t GetRValue(TColor c) { return static_cast<std::uint8_t>(c); }
inline constexpr std::uint8_t GetGValue(TColor c) { return static_cast<std::uint8_t>(c >> 8); }
inline constexpr std::uint8_t GetBValue(TColor c) { return static_cast<std::uint8_t>(c >> 16); }

enum class TPixelFormat { pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

// Bits per pixel of a format (15 for pf15bit, whose pixels take 16 bits).
int FormatBits(TPixelFormat pf);
// Bits a pixel occupies in a row (16 for pf15bit).
int StorageBits(TPixelFormat pf);
// pf1bit for 1, pf4bit for 4, ... pf32bit for 32; throws for other values.
TPixelFormat FormatFromBits(int bits);
inline bool IsIndexed(TPixelFormat pf) { return pf == TPixelFormat::pf1bit || pf == TPixelFormat::pf4bit || pf == TPixelFormat::pf8bit; }

struct TPaletteEntry {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const TPaletteEntry&, const TPaletteEntry&) = default;
};
using TPalette = std::vector<TPaletteEntry>;

// The palette a conversion down to `bits` (1, 4, 8) uses when the bitmap has
// none: black and white for 1 bit; the 16 colours of the standard VGA
// palette for 4 bits; for 8 bits the 6 x 6 x 6 colour cube (levels 0, 51,
// 102, 153, 204, 255; index = 36 r + 6 g + b) followed by 40 greys
// (round(i * 255 / 39)).
TPalette DefaultPalette(int bits);

struct TRect {
    int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

class TBitmap {
public:
    TBitmap();
    virtual ~TBitmap();
    TBitmap(const TBitmap& other);
    TBitmap& operator=(const TBitmap& other);
    TBitmap(TBitmap&& other) noexcept;  // leaves `other` empty
    TBitmap& operator=(TBitmap&& other) noexcept;

    // Takes width, height, pixel format, palette, pixels (shared until
    // written) and transparency settings of `other`.
    virtual void Assign(const TBitmap& other);

    bool Empty() const { return width_ == 0 || height_ == 0; }
    // Releases the image: 0 x 0, pixels and palette gone, format kept.
    void ReleaseImage();

    int Width() const { return width_; }
    int Height() const { return height_; }
    // Resizing keeps the pixels of the overlapping top-left area; new pixels
    // are 0 (black, or palette index 0). Throws EOutOfResources when the
    // bitmap cannot be allocated, EInvalidGraphic for negative sides.
    void SetWidth(int w) { SetSize(w, height_); }
    void SetHeight(int h) { SetSize(width_, h); }
    void SetSize(int w, int h);

    TPixelFormat PixelFormat() const { return format_; }
    // Converts the pixels to the new format:
    // - indexed pixels expand through the palette (indices without an entry
    //   are black); 15 and 16-bit pixels unpack 5-5-5 / 5-6-5 with bit
    //   replication (v << 3 | v >> 2, v << 2 | v >> 4); 32 to 24 drops the
    //   fourth byte; a conversion to 32 bits sets the fourth byte to 0;
    //   15 and 16 bits keep the top bits of each channel;
    // - a conversion to an indexed format maps each pixel to the nearest
    //   entry (NearestIndex) of the bitmap's palette when it has one of at
    //   most 2^bits entries, else of DefaultPalette(bits), which then becomes
    //   the palette; between indexed formats with the same palette the
    //   indices are kept (one the new depth cannot hold takes the nearest).
    void SetPixelFormat(TPixelFormat pf);
    int BitsPerPixel() const { return FormatBits(format_); }

    const TPalette& Palette() const { return palette_; }
    // Sets the palette (at most 2^bits entries are kept for indexed formats);
    // pixel indices are left as they are.
    void SetPalette(const TPalette& palette);

    // A 1-bit bitmap whose two palette colours are black and white.
    bool Monochrome() const;
    // true converts to 1 bit with the palette black, white; false converts a
    // monochrome bitmap to 24 bits.
    void SetMonochrome(bool mono);

    std::size_t Stride() const { return stride_; }
    static std::size_t StrideFor(int width, TPixelFormat pf);
    // Row y (0 = top). ScanLine detaches shared pixels; ScanLineRead does not.
    std::uint8_t* ScanLine(int y);
    const std::uint8_t* ScanLineRead(int y) const;
    const std::uint8_t* ScanLine(int y) const { return ScanLineRead(y); }
    // The whole pixel block (Stride() * Height() bytes).
    std::uint8_t* Bits();
    const std::uint8_t* BitsRead() const;
    // True while the pixels are shared with another bitmap.
    bool SharesPixelsWith(const TBitmap& other) const;

    // The colour of one pixel, and setting it (indexed formats take the
    // nearest palette entry). Out-of-range coordinates read clNone / do nothing.
    TColor Pixel(int x, int y) const;
    void SetPixel(int x, int y, TColor c);

    // A copy at a requested depth (1, 4, 8 or 24 bits) with its palette, by
    // the rules of SetPixelFormat. Throws EInvalidGraphic for other depths.
    TBitmap CopyAtDepth(int bits) const;

    // Switches to the display's own format: 32 bits per pixel.
    void SetDeviceFormat() { SetPixelFormat(TPixelFormat::pf32bit); }
    static int DisplayBitsPerPixel() { return 32; }
    static TColor NearestDisplayColor(TColor c) { return c; }

    // Transparency flag and colour. The colour is the one a reader set, else
    // the bottom-left pixel's, or white for a monochrome bitmap.
    bool Transparent() const { return transparent_; }
    void SetTransparent(bool t) { transparent_ = t; }
    TColor TransparentColor() const;
    void SetTransparentColor(TColor c) { transparentColor_ = c; }
    // True when a colour was set (not the automatic bottom-left one).
    bool TransparentColorFixed() const { return transparentColor_ != clNone; }

    // Draws `src` with its top-left corner at (x, y), unscaled, clipped on all
    // four sides. With src's transparency flag set, pixels of exactly its
    // transparent colour (red, green and blue compared) are skipped. The
    // target keeps its format; on a 32-bit target the fourth byte of a
    // replaced pixel is left as it was.
    void Draw(int x, int y, const TBitmap& src);
    // Fills the rectangle (clipped) with a colour (the nearest palette entry
    // on an indexed bitmap; the fourth byte of 32-bit pixels is kept).
    void FillRect(const TRect& r, TColor c);

    // Windows BMP form (platform/bmp.h says what is read and written).
    virtual void LoadFromStream(TStream& stream);
    virtual void SaveToStream(TStream& stream) const;
    virtual void LoadFromFile(const std::filesystem::path& path);
    // Written through a temporary file that replaces the target when complete.
    virtual void SaveToFile(const std::filesystem::path& path) const;

    // Index of the palette entry nearest to c (squared RGB distance, first
    // of equals).
    static int NearestIndex(const TPalette& pal, TColor c);

private:
    struct PixelBlock;
    void Detach();
    void ConvertFormat(TPixelFormat pf);

    int width_ = 0;
    int height_ = 0;
    TPixelFormat format_ = TPixelFormat::pf24bit;
    std::size_t stride_ = 0;
    std::shared_ptr<std::vector<std::uint8_t>> pixels_;
    TPalette palette_;
    bool transparent_ = false;
    TColor transparentColor_ = clNone;
};

}  // namespace velmaro
