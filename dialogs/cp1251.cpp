/*
 * Converts text between single-byte Windows-1251 and UTF-8, one character at a time through a
 * Unicode code point. One direction widens each byte through the table and encodes the result; the
 * other decodes a UTF-8 sequence and searches the same table backwards. Neither direction reports
 * an error: whatever cannot be mapped turns into a question mark.
 */
#include "dialogs/cp1251.h"

#include <array>
#include <cstdint>

namespace velmaro::gui {

namespace {
// Characters of the bytes 0x80 to 0xBF; 0 where the code page has none.
constexpr std::array<char32_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0,      0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

char32_t ToChar(std::uint8_t b) {
    if (b < 0x80) return b;
    // Bytes 0xC0 to 0xFF are the Russian letters in Unicode order, so an offset is enough: 0xE0
    // gives 0x0410 + 0x20 = 0x0430.
    if (b >= 0xC0) return 0x0410 + (b - 0xC0);
    const char32_t c = kHigh[b - 0x80];
    return c ? c : U'?';
}

char ToByte(char32_t c) {
    if (c < 0x80) return static_cast<char>(c);
    if (c >= 0x0410 && c <= 0x044F) return static_cast<char>(0xC0 + (c - 0x0410));
    // The table's 0 entry can never match here, because a zero character has already returned as
    // ASCII; byte 0x98 is therefore never produced.
    for (std::size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Three bytes are the longest form needed, as the table holds nothing above 0xFFFF: 0x20AC
        // becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace

std::string Cp1251ToUtf8(const std::string& bytes) {
    std::string out;
    for (const char b : bytes) AppendUtf8(out, ToChar(static_cast<std::uint8_t>(b)));
    return out;
}

std::string Utf8ToCp1251(const std::string& utf8) {
    std::string out;
    std::size_t i = 0;
    const std::size_t n = utf8.size();
    while (i < n) {
        const auto b = static_cast<std::uint8_t>(utf8[i]);
        int extra = 0;
        char32_t c = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            c = b & 0x07;
        } else {
            out += '?';
            ++i;
            continue;
        }
        // The index of the last continuation byte must lie inside the string, so the loop below
        // cannot read past its end.
        bool ok = i + static_cast<std::size_t>(extra) < n;  // the whole sequence is there
        for (int k = 1; ok && k <= extra; ++k) {
            const auto cb = static_cast<std::uint8_t>(utf8[i + static_cast<std::size_t>(k)]);
            if ((cb & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (cb & 0x3F);
        }
        // Only the lead byte is skipped, so reading resumes at the very next byte: E2 41 gives a
        // question mark and then "A".
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out += ToByte(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

}  // namespace velmaro::gui
