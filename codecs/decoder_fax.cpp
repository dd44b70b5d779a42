// CCITT one-dimensional fax decoding (ITU-T T.4 modified Huffman codes).
//
// Two code trees, one per colour, hold the terminating codes (runs 0-63), the
// make-up codes (64-1728) and the extended make-up codes (1792-2560). Two
// more kinds of leaf end a row: the end-of-line code (eleven 0 bits and a 1)
// yields -1; eight zeros and a 1 in 9, 10 or 11 bits, and twelve zeros, yield
// -2. Reading a run adds leaf values until a terminating code; make-up codes
// continue from the root. The trees are walked through a 13-bit lookup table
// built from them (no code is longer than 13 bits), which gives the same
// result as walking bit by bit.
#include <algorithm>
#include <cstring>

#include "codecs/decoders.h"
#include "platform/bit_reader.h"

namespace velmaro {

namespace {

struct Code {
    const char* bits;
    int run;
};

// White terminating and make-up codes.
const Code kWhiteCodes[] = {
    {"00110101", 0},   {"000111", 1},     {"0111", 2},       {"1000", 3},       {"1011", 4},
    {"1100", 5},       {"1110", 6},       {"1111", 7},       {"10011", 8},      {"10100", 9},
    {"00111", 10},     {"01000", 11},     {"001000", 12},    {"000011", 13},    {"110100", 14},
    {"110101", 15},    {"101010", 16},    {"101011", 17},    {"0100111", 18},   {"0001100", 19},
    {"0001000", 20},   {"0010111", 21},   {"0000011", 22},   {"0000100", 23},   {"0101000", 24},
    {"0101011", 25},   {"0010011", 26},   {"0100100", 27},   {"0011000", 28},   {"00000010", 29},
    {"00000011", 30},  {"00011010", 31},  {"00011011", 32},  {"00010010", 33},  {"00010011", 34},
    {"00010100", 35},  {"00010101", 36},  {"00010110", 37},  {"00010111", 38},  {"00101000", 39},
    {"00101001", 40},  {"00101010", 41},  {"00101011", 42},  {"00101100", 43},  {"00101101", 44},
    {"00000100", 45},  {"00000101", 46},  {"00001010", 47},  {"00001011", 48},  {"01010010", 49},
    {"01010011", 50},  {"01010100", 51},  {"01010101", 52},  {"00100100", 53},  {"00100101", 54},
    {"01011000", 55},  {"01011001", 56},  {"01011010", 57},  {"01011011", 58},  {"01001010", 59},
    {"01001011", 60},  {"00110010", 61},  {"00110011", 62},  {"00110100", 63},
    {"11011", 64},     {"10010", 128},    {"010111", 192},   {"0110111", 256},  {"00110110", 320},
    {"00110111", 384}, {"01100100", 448}, {"01100101", 512}, {"01101000", 576}, {"01100111", 640},
    {"011001100", 704},  {"011001101", 768},  {"011010010", 832},  {"011010011", 896},
    {"011010100", 960},  {"011010101", 1024}, {"011010110", 1088}, {"011010111", 1152},
    {"011011000", 1216}, {"011011001", 1280}, {"011011010", 1344}, {"011011011", 1408},
    {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
    {"010011011", 1728},
};

// Black terminating and make-up codes.
const Code kBlackCodes[] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},
    {"011", 4},           {"0011", 5},          {"0010", 6},          {"00011", 7},
    {"000101", 8},        {"000100", 9},        {"0000100", 10},      {"0000101", 11},
    {"0000111", 12},      {"00000100", 13},     {"00000111", 14},     {"000011000", 15},
    {"0000010111", 16},   {"0000011000", 17},   {"0000001000", 18},   {"00001100111", 19},
    {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},
    {"00000010111", 24},  {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27},
    {"000011001100", 28}, {"000011001101", 29}, {"000001101000", 30}, {"000001101001", 31},
    {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34}, {"000011010011", 35},
    {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39},
    {"000001101100", 40}, {"000001101101", 41}, {"000011011010", 42}, {"000011011011", 43},
    {"000001010100", 44}, {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47},
    {"000001100100", 48}, {"000001100101", 49}, {"000001010010", 50}, {"000001010011", 51},
    {"000000100100", 52}, {"000000110111", 53}, {"000000111000", 54}, {"000000100111", 55},
    {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63},
    {"0000001111", 64},     {"000011001000", 128},  {"000011001001", 192},  {"000001011011", 256},
    {"000000110011", 320},  {"000000110100", 384},  {"000000110101", 448},  {"0000001101100", 512},
    {"0000001101101", 576}, {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960}, {"0000001110100", 1024},
    {"0000001110101", 1088}, {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// Extended make-up codes, shared by both colours, and the row-ending codes.
const Code kCommonCodes[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
    {"000000000001", -1},   // end of line
    {"000000001", -2},      {"0000000001", -2},     {"00000000001", -2},    {"000000000000", -2},
};

constexpr int kWindow = 13;
constexpr std::uint32_t kLeafBit = 1u << 5;

}  // namespace

const std::uint8_t* BitReverseTable() {
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= 0x80 >> b;
            t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r);
        }
        return t;
    }();
    return table.data();
}

TCCITTDecoder::TCCITTDecoder(std::uint32_t options, int width, bool wordAligned, bool reversedBits)
    : options_(options), width_(std::max(width, 0)), wordAligned_(wordAligned), reversedBits_(reversedBits) {
    for (int colour = 0; colour < 2; ++colour) {
        BuildTree(trees_[colour], colour);
        BuildLookup(trees_[colour], lookup_[colour]);
    }
}

void TCCITTDecoder::BuildTree(TStateArray& tree, int colour) {
    tree.assign(1, TStateEntry{});
    auto add = [&](const Code& c) {
        std::size_t node = 0;
        for (const char* b = c.bits; *b; ++b) {
            const int bit = *b == '1';
            if (tree[node].child[bit] == 0) {
                tree[node].child[bit] = static_cast<std::int32_t>(tree.size());
                tree.push_back(TStateEntry{});
            }
            node = static_cast<std::size_t>(tree[node].child[bit]);
        }
        tree[node].leaf = true;
        tree[node].value = c.run;
    };
    if (colour == 0) for (const Code& c : kWhiteCodes) add(c);
    else for (const Code& c : kBlackCodes) add(c);
    for (const Code& c : kCommonCodes) add(c);
}

void TCCITTDecoder::BuildLookup(const TStateArray& tree, std::vector<std::uint32_t>& lookup) {
    lookup.assign(1u << kWindow, 0);
    for (std::uint32_t w = 0; w < (1u << kWindow); ++w) {
        std::size_t node = 0;
        std::uint32_t entry = kWindow;  // no leaf within the window: invalid, all bits used
        for (int i = 0; i < kWindow; ++i) {
            const int bit = (w >> (kWindow - 1 - i)) & 1;
            const std::int32_t child = tree[node].child[bit];
            if (child == 0) {
                entry = static_cast<std::uint32_t>(i + 1);  // the path left the tree
                break;
            }
            node = static_cast<std::size_t>(child);
            if (tree[node].leaf) {
                entry = static_cast<std::uint32_t>(i + 1) | kLeafBit |
                        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(tree[node].value)) << 16);
                break;
            }
        }
        lookup[w] = entry;
    }
}

std::int32_t TCCITTDecoder::ReadRun(MsbBitReader& in, int colour, bool& exhausted) const {
    const std::uint32_t* table = lookup_[colour].data();
    std::int32_t run = 0;
    for (;;) {
        const std::size_t left = in.Left();
        if (left == 0) {
            exhausted = true;
            return run;
        }
        const std::uint32_t e = table[in.Peek(kWindow)];
        const std::size_t len = e & 31u;
        if (len > left) {
            // The packed bytes end inside a code.
            in.Skip(left);
            exhausted = true;
            return run;
        }
        in.Skip(len);
        if (!(e & kLeafBit)) return -2;  // not a code: ends the row like the fill codes
        const auto v = static_cast<std::int16_t>(e >> 16);
        if (v < 0) return v;
        // Runs are bounded by the row anyway; keep the sum far from overflow.
        run = std::min<std::int32_t>(run + v, 1 << 28);
        if (v < 64) return run;
    }
}

void TCCITTDecoder::WriteRun(std::uint8_t* row, std::uint8_t* end, std::size_t pos, std::size_t run, bool black) {
    if (!black || run == 0 || row >= end) return;
    const std::size_t avail = static_cast<std::size_t>(end - row);
    std::size_t a = pos, b = pos + run;  // bit range [a, b) of the row
    if ((a >> 3) >= avail) return;
    b = std::min(b, avail * 8);
    const std::size_t first = a >> 3, last = (b - 1) >> 3;
    const auto headMask = static_cast<std::uint8_t>(0xFFu >> (a & 7));
    const auto tailMask = static_cast<std::uint8_t>(0xFFu << (7 - ((b - 1) & 7)));
    if (first == last) {
        row[first] |= static_cast<std::uint8_t>(headMask & tailMask);
        return;
    }
    row[first] |= headMask;
    if (last > first + 1) std::memset(row + first + 1, 0xFF, last - first - 1);
    row[last] |= tailMask;
}

namespace {
// The packed bytes in the order the decoder reads them (reversed when the
// file stores the least significant bit first).
const std::uint8_t* Prepare(const std::uint8_t* source, std::size_t size, bool reversed,
                            std::vector<std::uint8_t>& copy) {
    if (!reversed) return source;
    const std::uint8_t* rev = BitReverseTable();
    copy.resize(size);
    for (std::size_t i = 0; i < size; ++i) copy[i] = rev[source[i]];
    return copy.data();
}
}  // namespace

bool TCCITTDecoder::SyncToEndOfLine(MsbBitReader& in) {
    // Eleven 0 bits in a row, then up to and including the next 1.
    int zeros = 0;
    while (zeros < 11 && in.Left() > 0) zeros = in.Bit() ? 0 : zeros + 1;
    if (zeros < 11) return false;
    bool one = false;
    while (!one && in.Left() > 0) one = in.Bit() != 0;
    return one;
}

std::size_t TCCITTDecoder::DecodeRow1D(MsbBitReader& in, std::uint8_t* row, std::uint8_t* end, bool& eolSeen,
                                       std::vector<std::size_t>* changes) const {
    const std::size_t width = static_cast<std::size_t>(width_);
    int colour = 0;
    std::size_t pos = 0;
    for (;;) {
        bool exhausted = false;
        const std::int32_t r = ReadRun(in, colour, exhausted);
        if (r == -1) {
            eolSeen = true;
            break;
        }
        if (r < 0) break;
        const std::size_t run = std::min(static_cast<std::size_t>(r), width - pos);
        WriteRun(row, end, pos, run, colour == 1);
        pos += run;
        if (pos >= width || exhausted) break;
        if (changes) changes->push_back(pos);
        colour ^= 1;
    }
    return pos;
}

void TCCITTFax3Decoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                    std::size_t unpackedSize) {
    if (unpackedSize) std::memset(target, 0, unpackedSize);
    std::vector<std::uint8_t> copy;
    MsbBitReader in({Prepare(source, packedSize, reversedBits_, copy), packedSize});
    const std::size_t width = static_cast<std::size_t>(width_);
    const std::size_t rowBytes = (width + 7) / 8;
    std::uint8_t* const end = target + unpackedSize;
    std::size_t rowStart = 0;
    bool eolSeen = false;
    while (in.Left() > 0 && rowStart < unpackedSize) {
        if (!eolSeen && !SyncToEndOfLine(in)) break;
        eolSeen = false;
        const std::size_t pos = DecodeRow1D(in, target + rowStart, end, eolSeen, nullptr);
        // A row that got pixels ends where the next row begins; a short row
        // stays white in its remaining pixels, so later rows keep their place.
        if (pos > 0) rowStart += rowBytes;
    }
}

void TCCITTMHDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                  std::size_t unpackedSize) {
    if (unpackedSize) std::memset(target, 0, unpackedSize);
    std::vector<std::uint8_t> copy;
    MsbBitReader in({Prepare(source, packedSize, reversedBits_, copy), packedSize});
    const std::size_t width = static_cast<std::size_t>(width_);
    const std::size_t rowBytes = (width + 7) / 8;
    std::uint8_t* const end = target + unpackedSize;
    std::size_t rowStart = 0, pos = 0;
    int colour = 0;
    while (in.Left() > 0 && rowStart < unpackedSize) {
        bool exhausted = false;
        const std::int32_t r = ReadRun(in, colour, exhausted);
        if (r > 0) {
            const std::size_t run = std::min(static_cast<std::size_t>(r), width - pos);
            WriteRun(target + rowStart, end, pos, run, colour == 1);
            pos += run;
            if (pos >= width) {
                rowStart += rowBytes;
                pos = 0;
                in.AlignToByte();
                if (wordAligned_ && ((in.Position() >> 3) & 1)) in.Skip(8);
                colour = 0;
                continue;
            }
        }
        colour ^= 1;
    }
}

// ---------------------------------------------------------------------------
// Two-dimensional coding (ITU-T T.4 two-dimensional, T.6)
//
// A row is described by its changing elements: the positions where the
// colour differs from the pixel to the left (the row starts with an imaginary
// white pixel). Even entries turn to black, odd ones back to white. a0 is the
// position coded so far and `colour` the colour at a0; b1 is the first
// changing element of the reference row right of a0 that turns to the colour
// opposite to `colour`, b2 the one after it.

namespace {

enum class Mode { Pass, Horizontal, Vertical, EndOfLine, Invalid };

// Reads one mode code; `delta` gets the vertical offset (-3..3).
Mode ReadMode(std::uint32_t peek13, std::size_t& bits, int& delta) {
    const std::uint32_t v = peek13 >> 6;  // the next 7 bits
    if (v & 0x40) { bits = 1; delta = 0; return Mode::Vertical; }
    if ((v >> 4) == 0b011) { bits = 3; delta = 1; return Mode::Vertical; }
    if ((v >> 4) == 0b010) { bits = 3; delta = -1; return Mode::Vertical; }
    if ((v >> 4) == 0b001) { bits = 3; return Mode::Horizontal; }
    if ((v >> 3) == 0b0001) { bits = 4; return Mode::Pass; }
    if ((v >> 1) == 0b000011) { bits = 6; delta = 2; return Mode::Vertical; }
    if ((v >> 1) == 0b000010) { bits = 6; delta = -2; return Mode::Vertical; }
    if (v == 0b0000011) { bits = 7; delta = 3; return Mode::Vertical; }
    if (v == 0b0000010) { bits = 7; delta = -3; return Mode::Vertical; }
    if ((peek13 >> 1) == 1) { bits = 12; return Mode::EndOfLine; }
    bits = 0;
    return Mode::Invalid;
}

}  // namespace

void TCCITTMRDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                  std::size_t unpackedSize) {
    if (unpackedSize) std::memset(target, 0, unpackedSize);
    std::vector<std::uint8_t> copy;
    MsbBitReader in({Prepare(source, packedSize, reversedBits_, copy), packedSize});
    const std::size_t width = static_cast<std::size_t>(width_);
    if (width == 0) return;
    const std::size_t rowBytes = (width + 7) / 8;
    std::uint8_t* const end = target + unpackedSize;
    // Changing elements of the reference and the coding row, each closed by
    // three entries at the row's width so that b1 and b2 always exist.
    std::vector<std::size_t> ref{width, width, width}, cur;
    ref.reserve(width + 4);
    cur.reserve(width + 4);
    std::size_t rowStart = 0;
    bool eolSeen = false;

    while (in.Left() > 0 && rowStart < unpackedSize) {
        bool twoD = true;
        if (!group4_) {
            if (!eolSeen && !SyncToEndOfLine(in)) break;
            eolSeen = false;
            if (in.Left() == 0) break;
            twoD = in.Bit() == 0;
        }
        cur.clear();
        std::uint8_t* row = target + rowStart;
        std::size_t a0 = 0;
        bool started = false;  // a0 is past the imaginary first pixel
        int colour = 0;
        bool stop = false;
        auto fill = [&](std::size_t from, std::size_t to, int c) {
            to = std::min(to, width);
            if (to > from) WriteRun(row, end, from, to - from, c == 1);
        };
        if (!twoD) {
            // A row coded alone: alternate white and black runs.
            a0 = DecodeRow1D(in, row, end, eolSeen, &cur);
        } else {
            std::size_t bi = 0;  // search start in ref
            while (a0 < width || !started) {
                if (in.Left() == 0) {
                    stop = true;
                    break;
                }
                // b1: first element right of a0 (at or right of 0 at the
                // start) turning to the opposite colour: even index for white.
                const std::size_t from = started ? a0 + 1 : 0;
                bi = bi >= 2 ? bi - 2 : 0;
                if ((bi & 1) != static_cast<std::size_t>(colour)) ++bi;
                while (ref[bi] < from && ref[bi] < width) bi += 2;
                const std::size_t b1 = std::min(ref[bi], width), b2 = std::min(ref[bi + 1], width);
                std::size_t bits = 0;
                int delta = 0;
                const Mode mode = ReadMode(in.Peek(kWindow), bits, delta);
                if (mode == Mode::Invalid || bits > in.Left()) {
                    stop = true;
                    break;
                }
                if (mode == Mode::EndOfLine) {
                    if (!group4_) {
                        in.Skip(bits);
                        eolSeen = true;
                    } else {
                        stop = true;  // end of block
                    }
                    break;
                }
                in.Skip(bits);
                const std::size_t start = a0;
                if (mode == Mode::Pass) {
                    fill(start, b2, colour);
                    a0 = b2;
                } else if (mode == Mode::Horizontal) {
                    bool exhausted = false;
                    const std::int32_t r1 = ReadRun(in, colour, exhausted);
                    const std::int32_t r2 = exhausted || r1 < 0 ? -2 : ReadRun(in, colour ^ 1, exhausted);
                    if (r1 < 0 || r2 < 0) {
                        stop = true;
                        break;
                    }
                    const std::size_t a1 = std::min(start + static_cast<std::size_t>(r1), width);
                    const std::size_t a2 = std::min(a1 + static_cast<std::size_t>(r2), width);
                    fill(start, a1, colour);
                    fill(a1, a2, colour ^ 1);
                    if (a1 < width) cur.push_back(a1);
                    if (a2 < width) cur.push_back(a2);
                    a0 = a2;
                } else {
                    const std::ptrdiff_t target1 = static_cast<std::ptrdiff_t>(b1) + delta;
                    std::size_t a1 = target1 < 0 ? 0 : static_cast<std::size_t>(target1);
                    a1 = std::min(std::max(a1, start), width);
                    fill(start, a1, colour);
                    if (a1 < width) cur.push_back(a1);
                    a0 = a1;
                    colour ^= 1;
                }
                started = true;
                if (in.Left() == 0 && a0 < width) {
                    stop = true;
                    break;
                }
            }
        }
        // The changes of this row are the reference of the next; they must
        // ascend, whatever the data said.
        ref.clear();
        std::size_t last = 0;
        for (std::size_t c : cur)
            if (c >= last && c < width) {
                if (!ref.empty() && c == ref.back()) ref.pop_back();  // a change undone at once
                else ref.push_back(c);
                last = c;
            }
        ref.insert(ref.end(), 3, width);
        if (a0 > 0 || !cur.empty() || twoD) rowStart += rowBytes;
        if (stop) break;
    }
}

}  // namespace velmaro
