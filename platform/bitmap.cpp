/*
 * Holds a picture in memory in one of seven pixel formats, and converts, draws, fills, loads and
 * saves it. Copies share one pixel block until ScanLine or Bits is asked for a writable pointer,
 * when Detach gives the caller a block of its own. Rows are padded to four bytes and direct
 * colours are stored blue, green, red. Most conversions and all drawing turn a source row into
 * 24-bit triplets with RowExpander, then store it with PackDirect or, through NearestCache, as
 * palette indices. New blocks come from AllocatePixels, which applies the memory limit.
 */
#include "platform/bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/bmp.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/stream.h"

namespace velmaro {

int FormatBits(TPixelFormat pf) {
    switch (pf) {
        case TPixelFormat::pf1bit: return 1;
        case TPixelFormat::pf4bit: return 4;
        case TPixelFormat::pf8bit: return 8;
        case TPixelFormat::pf15bit: return 15;
        case TPixelFormat::pf16bit: return 16;
        case TPixelFormat::pf24bit: return 24;
        case TPixelFormat::pf32bit: return 32;
    }
    // Reached just for a value outside the enumeration.
    return 24;
}

// Strides need this one, since a 15-bit pixel fills two bytes. Palette sizes are taken from
// FormatBits, where the two agree for the indexed formats.
int StorageBits(TPixelFormat pf) { return pf == TPixelFormat::pf15bit ? 16 : FormatBits(pf); }

TPixelFormat FormatFromBits(int bits) {
    switch (bits) {
        case 1: return TPixelFormat::pf1bit;
        case 4: return TPixelFormat::pf4bit;
        case 8: return TPixelFormat::pf8bit;
        case 15: return TPixelFormat::pf15bit;
        case 16: return TPixelFormat::pf16bit;
        case 24: return TPixelFormat::pf24bit;
        case 32: return TPixelFormat::pf32bit;
        default: throw EInvalidGraphic("Unsupported pixel depth of " + std::to_string(bits) + " bits");
    }
}

namespace {
// The 8-bit default palette: a colour cube of kCubeLevels levels a channel
// (0, 51, ..., 255; index = 36 r + 6 g + b), then kGreyRamp greys from black
// to white.
constexpr int kCubeLevels = 6;
// 255 / 5 = 51 exactly, so the top level of the cube reaches 255. The cube's 216 colours and the
// 40 greys fill all 256 entries.
constexpr int kCubeStep = 255 / (kCubeLevels - 1);
constexpr int kGreyRamp = 40;
}  // namespace

// Any depth other than 1 or 4 gets the 256-entry palette.
TPalette DefaultPalette(int bits) {
    TPalette pal;
    if (bits == 1) {
        pal = {{0, 0, 0}, {255, 255, 255}};
    } else if (bits == 4) {
        static const std::uint8_t vga[16][3] = {
            {0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
            {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
            {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
        for (const auto& c : vga) pal.push_back({c[0], c[1], c[2]});
    } else {
        // Blue varies fastest and red slowest, which gives the index order stated above: r = 5, g
        // = 0, b = 0 lands at entry 180 as 255, 0, 0.
        for (int r = 0; r < kCubeLevels; ++r)
            for (int g = 0; g < kCubeLevels; ++g)
                for (int b = 0; b < kCubeLevels; ++b)
                    pal.push_back({static_cast<std::uint8_t>(r * kCubeStep), static_cast<std::uint8_t>(g * kCubeStep),
                                   static_cast<std::uint8_t>(b * kCubeStep)});
        // round(i * 255 / 39)
        for (int i = 0; i < kGreyRamp; ++i) {
            // Adding half the divisor, 19, rounds the whole-number division: i = 1 gives 274 / 39
            // = 7 and i = 39 gives 9964 / 39 = 255.
            const auto v = static_cast<std::uint8_t>((i * 255 + (kGreyRamp - 1) / 2) / (kGreyRamp - 1));
            pal.push_back({v, v, v});
        }
    }
    return pal;
}

namespace {

inline TColor EntryColor(const TPalette& pal, unsigned index) {
    // A palette may be shorter than the format allows, so an index without an entry reads as black
    // instead of past the end.
    if (index >= pal.size()) return clBlack;
    const auto& e = pal[index];
    return RGBColor(e.r, e.g, e.b);
}

// The top bits are repeated below so that the full range is reached: 31 becomes 248 + 7 = 255, and
// 16 becomes 128 + 4 = 132. Shifting right by three gives the five bits back, so reading and
// rewriting a colour loses nothing.
inline unsigned Expand5(unsigned v) { return (v << 3) | (v >> 2); }
inline unsigned Expand6(unsigned v) { return (v << 2) | (v >> 4); }

// Does no range check: the caller must pass an x inside the row.
TColor ReadPixel(const std::uint8_t* row, int x, TPixelFormat pf, const TPalette& pal) {
    switch (pf) {
        // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted down by 5.
        case TPixelFormat::pf1bit: return EntryColor(pal, (row[x >> 3] >> (7 - (x & 7))) & 1);
        // The even pixel of a pair is in the high half of the byte.
        case TPixelFormat::pf4bit: return EntryColor(pal, (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15);
        case TPixelFormat::pf8bit: return EntryColor(pal, row[x]);
        case TPixelFormat::pf15bit: {
            // The low byte comes first. The top bit is not part of any channel and is ignored.
            const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
            return RGBColor(static_cast<std::uint8_t>(Expand5((v >> 10) & 31)),
                            static_cast<std::uint8_t>(Expand5((v >> 5) & 31)),
                            static_cast<std::uint8_t>(Expand5(v & 31)));
        }
        case TPixelFormat::pf16bit: {
            // Green has six bits here, so red starts at bit 11: the bytes 0x00, 0xF8 make 0xF800,
            // which is red 31, expanded to 255.
            const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
            return RGBColor(static_cast<std::uint8_t>(Expand5((v >> 11) & 31)),
                            static_cast<std::uint8_t>(Expand6((v >> 5) & 63)),
                            static_cast<std::uint8_t>(Expand5(v & 31)));
        }
        case TPixelFormat::pf24bit: return RGBColor(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        // The fourth byte plays no part in the colour.
        case TPixelFormat::pf32bit: return RGBColor(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
    }
    return clBlack;
}

// Writes an index (indexed formats) or a colour (direct formats).
void WriteIndex(std::uint8_t* row, int x, TPixelFormat pf, unsigned index) {
    // Pixels sharing a byte keep their values, as just the bits of pixel x change. Index bits that
    // do not fit the format are cut off, so the caller must bring the index into range first.
    switch (pf) {
        case TPixelFormat::pf1bit: {
            // For x = 10 the mask is 0x80 >> 2 = 0x20.
            const auto mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
            row[x >> 3] = static_cast<std::uint8_t>(index & 1 ? (row[x >> 3] | mask) : (row[x >> 3] & ~mask));
            break;
        }
        case TPixelFormat::pf4bit:
            if (x & 1)
                row[x >> 1] = static_cast<std::uint8_t>((row[x >> 1] & 0xF0) | (index & 15));
            else
                row[x >> 1] = static_cast<std::uint8_t>((row[x >> 1] & 0x0F) | ((index & 15) << 4));
            break;
        default: row[x] = static_cast<std::uint8_t>(index); break;
    }
}

// Low bits are cut off, not rounded, when a channel has fewer than eight. An indexed format writes
// nothing, because it needs an index from the palette.
void WriteColor(std::uint8_t* row, int x, TPixelFormat pf, TColor c) {
    const unsigned r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    switch (pf) {
        case TPixelFormat::pf15bit: {
            // Red 255, green 128, blue 0 gives 0x7C00 + 0x0200 = 0x7E00, stored as 0x00, 0x7E.
            const unsigned v = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
            row[2 * x] = static_cast<std::uint8_t>(v);
            row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            break;
        }
        case TPixelFormat::pf16bit: {
            const unsigned v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
            row[2 * x] = static_cast<std::uint8_t>(v);
            row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            break;
        }
        case TPixelFormat::pf24bit:
            row[3 * x] = static_cast<std::uint8_t>(b);
            row[3 * x + 1] = static_cast<std::uint8_t>(g);
            row[3 * x + 2] = static_cast<std::uint8_t>(r);
            break;
        // The fourth byte keeps whatever it held.
        case TPixelFormat::pf32bit:
            row[4 * x] = static_cast<std::uint8_t>(b);
            row[4 * x + 1] = static_cast<std::uint8_t>(g);
            row[4 * x + 2] = static_cast<std::uint8_t>(r);
            break;
        default: break;
    }
}

// Nearest-entry lookups for conversions down to a palette. A direct-mapped
// table remembers recent answers; a miss searches the palette, so the result
// is always exactly NearestIndex() of the colour.
class NearestCache {
public:
    explicit NearestCache(const TPalette& pal, std::size_t pixels = 65536) : pal_(pal) {
        // Small jobs get 1024 slots and others 65536. At eight bytes a slot that is 8 KB against
        // 512 KB to clear before the first lookup.
        bits_ = pixels < 4096 ? 10 : 16;
        slots_.assign(std::size_t{1} << bits_, 0);
    }
    unsigned Index(TColor c) {
        // The multiplication spreads similar colours over the table and the top bits pick the
        // slot. Colours that meet in one slot replace each other, which costs a new search but
        // never a wrong answer, since the whole colour is compared.
        std::uint64_t& slot = slots_[(c * 2654435761u) >> (32 - bits_)];
        if ((slot >> 63) != 0 && static_cast<TColor>(slot >> 8) == c) return static_cast<unsigned>(slot & 0xFF);
        const auto idx = static_cast<unsigned>(TBitmap::NearestIndex(pal_, c));
        // Bit 63 marks a used slot, the colour starts at bit 8 and the index is in the low byte.
        // Without the mark an untouched slot would pass for colour value 0 with index 0.
        slot = (std::uint64_t{1} << 63) | (static_cast<std::uint64_t>(c) << 8) | (idx & 0xFF);
        return idx;
    }
    unsigned Index(const std::uint8_t* bgr) { return Index(RGBColor(bgr[2], bgr[1], bgr[0])); }

private:
    // Held by reference: the palette must outlive the cache and stay unchanged, or remembered
    // answers go stale.
    const TPalette& pal_;
    unsigned bits_ = 16;
    std::vector<std::uint64_t> slots_;
};

// Turns a run of pixels of one format into blue, green, red triplets. Indexed
// formats go through a 256-entry table built once per conversion (indices
// without a palette entry are black).
class RowExpander {
public:
    RowExpander(TPixelFormat pf, const TPalette& pal) : pf_(pf) {
        if (!IsIndexed(pf)) return;
        for (std::size_t i = 0; i < 256; ++i) {
            // Entries past the palette's end keep the zeros the table starts with, which is black.
            if (i >= pal.size()) break;
            lut_[3 * i] = pal[i].b;
            lut_[3 * i + 1] = pal[i].g;
            lut_[3 * i + 2] = pal[i].r;
        }
    }
    // Pixels x0 .. x0 + n - 1 of `row` into dst[0 .. 3n).
    void Run(const std::uint8_t* row, int x0, int n, std::uint8_t* dst) const {
        // The start x0 may fall inside a byte for the 1-bit and 4-bit formats, so those work out
        // the byte and shift for each pixel. The others move the row pointer once.
        switch (pf_) {
            case TPixelFormat::pf1bit:
                for (int i = 0; i < n; ++i, dst += 3) {
                    const int x = x0 + i;
                    Put(dst, (row[x >> 3] >> (7 - (x & 7))) & 1);
                }
                break;
            case TPixelFormat::pf4bit:
                for (int i = 0; i < n; ++i, dst += 3) {
                    const int x = x0 + i;
                    Put(dst, (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15);
                }
                break;
            case TPixelFormat::pf8bit:
                row += x0;
                for (int i = 0; i < n; ++i, dst += 3) Put(dst, row[i]);
                break;
            case TPixelFormat::pf15bit:
                row += 2 * static_cast<std::size_t>(x0);
                for (int i = 0; i < n; ++i, dst += 3) {
                    const unsigned v = row[2 * i] | (row[2 * i + 1] << 8);
                    dst[0] = static_cast<std::uint8_t>(Expand5(v & 31));
                    dst[1] = static_cast<std::uint8_t>(Expand5((v >> 5) & 31));
                    dst[2] = static_cast<std::uint8_t>(Expand5((v >> 10) & 31));
                }
                break;
            case TPixelFormat::pf16bit:
                row += 2 * static_cast<std::size_t>(x0);
                for (int i = 0; i < n; ++i, dst += 3) {
                    const unsigned v = row[2 * i] | (row[2 * i + 1] << 8);
                    dst[0] = static_cast<std::uint8_t>(Expand5(v & 31));
                    dst[1] = static_cast<std::uint8_t>(Expand6((v >> 5) & 63));
                    dst[2] = static_cast<std::uint8_t>(Expand5((v >> 11) & 31));
                }
                break;
            case TPixelFormat::pf24bit:
                // 24-bit rows already have the triplet layout, so the run is copied as it is.
                std::memcpy(dst, row + 3 * static_cast<std::size_t>(x0), 3 * static_cast<std::size_t>(n));
                break;
            case TPixelFormat::pf32bit:
                row += 4 * static_cast<std::size_t>(x0);
                for (int i = 0; i < n; ++i, dst += 3, row += 4) {
                    dst[0] = row[0];
                    dst[1] = row[1];
                    dst[2] = row[2];
                }
                break;
        }
    }

private:
    void Put(std::uint8_t* dst, unsigned idx) const {
        dst[0] = lut_[3 * idx];
        dst[1] = lut_[3 * idx + 1];
        dst[2] = lut_[3 * idx + 2];
    }
    TPixelFormat pf_;
    std::uint8_t lut_[256 * 3] = {};
};

// Writes n blue, green, red triplets as pixels x0 .. x0 + n - 1 of a row of a
// direct format. 32-bit pixels get only their first three bytes written.
void PackDirect(const std::uint8_t* bgr, int x0, int n, TPixelFormat pf, std::uint8_t* row) {
    switch (pf) {
        case TPixelFormat::pf15bit:
            row += 2 * static_cast<std::size_t>(x0);
            for (int i = 0; i < n; ++i, bgr += 3) {
                // Triplets are blue first, so bgr[2] is red and goes into the high bits.
                const unsigned v = ((bgr[2] >> 3u) << 10) | ((bgr[1] >> 3u) << 5) | (bgr[0] >> 3u);
                row[2 * i] = static_cast<std::uint8_t>(v);
                row[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            break;
        case TPixelFormat::pf16bit:
            row += 2 * static_cast<std::size_t>(x0);
            for (int i = 0; i < n; ++i, bgr += 3) {
                const unsigned v = ((bgr[2] >> 3u) << 11) | ((bgr[1] >> 2u) << 5) | (bgr[0] >> 3u);
                row[2 * i] = static_cast<std::uint8_t>(v);
                row[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            break;
        case TPixelFormat::pf24bit:
            std::memcpy(row + 3 * static_cast<std::size_t>(x0), bgr, 3 * static_cast<std::size_t>(n));
            break;
        case TPixelFormat::pf32bit:
            row += 4 * static_cast<std::size_t>(x0);
            // In a fresh block the untouched fourth byte is 0; when drawing onto an existing
            // picture it keeps its old value.
            for (int i = 0; i < n; ++i, bgr += 3, row += 4) {
                row[0] = bgr[0];
                row[1] = bgr[1];
                row[2] = bgr[2];
            }
            break;
        default: break;
    }
}

// Writes n triplets as palette indices (nearest entry) into an indexed row.
void PackIndexed(const std::uint8_t* bgr, int x0, int n, TPixelFormat pf, std::uint8_t* row, NearestCache& nearest) {
    // Whole-byte indices are stored directly, without the read and merge that WriteIndex does for
    // shared bytes.
    if (pf == TPixelFormat::pf8bit) {
        for (int i = 0; i < n; ++i, bgr += 3) row[x0 + i] = static_cast<std::uint8_t>(nearest.Index(bgr));
        return;
    }
    for (int i = 0; i < n; ++i, bgr += 3) WriteIndex(row, x0 + i, pf, nearest.Index(bgr));
}

// The palette a conversion to the indexed format `pf` maps to: the bitmap's
// own when it has one that fits, else the default palette of that depth.
TPalette TargetPalette(const TPalette& own, TPixelFormat pf) {
    // The limit is 2, 16 or 256 entries. A 200-entry palette survives a change to 8 bits, but for
    // 4 bits it is replaced by the default 16 colours.
    const std::size_t cap = std::size_t{1} << FormatBits(pf);
    if (!own.empty() && own.size() <= cap) return own;
    return DefaultPalette(FormatBits(pf));
}

std::shared_ptr<std::vector<std::uint8_t>> AllocatePixels(std::size_t bytes) {
    // A picture larger than the memory a decode may take (a header the
    // batch's estimate could not read) is refused before it is made.
    const std::uint64_t cap = DecoderMemoryCap();
    // A limit of 0 means none is set.
    if (cap > 0 && bytes > cap)
        throw EOutOfResources("a picture of " + std::to_string(bytes >> 20) + " MB is more than the memory limit of " +
                              std::to_string(cap >> 20) + " MB");
    try {
        // The zero fill gives unwritten pixels index 0 or black, and gives the row padding a
        // definite value.
        return std::make_shared<std::vector<std::uint8_t>>(bytes, 0);
    } catch (const std::bad_alloc&) {
        // A failed allocation and a size beyond what a vector can hold are reported as the same
        // error.
        RaiseOutOfResources();
    } catch (const std::length_error&) {
        RaiseOutOfResources();
    }
}

}  // namespace

int TBitmap::NearestIndex(const TPalette& pal, TColor c) {
    int best = 0;
    // Minus one means no entry has been looked at yet; a real distance is at least 0.
    long bestDist = -1;
    const int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    for (std::size_t i = 0; i < pal.size(); ++i) {
        const long dr = pal[i].r - r, dg = pal[i].g - g, db = pal[i].b - b;
        // The distance is the sum of squared channel differences, at most 3 * 255 * 255 = 195075.
        // With black and white, grey 100 is 30000 from black and 72075 from white, so it turns
        // black. On a tie the lower index stays, and an empty palette gives 0.
        const long d = dr * dr + dg * dg + db * db;
        if (bestDist < 0 || d < bestDist) {
            bestDist = d;
            best = static_cast<int>(i);
            if (d == 0) break;
        }
    }
    return best;
}

TBitmap::TBitmap() = default;
TBitmap::~TBitmap() = default;
// The qualified name runs this class's own Assign, even if a derived class has one too.
TBitmap::TBitmap(const TBitmap& other) { TBitmap::Assign(other); }
TBitmap& TBitmap::operator=(const TBitmap& other) {
    if (this != &other) TBitmap::Assign(other);
    return *this;
}
// A moved-from bitmap is left empty (0 x 0, no pixels), never with a size
// but no pixels behind it.
TBitmap::TBitmap(TBitmap&& other) noexcept { *this = std::move(other); }
TBitmap& TBitmap::operator=(TBitmap&& other) noexcept {
    // Without this test a move onto itself would clear its own size and pixels.
    if (this == &other) return *this;
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    format_ = other.format_;
    stride_ = std::exchange(other.stride_, 0);
    pixels_ = std::move(other.pixels_);
    other.pixels_.reset();
    palette_ = std::move(other.palette_);
    other.palette_.clear();
    transparent_ = other.transparent_;
    transparentColor_ = other.transparentColor_;
    return *this;
}

void TBitmap::Assign(const TBitmap& other) {
    if (this == &other) return;
    width_ = other.width_;
    height_ = other.height_;
    format_ = other.format_;
    stride_ = other.stride_;
    // Just the pointer to the block is copied, so copying a large picture is cheap. Writers must
    // therefore go through Detach, or they would change the other bitmap as well.
    pixels_ = other.pixels_;
    palette_ = other.palette_;
    transparent_ = other.transparent_;
    transparentColor_ = other.transparentColor_;
}

void TBitmap::ReleaseImage() {
    // The pixel format and the transparency settings stay. A bitmap sharing the block keeps its
    // pixels.
    width_ = height_ = 0;
    stride_ = 0;
    pixels_.reset();
    palette_.clear();
}

std::size_t TBitmap::StrideFor(int width, TPixelFormat pf) {
    const auto bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(StorageBits(pf));
    // Rounds up to whole groups of 32 bits: 10 pixels take 4 bytes at 1 bit, and 240 bits become 8
    // groups, 32 bytes, at 24 bits.
    return (bits + 31) / 32 * 4;
}

void TBitmap::SetSize(int w, int h) {
    if (w < 0 || h < 0) throw EInvalidGraphic("Invalid bitmap size");
    // A size that is already right leaves the pixels alone, but a bitmap with a size and no block
    // goes on to get one.
    if (w == width_ && h == height_ && (pixels_ || w == 0 || h == 0)) return;
    const std::size_t newStride = StrideFor(w, format_);
    // Checks by division that stride times height fits size_t; a wrapped product would give a
    // block too small for its rows.
    if (h != 0 && newStride > SIZE_MAX / static_cast<std::size_t>(h)) RaiseOutOfResources();
    // The members change only after this has succeeded, so a refused size leaves the bitmap as it
    // was.
    auto block = AllocatePixels(newStride * static_cast<std::size_t>(h));
    if (pixels_ && width_ > 0 && height_ > 0 && w > 0 && h > 0) {
        const int rows = std::min(h, height_);
        // The common rows are copied from the top left, as many bytes as the narrower width takes
        // with its padding. Rows added below stay zero.
        const std::size_t bytes = std::min(newStride, StrideFor(std::min(w, width_), format_));
        for (int y = 0; y < rows; ++y)
            std::memcpy(block->data() + static_cast<std::size_t>(y) * newStride,
                        pixels_->data() + static_cast<std::size_t>(y) * stride_, bytes);
    }
    pixels_ = std::move(block);
    width_ = w;
    height_ = h;
    stride_ = newStride;
}

void TBitmap::Detach() {
    // A block held by one bitmap alone is written in place.
    if (pixels_ && pixels_.use_count() > 1) {
        auto copy = AllocatePixels(pixels_->size());
        std::memcpy(copy->data(), pixels_->data(), pixels_->size());
        pixels_ = std::move(copy);
    }
}

std::uint8_t* TBitmap::ScanLine(int y) {
    if (y < 0 || y >= height_ || !pixels_) throw EInvalidGraphic("Scan line index out of range");
    // Detaching comes before the address is taken, as it may move the pixels. Fetch the pointer
    // again after this bitmap is copied: an older one still points into the block that is then
    // shared.
    Detach();
    return pixels_->data() + static_cast<std::size_t>(y) * stride_;
}

const std::uint8_t* TBitmap::ScanLineRead(int y) const {
    if (y < 0 || y >= height_ || !pixels_) throw EInvalidGraphic("Scan line index out of range");
    // Does not detach, so reading a shared bitmap never copies its pixels.
    return pixels_->data() + static_cast<std::size_t>(y) * stride_;
}

std::uint8_t* TBitmap::Bits() {
    // A bitmap without pixels gives null here, where ScanLine throws.
    if (!pixels_) return nullptr;
    Detach();
    return pixels_->data();
}

const std::uint8_t* TBitmap::BitsRead() const { return pixels_ ? pixels_->data() : nullptr; }

// Two bitmaps without pixels do not count as sharing.
bool TBitmap::SharesPixelsWith(const TBitmap& other) const { return pixels_ && pixels_ == other.pixels_; }

void TBitmap::SetPalette(const TPalette& palette) {
    palette_ = palette;
    // Entries beyond the format's capacity are dropped. The stored indices are not changed, so
    // existing pixels take on the new colours. A direct format keeps the list whole, and a later
    // conversion to an indexed format may use it.
    if (IsIndexed(format_)) {
        const std::size_t cap = std::size_t{1} << FormatBits(format_);
        if (palette_.size() > cap) palette_.resize(cap);
    }
}

bool TBitmap::Monochrome() const {
    if (format_ != TPixelFormat::pf1bit || palette_.size() != 2) return false;
    const TPaletteEntry black{0, 0, 0}, white{255, 255, 255};
    // Either order counts, but two other colours do not: a 1-bit red and white picture is not
    // monochrome.
    return (palette_[0] == black && palette_[1] == white) || (palette_[0] == white && palette_[1] == black);
}

void TBitmap::SetMonochrome(bool mono) {
    if (mono) {
        if (Monochrome()) return;
        // Indexed pixels go through 24 bits first: their colours come from
        // the old palette, which is replaced just below.
        if (IsIndexed(format_)) ConvertFormat(TPixelFormat::pf24bit);
        // Set before the conversion so that TargetPalette finds a two-entry palette that fits and
        // keeps it. Index 0 is then black, and a grey of 127 turns black while 128 turns white.
        palette_ = DefaultPalette(1);
        ConvertFormat(TPixelFormat::pf1bit);
    } else if (Monochrome()) {
        SetPixelFormat(TPixelFormat::pf24bit);
    }
}

TColor TBitmap::Pixel(int x, int y) const {
    // Outside the picture the answer is clNone, while SetPixel does nothing there.
    if (x < 0 || y < 0 || x >= width_ || y >= height_ || !pixels_) return clNone;
    return ReadPixel(ScanLineRead(y), x, format_, palette_);
}

void TBitmap::SetPixel(int x, int y, TColor c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_ || !pixels_) return;
    std::uint8_t* row = ScanLine(y);
    // Searches the palette on each call; Draw and ConvertFormat use a cache for whole pictures.
    if (IsIndexed(format_))
        WriteIndex(row, x, format_, static_cast<unsigned>(NearestIndex(palette_, c)));
    else
        WriteColor(row, x, format_, c);
}

void TBitmap::SetPixelFormat(TPixelFormat pf) {
    if (pf == format_) return;
    ConvertFormat(pf);
}

void TBitmap::ConvertFormat(TPixelFormat pf) {
    const TPixelFormat from = format_;
    TPalette newPal;
    // For a direct format the new palette stays empty, so the old one is dropped with the
    // conversion.
    if (IsIndexed(pf)) newPal = TargetPalette(palette_, pf);
    if (Empty() || !pixels_) {
        format_ = pf;
        stride_ = StrideFor(width_, pf);
        palette_ = std::move(newPal);
        if (width_ > 0 && height_ > 0) pixels_ = AllocatePixels(stride_ * static_cast<std::size_t>(height_));
        return;
    }
    const std::size_t newStride = StrideFor(width_, pf);
    if (newStride > SIZE_MAX / static_cast<std::size_t>(height_)) RaiseOutOfResources();
    // Rows are converted into a block of their own and the members are switched at the end. A
    // cancel or a lack of memory during the work leaves the picture as it was, and bitmaps sharing
    // the old block do not see the change.
    auto block = AllocatePixels(newStride * static_cast<std::size_t>(height_));
    const int w = width_;
    // Holds for an 8-bit picture with a 16-entry palette going to 4 bits. Copying indices keeps
    // entries of equal colour apart, which a search by colour would merge.
    if (IsIndexed(from) && IsIndexed(pf) && newPal == palette_) {
        // Same palette: the indices carry over; an index the smaller format
        // cannot hold takes the entry nearest to its colour.
        const unsigned cap = 1u << FormatBits(pf);
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* src = pixels_->data() + static_cast<std::size_t>(y) * stride_;
            std::uint8_t* dst = block->data() + static_cast<std::size_t>(y) * newStride;
            for (int x = 0; x < w; ++x) {
                unsigned idx;
                if (from == TPixelFormat::pf1bit) idx = (src[x >> 3] >> (7 - (x & 7))) & 1;
                else if (from == TPixelFormat::pf4bit) idx = (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
                else idx = src[x];
                // The palette fits the new format, so such an index has no entry and counts as
                // black. Index 20 with 16 entries thus becomes the entry nearest to black.
                if (idx >= cap) idx = static_cast<unsigned>(NearestIndex(newPal, EntryColor(palette_, idx)));
                WriteIndex(dst, x, pf, idx);
            }
        }
    } else {
        // Every other pair goes through blue, green, red triplets, a row at a
        // time; 24-bit sources and targets skip the intermediate row.
        const RowExpander expand(from, palette_);
        // The pixel count decides the size of the lookup table.
        NearestCache nearest(newPal, static_cast<std::size_t>(w) * static_cast<std::size_t>(height_));
        std::vector<std::uint8_t> tmp(3 * static_cast<std::size_t>(w));
        for (int y = 0; y < height_; ++y) {
            // A large picture's conversion can take a while: a stop request
            // is looked at every few rows (the new block is dropped).
            if ((y & 15) == 0) ThrowIfCancelled();
            const std::uint8_t* src = pixels_->data() + static_cast<std::size_t>(y) * stride_;
            std::uint8_t* dst = block->data() + static_cast<std::size_t>(y) * newStride;
            if (pf == TPixelFormat::pf24bit) {
                // The target has the triplet layout itself, so the row is expanded straight into
                // place.
                expand.Run(src, 0, w, dst);
                continue;
            }
            const std::uint8_t* bgr = src;
            if (from != TPixelFormat::pf24bit) {
                expand.Run(src, 0, w, tmp.data());
                bgr = tmp.data();
            }
            if (IsIndexed(pf))
                PackIndexed(bgr, 0, w, pf, dst, nearest);
            else
                PackDirect(bgr, 0, w, pf, dst);
        }
    }
    pixels_ = std::move(block);
    stride_ = newStride;
    format_ = pf;
    palette_ = std::move(newPal);
}

TBitmap TBitmap::CopyAtDepth(int bits) const {
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) throw EInvalidGraphic("Unsupported copy depth");
    TBitmap copy(*this);
    // The copy shares this bitmap's pixels until the conversion gives it a new block. If the depth
    // is already right they stay shared.
    copy.SetPixelFormat(FormatFromBits(bits));
    return copy;
}

TColor TBitmap::TransparentColor() const {
    // A colour set explicitly wins, then white for a monochrome picture, and otherwise the first
    // pixel of the last row.
    if (transparentColor_ != clNone) return transparentColor_;
    if (Monochrome()) return clWhite;
    if (Empty()) return clNone;
    return Pixel(0, height_ - 1);
}

void TBitmap::Draw(int x, int y, const TBitmap& src) {
    if (&src == this) {
        // Drawing a bitmap on itself reads the pixels as they were before.
        const TBitmap copy(src);
        // The copy shares the block at first. The first ScanLine in that call detaches this
        // bitmap, so the copy keeps the old pixels.
        Draw(x, y, copy);
        return;
    }
    if (src.Empty() || Empty() || !src.pixels_ || !pixels_) return;
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    // The sum is made in 64 bits because x plus the width can exceed an int. Drawing a source 10
    // wide at x = -3 on a bitmap 5 wide gives x0 = 0 and x1 = 5, and reading starts at source
    // column 3.
    const int x1 = static_cast<int>(std::min<long long>(width_, static_cast<long long>(x) + src.width_));
    const int y1 = static_cast<int>(std::min<long long>(height_, static_cast<long long>(y) + src.height_));
    if (x0 >= x1 || y0 >= y1) return;
    const int n = x1 - x0;
    const bool keyed = src.transparent_;
    const TColor key = keyed ? src.TransparentColor() : clNone;
    const std::uint8_t kb = GetBValue(key), kg = GetGValue(key), kr = GetRValue(key);
    // The comparison is exact and is made on the expanded 24-bit colour, whatever the source's
    // format.
    auto isKey = [&](const std::uint8_t* p) { return keyed && p[0] == kb && p[1] == kg && p[2] == kr; };
    const RowExpander expand(src.format_, src.palette_);
    NearestCache nearest(palette_, static_cast<std::size_t>(n) * static_cast<std::size_t>(y1 - y0));
    std::vector<std::uint8_t> tmp(3 * static_cast<std::size_t>(n));
    for (int ty = y0; ty < y1; ++ty) {
        expand.Run(src.ScanLineRead(ty - y), x0 - x, n, tmp.data());
        std::uint8_t* drow = ScanLine(ty);
        // Without a key colour a direct target takes the whole run at once; otherwise pixels are
        // handled one by one, so that those of the key colour leave the target as it is.
        if (!keyed && !IsIndexed(format_)) {
            PackDirect(tmp.data(), x0, n, format_, drow);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* p = tmp.data() + 3 * static_cast<std::size_t>(i);
            if (isKey(p)) continue;
            if (IsIndexed(format_))
                WriteIndex(drow, x0 + i, format_, nearest.Index(p));
            else
                PackDirect(p, x0 + i, 1, format_, drow);
        }
    }
}

void TBitmap::FillRect(const TRect& r, TColor c) {
    const int x0 = std::max(0, r.left), y0 = std::max(0, r.top);
    // The right and bottom edges are not filled: left 2 and right 5 cover columns 2 to 4.
    const int x1 = std::min(width_, r.right), y1 = std::min(height_, r.bottom);
    if (x0 >= x1 || y0 >= y1 || !pixels_) return;
    const int n = x1 - x0;
    if (IsIndexed(format_)) {
        // One search serves the whole rectangle, as its colour does not change.
        const auto idx = static_cast<unsigned>(NearestIndex(palette_, c));
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* row = ScanLine(y);
            if (format_ == TPixelFormat::pf8bit)
                std::memset(row + x0, static_cast<int>(idx), static_cast<std::size_t>(n));
            else
                for (int x = x0; x < x1; ++x) WriteIndex(row, x, format_, idx);
        }
        return;
    }
    // One row of the colour, packed once and written into every row.
    std::vector<std::uint8_t> bgr(3 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        bgr[3 * i] = GetBValue(c);
        bgr[3 * i + 1] = GetGValue(c);
        bgr[3 * i + 2] = GetRValue(c);
    }
    for (int y = y0; y < y1; ++y) PackDirect(bgr.data(), x0, n, format_, ScanLine(y));
}

void TBitmap::LoadFromStream(TStream& stream) { ReadBmp(stream, *this); }

void TBitmap::SaveToStream(TStream& stream) const { WriteBmp(stream, *this); }

void TBitmap::LoadFromFile(const std::filesystem::path& path) {
    TFileStream f(path, TFileMode::fmOpenRead);
    // The format, size and palette come from the file, through ReadBmp.
    LoadFromStream(f);
}

void TBitmap::SaveToFile(const std::filesystem::path& path) const {
    // If saving throws, the temporary file is removed and an earlier file at this path stays.
    TAtomicFile out(path);
    SaveToStream(out.Stream());
    out.Commit();
}

}  // namespace velmaro
