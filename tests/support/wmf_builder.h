// Windows metafiles built record by record for the tests: a placeable or
// plain header, records with sizes given by their parameters (or any size,
// to build broken files), the end record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/bitmap.h"

namespace velmaro::test {

using Words = std::vector<std::uint16_t>;

// A colour takes two parameter words, low word first: 0x00123456 is stored as 0x3456, then 0x0012.
inline std::uint16_t Lo(TColor c) { return static_cast<std::uint16_t>(c & 0xFFFF); }
inline std::uint16_t Hi(TColor c) { return static_cast<std::uint16_t>(c >> 16); }
// Negative values become two's complement words, so -1 is 0xFFFF; only the low 16 bits of a larger
// value survive.
inline std::uint16_t W(int v) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(v)); }

// Builds a metafile record by record.
class Wmf {
public:
    // Without this call Build writes no placeable header. The box is in metafile units, `inch` of
    // them to the inch.
    Wmf& Placeable(int l, int t, int r, int b, int inch) {
        placeable_ = true;
        box_[0] = l; box_[1] = t; box_[2] = r; box_[3] = b;
        inch_ = inch;
        return *this;
    }
    // The count goes into the header as given and is not derived from the records, so it should
    // cover the objects alive at once.
    Wmf& Objects(int n) { objects_ = n; return *this; }
    // A record whose size is given by its parameters.
    Wmf& Rec(std::uint16_t fn, const Words& params) {
        // The size counts 16-bit words: two for the size itself, one for the function and the
        // parameters. LineTo has two parameters, hence 5.
        return Raw(static_cast<std::uint32_t>(3 + params.size()), fn, params);
    }
    // A record with a size field of our choosing.
    Wmf& Raw(std::uint32_t sizeWords, std::uint16_t fn, const Words& params) {
        // The size is stored unchecked. Build counts the words really present, so a false size
        // here leaves the header total right.
        words_.push_back(static_cast<std::uint16_t>(sizeWords & 0xFFFF));
        words_.push_back(static_cast<std::uint16_t>(sizeWords >> 16));
        words_.push_back(fn);
        words_.insert(words_.end(), params.begin(), params.end());
        return *this;
    }
    // Metafile records store call parameters last to first, so y precedes x here and in the shape
    // records below.
    Wmf& WinOrg(int x, int y) { return Rec(0x020B, {W(y), W(x)}); }
    Wmf& WinExt(int x, int y) { return Rec(0x020C, {W(y), W(x)}); }
    // The width is stored as a point whose second word is unused, hence the 0 before the colour.
    Wmf& Pen(int style, int width, TColor c) { return Rec(0x02FA, {W(style), W(width), 0, Lo(c), Hi(c)}); }
    Wmf& NullPen() { return Pen(5, 0, 0); }
    Wmf& Brush(int style, TColor c, int hatch = 0) { return Rec(0x02FC, {W(style), Lo(c), Hi(c), W(hatch)}); }
    // The index is a slot of the player's object table; a new object takes the lowest free slot,
    // so the order of creation and deletion matters.
    Wmf& Select(int i) { return Rec(0x012D, {W(i)}); }
    Wmf& Delete(int i) { return Rec(0x01F0, {W(i)}); }
    Wmf& Rectangle(int l, int t, int r, int b) { return Rec(0x041B, {W(b), W(r), W(t), W(l)}); }
    Wmf& Ellipse(int l, int t, int r, int b) { return Rec(0x0418, {W(b), W(r), W(t), W(l)}); }
    Wmf& MoveTo(int x, int y) { return Rec(0x0214, {W(y), W(x)}); }
    Wmf& LineTo(int x, int y) { return Rec(0x0213, {W(y), W(x)}); }
    Wmf& SetPixel(int x, int y, TColor c) { return Rec(0x041F, {Lo(c), Hi(c), W(y), W(x)}); }
    Wmf& Polygon(const std::vector<std::pair<int, int>>& pts) {
        // The count comes first and each point keeps x before y, unlike the reversed parameters
        // elsewhere. A triangle gives 7 parameters and a record of 10 words.
        Words w{W(static_cast<int>(pts.size()))};
        for (auto [x, y] : pts) { w.push_back(W(x)); w.push_back(W(y)); }
        return Rec(0x0324, w);
    }
    // A font `pixels` high (the character height) of the face named.
    Wmf& Font(int pixels, const std::string& face) {
        // A negative height asks for character height rather than cell height; 400 is normal
        // weight. The last four words hold the eight one-byte font fields, all 0.
        Words params{W(-pixels), 0, 0, 0, W(400), 0, 0, 0, 0};
        std::string name = face;
        // Leaves at least one NUL and an even length: 5 characters grow to 6, and 6 grow to 8.
        name.resize((name.size() + 2) & ~std::size_t{1}, '\0');
        // Two characters share a word, the first in the low byte. The casts to unsigned keep bytes
        // above 127 from spreading their sign into the high byte.
        for (std::size_t i = 0; i < name.size(); i += 2)
            params.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(name[i]) | (static_cast<std::uint8_t>(name[i + 1]) << 8)));
        return Rec(0x02FB, params);
    }
    Wmf& TextColor(TColor c) { return Rec(0x0209, {Lo(c), Hi(c)}); }
    Wmf& TransparentText() { return Rec(0x0102, {1}); }
    // Text (Windows-1252 bytes) with its top-left corner at (x, y).
    Wmf& TextOut(int x, int y, const std::string& text) {
        // The count excludes the padding byte. "abc" counts 3, fills two words and, with y and x,
        // makes 5 parameters.
        Words params{W(static_cast<int>(text.size()))};
        std::string bytes = text;
        if (bytes.size() % 2) bytes.push_back('\0');
        for (std::size_t i = 0; i < bytes.size(); i += 2)
            params.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
        params.push_back(W(y));
        params.push_back(W(x));
        return Rec(0x0521, params);
    }
    Wmf& PatBlt(std::uint32_t rop, int x, int y, int w, int h) {
        return Rec(0x061D, {static_cast<std::uint16_t>(rop & 0xFFFF), static_cast<std::uint16_t>(rop >> 16), W(h), W(w), W(y), W(x)});
    }
    // A placeable solid-colour drawing surface of w x h pixels (96 units per inch).
    static Wmf Canvas(int w, int h) {
        Wmf m;
        m.Placeable(0, 0, w, h, 96).Objects(8);
        // Mode 8 is the anisotropic mapping, in which the window extent set next takes effect.
        m.Rec(0x0103, {8}).WinOrg(0, 0).WinExt(w, h);
        return m;
    }

    std::vector<std::uint8_t> Build(bool withEnd = true) const {
        std::vector<std::uint16_t> all;
        if (placeable_) {
            // The checksum is the XOR of these ten words.
            Words ph{0xCDD7, 0x9AC6, 0, W(box_[0]), W(box_[1]), W(box_[2]), W(box_[3]), W(inch_), 0, 0};
            std::uint16_t sum = 0;
            for (auto w : ph) sum ^= w;
            ph.push_back(static_cast<std::uint16_t>(sum ^ checksumError_));
            all.insert(all.end(), ph.begin(), ph.end());
        }
        // The total is in words and leaves the placeable header out. With no records it is 9 + 3 =
        // 12, or 9 without the end record, so the header still matches a file cut short.
        const std::size_t total = 9 + words_.size() + (withEnd ? 3 : 0);
        Words header{1, 9, 0x0300, static_cast<std::uint16_t>(total & 0xFFFF), static_cast<std::uint16_t>(total >> 16),
                     W(objects_), 0, 0, 0};
        all.insert(all.end(), header.begin(), header.end());
        all.insert(all.end(), words_.begin(), words_.end());
        if (withEnd) all.insert(all.end(), {3, 0, 0});
        std::vector<std::uint8_t> bytes;
        // Words are written low byte first, whatever the byte order of the host.
        for (auto w : all) { bytes.push_back(static_cast<std::uint8_t>(w)); bytes.push_back(static_cast<std::uint8_t>(w >> 8)); }
        return bytes;
    }
    // Takes effect in Build, so it may be called at any point; without a placeable header it
    // changes nothing.
    Wmf& SpoilChecksum() { checksumError_ = 1; return *this; }

private:
    bool placeable_ = false;
    int box_[4] = {0, 0, 0, 0};
    int inch_ = 96;
    int objects_ = 0;
    std::uint16_t checksumError_ = 0;
    Words words_;
};

}  // namespace velmaro::test
