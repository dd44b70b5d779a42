#include "codecs/colour_reduction.h"

#include <array>
#include <cstring>
#include <memory>

#include "platform/errors.h"

namespace velmaro {

namespace {

struct HistEntry {
    std::uint8_t b = 0, g = 0, r = 0;
    std::uint32_t count = 0;
    std::uint8_t index = 0;
};

constexpr std::uint16_t kEmpty = 0xFFFF;

// The histogram block: entries in order of first appearance, and the hash
// slots that refer to them.
struct Histogram {
    std::uint32_t used = 0;
    std::uint8_t rMask = 0xFF, gMask = 0xFF, bMask = 0xFF;
    std::array<HistEntry, kHistogramEntries> entries{};
    std::array<std::uint16_t, kHistogramSlots> slots{};

    void Clear() {
        used = 0;
        slots.fill(kEmpty);
    }

    // The slot of colour (r, g, b), already masked: the one that holds it,
    // or the empty one where it would go.
    std::size_t Probe(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
        std::size_t slot = (static_cast<std::uint32_t>(r + g) * static_cast<std::uint32_t>(b + g) *
                            static_cast<std::uint32_t>(r + b)) % kHistogramSlots;
        for (;;) {
            const std::uint16_t e = slots[slot];
            if (e == kEmpty) return slot;
            const HistEntry& h = entries[e];
            if (h.r == r && h.g == g && h.b == b) return slot;
            if (++slot == kHistogramSlots) slot = 0;
        }
    }

    // Counts every pixel of the bottom-up 24-bit rows; false on overflow.
    bool Scan(const std::uint8_t* rows, std::size_t stride, int width, int height) {
        Clear();
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* p = rows + static_cast<std::size_t>(y) * stride;
            for (int x = 0; x < width; ++x, p += 3) {
                const std::uint8_t b = p[0] & bMask, g = p[1] & gMask, r = p[2] & rMask;
                const std::size_t slot = Probe(r, g, b);
                if (slots[slot] != kEmpty) {
                    ++entries[slots[slot]].count;
                    continue;
                }
                if (used == kHistogramEntries) return false;
                entries[used] = HistEntry{b, g, r, 1, 0};
                slots[slot] = static_cast<std::uint16_t>(used++);
            }
        }
        return true;
    }

    // Drops one bit of one channel: green when red's mask is below green's,
    // else red when red's is above blue's, else blue.
    void Coarsen() {
        if (rMask < gMask) gMask = static_cast<std::uint8_t>(gMask << 1);
        else if (rMask > bMask) rMask = static_cast<std::uint8_t>(rMask << 1);
        else bMask = static_cast<std::uint8_t>(bMask << 1);
    }
};

// The palette: the most frequent colours by decreasing count (ties: the
// lowest entry, the colour met first), grey for unused entries; every
// colour not taken gets its nearest entry (the lowest index on a tie).
TPalette BuildPalette(Histogram& h) {
    TPalette pal(256, TPaletteEntry{128, 128, 128});
    const std::uint32_t n = h.used;
    for (std::uint32_t i = 0; i < 256 && i < n; ++i) {
        std::uint32_t best = 0, bestCount = 0;
        for (std::uint32_t e = 0; e < n; ++e)
            if (h.entries[e].count > bestCount) {
                bestCount = h.entries[e].count;
                best = e;
            }
        HistEntry& chosen = h.entries[best];
        pal[i] = {chosen.r, chosen.g, chosen.b};
        chosen.index = static_cast<std::uint8_t>(i);
        chosen.count = 0;
    }
    for (std::uint32_t e = 0; e < n; ++e) {
        HistEntry& entry = h.entries[e];
        if (entry.count == 0) continue;
        int bound = 0x30000;
        for (int i = 0; i < 256; ++i) {
            const int dr = int(entry.r) - pal[i].r, dg = int(entry.g) - pal[i].g, db = int(entry.b) - pal[i].b;
            const int d = dr * dr + dg * dg + db * db;
            if (d < bound) {
                bound = d;
                entry.index = static_cast<std::uint8_t>(i);
            }
        }
    }
    return pal;
}

// The picture as 24-bit rows, bottom row first, padded to 4 bytes.
std::vector<std::uint8_t> BottomUp24(const TBitmap& bitmap, std::size_t stride) {
    const int w = bitmap.Width(), h = bitmap.Height();
    std::vector<std::uint8_t> rows(stride * static_cast<std::size_t>(h), 0);
    const auto fill = [&](const TBitmap& src) {
        if (src.PixelFormat() != TPixelFormat::pf24bit && src.PixelFormat() != TPixelFormat::pf32bit)
            throw EInvalidGraphicOperation(gesNotImplemented);
        const bool four = src.PixelFormat() == TPixelFormat::pf32bit;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* s = src.ScanLineRead(h - 1 - y);
            std::uint8_t* d = rows.data() + static_cast<std::size_t>(y) * stride;
            if (!four) {
                std::memcpy(d, s, static_cast<std::size_t>(w) * 3);
            } else {
                for (int x = 0; x < w; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
            }
        }
    };
    if (bitmap.PixelFormat() == TPixelFormat::pf24bit || bitmap.PixelFormat() == TPixelFormat::pf32bit) {
        fill(bitmap);
    } else {
        fill(bitmap.CopyAtDepth(24));
    }
    return rows;
}

}  // namespace

TIndexedImage ReduceToPalette(const TBitmap& bitmap, int bits, TReductionMethod method) {
    (void)method;  // the histogram is the one method
    if (bitmap.Empty()) throw EInvalidGraphic(gesBitmapNotValid);
    if (bits != 8) throw EInvalidGraphicOperation(gesNotImplemented);
    const int w = bitmap.Width(), h = bitmap.Height();
    const std::size_t stride24 = TBitmap::StrideFor(w, TPixelFormat::pf24bit);
    const std::size_t stride8 = TBitmap::StrideFor(w, TPixelFormat::pf8bit);

    TIndexedImage out;
    out.Width = w;
    out.Height = h;
    out.Bits = 8;
    out.Stride = stride8;
    out.Rows = BottomUp24(bitmap, stride24);

    auto hist = std::make_unique<Histogram>();
    // With every mask at 0 there is one colour, so this ends (at most 14 scans).
    while (!hist->Scan(out.Rows.data(), stride24, w, h)) hist->Coarsen();
    out.Palette = BuildPalette(*hist);

    // Row y of the 8-bit picture starts at or before row y of the 24-bit one,
    // and pixel x at or before pixel x: each is read before it is overwritten.
    std::uint8_t* base = out.Rows.data();
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = base + static_cast<std::size_t>(y) * stride24;
        std::uint8_t* dst = base + static_cast<std::size_t>(y) * stride8;
        for (int x = 0; x < w; ++x, src += 3) {
            const std::uint8_t b = src[0] & hist->bMask, g = src[1] & hist->gMask, r = src[2] & hist->rMask;
            dst[x] = hist->entries[hist->slots[hist->Probe(r, g, b)]].index;
        }
        std::memset(dst + w, 0, stride8 - static_cast<std::size_t>(w));
    }
    out.Rows.resize(stride8 * static_cast<std::size_t>(h));
    return out;
}

}  // namespace velmaro
