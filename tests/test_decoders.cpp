// The stream decoders: hand-made streams for each decoder's paths and edge
// cases, and strips made by libtiff's tiffcp from public images, decoded strip
// by strip and compared with libtiff's own decoding of the same strips.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "codecs/decoders.h"
#include "codecs/lzw.h"
#include "platform/errors.h"
#include "platform/warnings.h"
#include "tests/support/test_support.h"

#ifdef VELMARO_HAVE_LIBTIFF
#include <tiffio.h>
#endif

using namespace velmaro;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Decodes `in` (exactly its size, so ASan sees any overread) into a buffer
// of `outSize` bytes prefilled with `fill`.
Bytes Decode(TDecoder& d, const Bytes& in, std::size_t outSize, std::uint8_t fill = 0xEE,
             std::size_t units = 0) {
    // Bytes that a decoder leaves alone keep the fill value, so an expected 0xEE in a test means
    // nothing was written there. Tests that compare with a zero-based buffer pass a fill of 0.
    Bytes out(outSize, fill);
    Bytes packed = in;  // own allocation of exactly the packed size
    // An empty vector may return any pointer, so empty input is turned into a definite null
    // pointer with size 0.
    const std::uint8_t* src = packed.empty() ? nullptr : packed.data();
    std::uint8_t* dst = out.data();
    // The last argument is a count in the decoder's own unit. TGA counts pixels, so 300 pixels of
    // 24 bits need units 300 beside an outSize of 900; with units left at 0 the byte size is
    // passed. DecodeBlock may move src and dst, which are locals here, so the result is read from
    // `out`.
    d.DecodeBlock(src, dst, packed.size(), units ? units : outSize);
    return out;
}

// ---------------------------------------------------------------------------
// TGA

TEST(TargaRLE, EncodeDocumentedCases) {
    struct Case {
        int depth;
        Bytes pixels;
        Bytes expected;
    };
    const Bytes A = {1, 2, 3}, B = {4, 5, 6}, C = {7, 8, 9};
    // Joins pixels and packet headers into one buffer, which lets the table below show the packet
    // structure instead of flat bytes.
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes r;
        for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
        return r;
    };
    // A header with the top bit set is a run, without it a raw packet; the low seven bits hold the
    // pixel count less one. So 0x82 repeats one pixel three times and 0x01 is followed by two raw
    // pixels. The 130 equal bytes need two runs, 0xFF for 128 and 0x81 for the last 2.
    std::vector<Case> cases = {
        {24, cat({A, A, A, B, C}), cat({{0x82}, A, {0x01}, B, C})},
        {24, cat({A, B, C}), cat({{0x02}, A, B, C})},
        {24, A, cat({{0x00}, A})},
        {24, cat({A, B, B}), cat({{0x00}, A, {0x81}, B})},
        {8, Bytes(130, 0x11), Bytes{0xFF, 0x11, 0x81, 0x11}},
        {16, Bytes{1, 2, 1, 2, 1, 3}, Bytes{0x81, 1, 2, 0x00, 1, 3}},
        // A single pixel before each pair: the worst case for 8-bit pixels.
        {8, Bytes{1, 2, 2, 3, 4, 4}, Bytes{0x00, 1, 0x81, 2, 0x00, 3, 0x81, 4}},
    };
    for (const Case& c : cases) {
        TTargaRLEDecoder enc(c.depth);
        // Bytes per pixel: 8, 16, 24 and 32 bits give 1, 2, 3 and 4. The added 1 makes a depth of
        // 15 come out as 2 bytes as well.
        const std::size_t p = static_cast<std::size_t>((c.depth + 1) / 8);
        // The target has to hold the worst case before encoding starts, because the final size is
        // known only from `stored` afterwards.
        Bytes out(TTargaRLEDecoder::MaxEncodedSize(c.pixels.size() / p, c.depth));
        const std::uint8_t* src = c.pixels.data();
        std::uint8_t* dst = out.data();
        std::size_t stored = 0;
        // The count is in pixels and `stored` receives the packed size in bytes. The buffer is
        // then cut to that size so that the comparison also catches surplus bytes.
        enc.EncodeBlock(src, dst, stored, c.pixels.size() / p);
        out.resize(stored);
        EXPECT_EQ(out, c.expected) << "depth " << c.depth << " pixels " << c.pixels.size() / p;
    }
}

TEST(TargaRLE, RawPacketsAreCutAt128AndRoundTrip) {
    // A fixed seed gives the same rows on each run, so a failing depth and count can be repeated.
    std::mt19937 rng(7);
    for (int depth : {8, 16, 24, 32}) {
        const std::size_t p = static_cast<std::size_t>((depth + 1) / 8);
        for (std::size_t count : {1u, 2u, 127u, 128u, 129u, 300u, 1000u}) {
            Bytes row(count * p);
            // Stretches of noise and of repeats.
            for (std::size_t i = 0; i < count; ++i) {
                // Stretches of 40 pixels alternate: 0 to 39 are noise, 40 to 79 repeat pixel 39,
                // 80 to 119 are noise again. Counts of 1 and 2 therefore hold noise only, while
                // 127 and above mix both kinds of packet.
                const bool repeat = (i / 40) % 2 == 1 && i > 0;
                for (std::size_t k = 0; k < p; ++k)
                    row[i * p + k] = repeat ? row[(i - 1) * p + k] : static_cast<std::uint8_t>(rng());
            }
            TTargaRLEDecoder codec(depth);
            Bytes packed(TTargaRLEDecoder::MaxEncodedSize(count, depth));
            const std::uint8_t* src = row.data();
            std::uint8_t* dst = packed.data();
            std::size_t stored = 0;
            codec.EncodeBlock(src, dst, stored, count);
            // Checked before the resize below, which would otherwise grow the buffer with zeros
            // and hide a size beyond the promised maximum.
            ASSERT_LE(stored, packed.size());
            ASSERT_LE(stored, 2 * count * p);  // the TGA writer's buffer
            packed.resize(stored);
            // A second decoder object is used so that nothing left in the encoder can help the
            // decoding.
            TTargaRLEDecoder dec(depth);
            // The buffer is count * p bytes but the decoder is asked for `count` pixels, hence the
            // separate units argument.
            EXPECT_EQ(Decode(dec, packed, count * p, 0, count), row) << depth << " " << count;
        }
    }
}

TEST(TargaRLE, DecodeRunAndRawAndSourceAdvance) {
    TTargaRLEDecoder d(24);
    // 0x81 is a run of two pixels and 0x00 one raw pixel, which together make the three pixels
    // asked for from 4 + 4 = 8 packed bytes.
    const Bytes packed = {0x81, 1, 2, 3, 0x00, 9, 9, 9, 0x55};  // last byte not needed
    Bytes out(9, 0);
    const std::uint8_t* src = packed.data();
    std::uint8_t* dst = out.data();
    d.DecodeBlock(src, dst, packed.size(), 3);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 1, 2, 3, 9, 9, 9}));
    // The source pointer tells the caller where to go on reading, so it has to stop before 0x55,
    // although that byte was offered as input.
    EXPECT_EQ(src, packed.data() + 8);  // after the last packet consumed
    EXPECT_EQ(dst, out.data());         // target unchanged
}

// A reader that reads a chunk per row, decodes one row and repositions after
// the bytes consumed; packets crossing row ends must carry over.
TEST(TargaRLE, PacketsCrossingRowEndsAreCarriedIntoTheNextRow) {
    const int width = 3;
    // Row 0: raw 2 + run of 4 (1 for row 0, 3 for row 1); row 2: raw 5 (3 + 2 into row 3), run 1.
    const Bytes packed = {0x01, 10, 11, 0x83, 20, 0x04, 30, 31, 32, 33, 34, 0x80, 40};
    const Bytes expected = {10, 11, 20, 20, 20, 20, 30, 31, 32, 33, 34, 40};
    // One decoder serves all four rows, because the pixels left over from a packet that crosses a
    // row end are kept in it between calls. A new decoder per row would read packet data as a
    // header.
    TTargaRLEDecoder d(8);
    Bytes image;
    std::size_t pos = 0;
    for (int row = 0; row < 4; ++row) {
        // Up to 2 x row bytes, as the TGA reader reads.
        const std::size_t n = std::min<std::size_t>(2 * width, packed.size() - pos);
        // The chunk is a separate allocation, so a decoder that kept a pointer into an earlier
        // chunk would be caught by ASan.
        Bytes chunk(packed.begin() + static_cast<long>(pos), packed.begin() + static_cast<long>(pos + n));
        Bytes out(width, 0xEE);
        const std::uint8_t* src = chunk.data();
        std::uint8_t* dst = out.data();
        d.DecodeBlock(src, dst, chunk.size(), width);
        // Advances by what was consumed, not by what was read. The next chunk starts there, so
        // bytes read ahead are offered again.
        pos += static_cast<std::size_t>(src - chunk.data());
        image.insert(image.end(), out.begin(), out.end());
    }
    EXPECT_EQ(image, expected);
    EXPECT_EQ(pos, packed.size());
    // Zero pending pixels shows that the last packet was used up exactly and nothing would leak
    // into a following image.
    EXPECT_EQ(d.PendingPixels(), 0u);
}

TEST(TargaRLE, InputEndingEarlyKeepsTheRestAndReadsNothingOutside) {
    // The raw pixel 1 2 3 is written; 0x85 then announces six pixels but only two of the three
    // colour bytes follow, so no part of that pixel may reach the output.
    TTargaRLEDecoder d(24);
    // Run packet whose pixel is cut, then nothing.
    EXPECT_EQ(Decode(d, Bytes{0x00, 1, 2, 3, 0x85, 7, 7}, 9), (Bytes{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    TTargaRLEDecoder e(32);
    // 0x03 announces four raw pixels of 4 bytes. One is whole and the second has a single byte, so
    // just the first is written. The units are 2 because 8 output bytes are two pixels.
    EXPECT_EQ(Decode(e, Bytes{0x03, 1, 2, 3, 4, 5}, 8, 0xEE, 2), (Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
    TTargaRLEDecoder f(8);
    // Empty input arrives as a null source pointer and must leave the output as it was.
    EXPECT_EQ(Decode(f, Bytes{}, 2), (Bytes{0xEE, 0xEE}));
}

// ---------------------------------------------------------------------------
// PackBits, PCX, PSP

struct RleCase {
    // The name is printed on failure, since the cases of one decoder share a single assertion.
    const char* name;
    Bytes packed;
    std::size_t outSize;
    // Has outSize bytes, with 0xEE at the places where the input ends before the output is full.
    Bytes expected;
};

// Runs each case on a newly made decoder, so a packet cut short in one case cannot affect the
// next. D needs a default constructor and TDecoder as its base.
template <class D>
void RunCases(const std::vector<RleCase>& cases) {
    for (const RleCase& c : cases) {
        D d;
        EXPECT_EQ(Decode(d, c.packed, c.outSize), c.expected) << c.name;
    }
}

TEST(PackBits, Cases) {
    // A header of 0 to 127 copies that many bytes plus one, 129 to 255 repeats the next byte 257
    // minus header times, and 128 does nothing. So 0xFE gives 257 - 254 = 3 copies, and 0x81 asks
    // for 128, of which only the 4 that fit are written.
    RunCases<TPackbitsRLEDecoder>({
        {"repeat", {0xFE, 0x41}, 3, {0x41, 0x41, 0x41}},
        {"noop", {0x80, 0x00, 0x42}, 1, {0x42}},
        {"copy", {0x02, 0x41, 0x42, 0x43}, 3, {0x41, 0x42, 0x43}},
        {"copy cut to output", {0x03, 1, 2, 3, 4}, 2, {1, 2}},
        {"copy cut to input", {0x05, 1, 2}, 4, {1, 2, 0xEE, 0xEE}},
        {"repeat cut to output", {0x81, 9}, 4, {9, 9, 9, 9}},
        {"repeat without its byte", {0xFD}, 2, {0xEE, 0xEE}},
        {"mixed", {0x00, 5, 0xFF, 6, 0x01, 7, 8}, 5, {5, 6, 6, 7, 8}},
    });
}

TEST(PCXRLE, Cases) {
    // A byte with both top bits set is a run whose length is in the low six bits: 0xC3 is 3 and
    // 0xFF is 63. An empty run, 0xC0, still owns the byte after it, so 0x55 is skipped and not
    // taken as a literal.
    RunCases<TPCXRLEDecoder>({
        {"run", {0xC3, 0x07}, 3, {7, 7, 7}},
        {"literal", {0x41}, 1, {0x41}},
        {"empty run", {0xC0, 0x55, 0x41}, 1, {0x41}},
        {"run cut to output", {0xFF, 0x01}, 4, {1, 1, 1, 1}},
        {"run without its byte", {0x41, 0xC5}, 3, {0x41, 0xEE, 0xEE}},
        {"input ends", {0x01, 0x02}, 4, {1, 2, 0xEE, 0xEE}},
    });
}

TEST(PSPRLE, Cases) {
    // Above 128 the header is a run of header minus 128, so 0x83 is 3; below it, the header is the
    // plain number of bytes to copy, without the extra one that PackBits adds. A zero header
    // therefore copies nothing and the next byte is a header again.
    RunCases<TPSPRLEDecoder>({
        {"run", {0x83, 0x09}, 3, {9, 9, 9}},
        {"copy", {0x02, 0x01, 0x02}, 2, {1, 2}},
        {"output beyond size dropped", {0x84, 5, 0x02, 1, 2}, 3, {5, 5, 5}},
        {"copy cut to input", {0x04, 1, 2}, 4, {1, 2, 0xEE, 0xEE}},
        {"run without its byte", {0x01, 3, 0x85}, 3, {3, 0xEE, 0xEE}},
        {"zero-length copy", {0x00, 0x81, 4}, 1, {4}},
    });
}

TEST(Decoders, OnlyTargaAndDeflateMoveThePointers) {
    const Bytes packed = {0x00, 0x41, 0x00, 0x42};
    Bytes out(2);
    TPackbitsRLEDecoder pb;
    TPCXRLEDecoder pcx;
    TPSPRLEDecoder psp;
    TCCITTMHDecoder mh(0, 8, false, false);
    TCCITTFax3Decoder g3(0, 8, false, false);
    TThunderDecoder thunder(2);
    // Called through the base class, as callers that pick a decoder at run time do. The input has
    // no meaning for most of these formats; what counts is that both pointers stay where they
    // were.
    for (TDecoder* d : std::initializer_list<TDecoder*>{&pb, &pcx, &psp, &mh, &g3, &thunder}) {
        const std::uint8_t* src = packed.data();
        std::uint8_t* dst = out.data();
        d->DecodeBlock(src, dst, packed.size(), out.size());
        EXPECT_EQ(src, packed.data());
        EXPECT_EQ(dst, out.data());
        // Starts at 99 so that a decoder which leaves `stored` alone is told apart from one that
        // sets it to 0. These classes do not encode, and a stored size of 0 is how they report it.
        std::size_t stored = 99;
        d->EncodeBlock(src, dst, stored, 2);
        EXPECT_EQ(stored, 0u);
    }
    // A TGA run packet whose pixel is cut by the end of the block is not
    // consumed: the next block starts again at its header.
    TTargaRLEDecoder tga(24);
    // The raw packet takes 4 bytes. The run header 0x81 at offset 4 has two of its three pixel
    // bytes, so the source stops at 4 and a caller that reads on gets the whole packet again.
    const Bytes cut = {0x00, 1, 2, 3, 0x81, 4, 5};
    Bytes px(6, 0);
    const std::uint8_t* src = cut.data();
    std::uint8_t* dst = px.data();
    tga.DecodeBlock(src, dst, cut.size(), 2);
    EXPECT_EQ(src, cut.data() + 4);
}

// ---------------------------------------------------------------------------
// CCITT

// Packs a string of '0'/'1' (spaces ignored) into bytes, most significant first.
Bytes Bits(const std::string& s) {
    // Counts only the accepted characters, so marks such as '|' are skipped like spaces and do not
    // align anything; padding has to be spelled out as zeros. A new zero byte starts at each
    // eighth bit, which leaves the tail of the last byte clear: "10011" becomes 0x98.
    Bytes out;
    int n = 0;
    for (char c : s) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

TEST(CCITT, ModifiedHuffmanRows) {
    {
        // The arguments are the T4 options, the width in pixels, the word alignment and the
        // reversed bit order, as the cases below show one by one.
        TCCITTMHDecoder d(0, 8, false, false);
        // White 8 completes the row.
        EXPECT_EQ(Decode(d, Bits("10011"), 1), (Bytes{0x00}));
    }
    {
        TCCITTMHDecoder d(0, 8, false, false);
        // White 0, black 8.
        EXPECT_EQ(Decode(d, Bits("00110101 000101"), 1), (Bytes{0xFF}));
    }
    {
        // Two rows of width 10: each row starts on a new packed byte and white.
        // Row 1: white 3 (1000) black 2 (11) white 5 (1100); row 2: white 0, black 10 (0000100).
        TCCITTMHDecoder d(0, 10, false, false);
        // The first row has 4 + 2 + 4 = 10 code bits, and the six zeros fill it up to the byte
        // border where the second row begins. Its pixels 00011000 00 give 0x18 0x00; ten black
        // pixels give 0xFF 0xC0, with the padding bits of the output row clear.
        const Bytes packed = Bits("1000 11 1100 000000 | 00110101 0000100 0");
        EXPECT_EQ(Decode(d, packed, 4), (Bytes{0x18, 0x00, 0xFF, 0xC0}));
    }
    {
        // Word aligned: the second row starts at an even offset.
        TCCITTMHDecoder d(0, 8, true, false);
        // The first row fits in byte 0, so without alignment the second would start at byte 1.
        // With it, the zero byte at offset 1 is skipped and reading goes on at offset 2.
        const Bytes packed = Bits("10011 000 | 00000000 | 00110101 000101 00");
        EXPECT_EQ(Decode(d, packed, 2), (Bytes{0x00, 0xFF}));
    }
    {
        // Reversed bit order: every packed byte reversed before decoding.
        TCCITTMHDecoder d(0, 8, false, true);
        Bytes packed = Bits("00110101 000101");
        // Mirrors each byte: bit i counted from the low end moves to bit i counted from the high
        // end. The decoder has to undo this, and the result must equal the white 0, black 8 case
        // above.
        for (auto& b : packed) {
            std::uint8_t r = 0;
            for (int i = 0; i < 8; ++i)
                if (b & (1 << i)) r |= static_cast<std::uint8_t>(0x80 >> i);
            b = r;
        }
        EXPECT_EQ(Decode(d, packed, 1), (Bytes{0xFF}));
    }
}

TEST(CCITT, MakeUpCodesAndTruncatedRuns) {
    // Width 80: white 64 (11011) + white 4 (1011), black 12 (0000111).
    TCCITTMHDecoder d(0, 80, false, false);
    // A run of 64 or more is a make-up code plus a final code below 64, here 64 + 4 = 68 white
    // pixels. That is eight zero bytes and half of the ninth, so the 12 black pixels fill 0x0F and
    // 0xFF.
    Bytes out = Decode(d, Bits("11011 1011 0000111"), 10);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0xFF}));
    // The data ends: the rest is white (cleared), nothing else is written.
    TCCITTMHDecoder e(0, 16, false, false);
    // White 2 and black 4 give 0x3C. The output was prefilled with 0xEE, so the zeros that follow
    // show that the decoder clears its target itself.
    EXPECT_EQ(Decode(e, Bits("0111 011"), 4), (Bytes{0x3C, 0, 0, 0}));
}

TEST(CCITT, Fax3SynchronisesOnEndOfLine) {
    TCCITTFax3Decoder d(0, 8, false, false);
    // EOL, white 2 black 4 white 2; fill bits, EOL, white 0 black 8; EOL EOL (end).
    const Bytes packed = Bits("000000000001 0111 011 0111  0000 000000000001 00110101 000101 "
                              "000000000001 000000000001");
    // The four fill zeros merely lengthen the zeros in front of the second end-of-line. The two
    // codes at the end follow each other without pixels, so they produce no extra row.
    EXPECT_EQ(Decode(d, packed, 2), (Bytes{0x3C, 0xFF}));
    // Garbage before the first end-of-line is skipped.
    TCCITTFax3Decoder e(0, 8, false, false);
    // The eight leading bits hold no eleven zeros in a row, so they cannot pass for an end-of-line
    // and are not decoded as runs either.
    EXPECT_EQ(Decode(e, Bits("1011 0110 000000000001 00110101 000101"), 1), (Bytes{0xFF}));
    EXPECT_EQ(d.T4Options(), 0u);
}

TEST(CCITT, Fax3ShortRowKeepsLaterRowsInPlace) {
    // Width 16 (2 bytes a row). Row 0: white 4, black 4, then an end-of-line
    // after only 8 pixels. Row 1: white 0, black 12. Row 1 must start at
    // byte 2, not right after the short row's last pixel.
    TCCITTFax3Decoder d(5, 16, false, false);
    // Row 0 stops at 8 of 16 pixels and its second byte stays white. The end-of-line that cut it
    // short also opens row 1, so it must not be searched for again. Row 1 gets 12 black pixels,
    // 0xFF 0xF0.
    const Bytes packed = Bits("000000000001 1011 011 000000000001 00110101 0000111 0111");
    EXPECT_EQ(Decode(d, packed, 4), (Bytes{0x0F, 0x00, 0xFF, 0xF0}));
    EXPECT_EQ(d.T4Options(), 5u);
}

// The plain form of both fax decoders: bit by bit through the code trees.
// The decoders walk the trees through a lookup table and must give exactly
// the same bytes.
struct PlainFax {
    // The decoder under test lends its own code trees, so the comparison covers the lookup table
    // and the row rules, while the codes themselves are covered by the hand-made streams. It is a
    // reference, so the decoder must outlive this object.
    const TCCITTDecoder& trees;
    const std::uint8_t* data;
    // Both count bits, not bytes; `pos` is the next bit to read.
    std::size_t bits, pos = 0;
    int Bit() {
        // Takes bits from the high end of each byte: pos 10 is in byte 1, shifted right by 5.
        // There is no range check here, so callers compare pos with bits first.
        const int b = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
        ++pos;
        return b;
    }
    // The run, -1 / -2 for the row-ending codes; `out` when the bits ran out.
    std::int32_t Run(int colour, bool& out) {
        std::int32_t run = 0;
        // Goes round once per code: make-up codes add to the run and the first code below 64 ends
        // it, so 64 followed by 4 returns 68.
        for (;;) {
            std::size_t node = 0;
            for (;;) {
                // The bits may end in the middle of a code. The make-up codes summed so far are
                // still returned, and `out` tells the caller that the run has no proper end.
                if (pos >= bits) {
                    out = true;
                    return run;
                }
                const std::int32_t child = trees.Tree(colour)[node].child[Bit()];
                // Index 0 is the root, which is never a child, so 0 marks a bit sequence that
                // belongs to no code. The bits read up to here stay consumed.
                if (child == 0) return -2;
                node = static_cast<std::size_t>(child);
                if (trees.Tree(colour)[node].leaf) break;
            }
            const std::int32_t v = trees.Tree(colour)[node].value;
            // A negative leaf value is a signal, not a length, so it is returned as it stands and
            // any make-up sum before it is dropped.
            if (v < 0) return v;
            // Noise can hold a long chain of make-up codes. The cap keeps the sum far below the
            // limit of a 32-bit integer, and callers clip the run to the row width anyway.
            run = std::min<std::int32_t>(run + v, 1 << 28);
            if (v < 64) return run;
        }
    }
    // Sets n pixels to black by OR, so the buffer must start cleared. For example from 4, n 4
    // turns 0x00 into 0x0F. Pixels past the end of the buffer are dropped.
    static void Set(Bytes& out, std::size_t row, std::size_t from, std::size_t n) {
        for (std::size_t x = from; x < from + n; ++x)
            if (row + x / 8 < out.size()) out[row + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
};

Bytes PlainMH(const TCCITTDecoder& trees, const Bytes& in, std::size_t size, int width, bool word) {
    Bytes out(size, 0);
    PlainFax f{trees, in.data(), in.size() * 8};
    // Output rows begin on whole bytes: width 10 takes (10 + 7) / 8 = 2 bytes.
    const std::size_t w = static_cast<std::size_t>(width), rowBytes = (w + 7) / 8;
    std::size_t row = 0, x = 0;
    int colour = 0;
    while (f.pos < f.bits && row < size) {
        bool end = false;
        // The `end` flag needs no test here: it is set only when the bits are used up, and then
        // the loop condition stops the decoding after this run has been drawn.
        const std::int32_t r = f.Run(colour, end);
        if (r > 0) {
            // A run longer than the rest of the row is cut at the row end; the surplus is not
            // carried into the next row.
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(r), w - x);
            if (colour) PlainFax::Set(out, row, x, n);
            x += n;
            if (x >= w) {
                row += rowBytes;
                x = 0;
                // Each row starts on a new byte of the packed data, so pos 10 moves to 16, while
                // 16 stays. The min keeps the position within the data.
                f.pos = std::min(f.bits, (f.pos + 7) / 8 * 8);
                // For the word-aligned form an odd byte offset moves on by one more byte: pos 5
                // goes to 8 above, which is byte 1, and then to 16.
                if (word && (f.pos / 8) % 2) f.pos = std::min(f.bits, f.pos + 8);
                // A row begins with white whatever colour ended the last one. The `continue` is
                // needed to get past the colour flip below.
                colour = 0;
                continue;
            }
        }
        // Also reached for a zero-length run and for a broken or row-ending code: neither moves x,
        // and decoding goes on in the other colour within the same row.
        colour ^= 1;
    }
    return out;
}

Bytes PlainFax3(const TCCITTDecoder& trees, const Bytes& in, std::size_t size, int width) {
    Bytes out(size, 0);
    PlainFax f{trees, in.data(), in.size() * 8};
    const std::size_t w = static_cast<std::size_t>(width), rowBytes = (w + 7) / 8;
    std::size_t row = 0;
    // True when the last row was ended by an end-of-line code that Run has already consumed. The
    // next row then starts right away; searching again would lose it.
    bool eol = false;
    while (f.pos < f.bits && row < size) {
        if (!eol) {
            // Looks for eleven zeros in a row at any bit position; a one starts the count afresh.
            // This skips garbage as well as the fill bits before the code.
            int zeros = 0;
            while (zeros < 11 && f.pos < f.bits) zeros = f.Bit() ? 0 : zeros + 1;
            if (zeros < 11) break;
            // More than eleven zeros are fill, so reading continues to the one bit that closes the
            // end-of-line. If the data ends first, there is no further row.
            bool one = false;
            while (!one && f.pos < f.bits) one = f.Bit();
            if (!one) break;
        }
        eol = false;
        std::size_t x = 0;
        for (int colour = 0;; colour ^= 1) {
            bool end = false;
            const std::int32_t r = f.Run(colour, end);
            // Only -1 is a true end-of-line. After -2, a broken code, the row ends too, but the
            // next row has to be found by a new search.
            if (r == -1) eol = true;
            if (r < 0) break;
            // A zero run gives n = 0 and just switches the colour, which is how a row that starts
            // with black is written.
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(r), w - x);
            if (colour) PlainFax::Set(out, row, x, n);
            x += n;
            if (x >= w || end) break;
        }
        // A row without pixels takes no space in the output, so end-of-line codes in sequence add
        // no blank rows. A short row still takes its full rowBytes, which keeps the later rows in
        // place.
        if (x > 0) row += rowBytes;
    }
    return out;
}

TEST(CCITT, LookupDecodingEqualsThePlainTreeWalk) {
    std::mt19937 rng(11);
    // Streams built from real codes (so rows form) mixed with noise.
    const char* pieces[] = {"000000000001", "0111", "011", "10011", "000101", "11011", "00110101",
                            "0000111", "0000001111", "00000001000", "1", "0", "0000000000001"};
    for (int round = 0; round < 300; ++round) {
        std::string s;
        const int n = 5 + static_cast<int>(rng() % 200);
        // Pieces are picked without regard to colour, so many land where they are no valid code.
        // That brings the error paths into play along with whole rows.
        for (int i = 0; i < n; ++i) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        const Bytes in = Bits(s);
        const int width = 1 + static_cast<int>(rng() % 300);
        // Room for one to six rows of this width, often fewer than the stream holds, so stopping
        // at a full buffer is tried as well.
        const std::size_t size = (static_cast<std::size_t>(width) + 7) / 8 * (1 + rng() % 6);
        const bool word = rng() & 1;
        TCCITTMHDecoder mh(0, width, word, false);
        // The plain decoders start from a zeroed buffer, so the fill is 0 here too. The assertion
        // stops at the first difference, and the round number is enough to find it again with the
        // fixed seed.
        ASSERT_EQ(Decode(mh, in, size, 0), PlainMH(mh, in, size, width, word)) << round;
        TCCITTFax3Decoder g3(0, width, false, false);
        ASSERT_EQ(Decode(g3, in, size, 0), PlainFax3(g3, in, size, width)) << round;
    }
}

// ---------------------------------------------------------------------------
// Deflate

Bytes Compress(const Bytes& data) {
    // compressBound gives the largest size the output can need; compress2 then replaces n with the
    // size used, and the buffer is cut to it. The result is a full zlib stream with its header and
    // checksum.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(n);
    return out;
}

TEST(LZ77, ResetPerBlockDecodesIndependentStreams) {
    const Bytes a(1000, 'a'), b = {1, 2, 3, 4, 5};
    const Bytes pa = Compress(a), pb = Compress(b);
    // The second argument asks for a new inflate state at each block. Without it the second stream
    // would meet a state that has already reached its end.
    TLZ77Decoder d(Z_PARTIAL_FLUSH, true);
    d.StartDecoding();
    EXPECT_EQ(Decode(d, pa, a.size()), a);
    EXPECT_EQ(d.ZLibResult(), Z_STREAM_END);
    EXPECT_EQ(Decode(d, pb, b.size()), b);
    d.FinishDecoding();
}

// Without the checksum: the same output as inflate over the zlib stream for
// whole, damaged and cut streams and for every header inflate refuses.
TEST(LZ77, SkippingTheChecksumGivesTheSameOutput) {
    Bytes data(20000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * i) >> 7);
    const Bytes good = Compress(data);
    struct Case {
        const char* what;
        Bytes packed;
    };
    std::vector<Case> cases = {{"whole", good}, {"empty", {}}, {"one byte", {0x78}}, {"header only", {0x78, 0x9C}}};
    // The zlib stream ends with its checksum, so changing the last byte leaves the compressed data
    // itself intact.
    Bytes badSum = good;
    badSum.back() ^= 1;
    cases.push_back({"wrong checksum", badSum});
    // Three bytes end just after the header, half ends inside the data, and a cut of two bytes
    // falls within the four-byte checksum, where the output is already complete.
    for (std::size_t cut : {std::size_t(3), good.size() / 2, good.size() - 2})
        cases.push_back({"cut", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))});
    Bytes flipped = good;
    flipped[good.size() / 3] ^= 0x10;
    cases.push_back({"damaged data", flipped});
    // Refused: a bad check, not deflate, a 64K window, a preset dictionary;
    // taken: smaller windows.
    for (const auto& [cmf, flg] : std::vector<std::pair<int, int>>{
             {0x78, 0x9D}, {0x79, 0x9C}, {0x88, 0x98}, {0x78, 0xBB}, {0x08, 0x1D}, {0x68, 0x81}}) {
        // Only the two header bytes are replaced. zlib wants them, read as one big-endian number,
        // to be a multiple of 31: 0x789C is 30876 = 31 x 996, and 0x789D leaves a remainder of 1.
        // The dictionary and 64K cases pass that check and are refused for what they ask for.
        Bytes h = good;
        h[0] = static_cast<std::uint8_t>(cmf);
        h[1] = static_cast<std::uint8_t>(flg);
        cases.push_back({cmf == 0x08 || cmf == 0x68 ? "small window" : "refused header", h});
    }
    // Both reset at each block, so one pair of decoders can go through all the cases, even after a
    // failed one. The third argument turns the checksum off.
    TLZ77Decoder plain(Z_PARTIAL_FLUSH, true), fast(Z_PARTIAL_FLUSH, true, true);
    plain.StartDecoding();
    fast.StartDecoding();
    for (const auto& c : cases) {
        // The full size lets the stream run to its end; 700 bytes stop it early because the output
        // is full.
        for (std::size_t size : {data.size(), std::size_t(700)}) {
            // Equal prefill in both buffers makes the comparison cover the untouched bytes too, so
            // output that stops at different places is seen.
            Bytes want(size, 0xA5), got(size, 0xA5);
            const std::uint8_t* src = c.packed.data();
            std::uint8_t* a = want.data();
            plain.DecodeBlock(src, a, c.packed.size(), size);
            // DecodeBlock has moved the pointer, so it goes back to the start before the second
            // decoder reads the same data.
            src = c.packed.data();
            std::uint8_t* b = got.data();
            fast.DecodeBlock(src, b, c.packed.size(), size);
            EXPECT_EQ(got, want) << c.what;
            EXPECT_EQ(b - got.data(), a - want.data()) << c.what;
            // Compared as a std::string, since == on two char pointers would compare addresses. A
            // header that is refused must end in a data error or, for the preset dictionary, in
            // zlib's request for it.
            if (std::string(c.what) == "refused header") {
                EXPECT_TRUE(fast.ZLibResult() == Z_DATA_ERROR || fast.ZLibResult() == Z_NEED_DICT);
            }
        }
    }
    plain.FinishDecoding();
    fast.FinishDecoding();
}

TEST(LZ77, PointersAndReadoutsFollowInflate) {
    const Bytes data(300, 7);
    const Bytes packed = Compress(data);
    // Without the reset per block, the second call below carries on in the same stream.
    TLZ77Decoder d(Z_PARTIAL_FLUSH, false);
    d.StartDecoding();
    Bytes out(100);
    const std::uint8_t* src = packed.data();
    std::uint8_t* dst = out.data();
    d.DecodeBlock(src, dst, packed.size(), out.size());  // output space runs out
    EXPECT_EQ(dst, out.data() + 100);
    EXPECT_EQ(d.AvailableOutput(), 0u);
    EXPECT_EQ(d.ZLibResult(), Z_OK);
    // What was consumed and what is left have to add up to the whole input, wherever inflate chose
    // to stop.
    EXPECT_EQ(static_cast<std::size_t>(src - packed.data()) + d.AvailableInput(), packed.size());
    Bytes rest(250);
    // Only the target moves to a new buffer. The source stays where the first call left it, and
    // AvailableInput supplies the matching size.
    dst = rest.data();
    d.DecodeBlock(src, dst, d.AvailableInput(), rest.size());
    EXPECT_EQ(d.ZLibResult(), Z_STREAM_END);
    // Of the 300 bytes 100 came out before, so 200 go into the 250 offered and 50 stay free.
    EXPECT_EQ(d.AvailableOutput(), 50u);
    EXPECT_EQ(src, packed.data() + packed.size());
    d.FinishDecoding();
}

TEST(LZ77, CorruptDataIsNoErrorAndFinishWithoutStartIs) {
    TLZ77Decoder d(Z_FINISH, false);
    d.StartDecoding();
    // The header is valid. The low three bits of the next byte, 0xFF, then mean a last block of
    // type 3, which deflate does not allow, so inflate reports an error that the decoder keeps as
    // a result code instead of throwing.
    EXPECT_NO_THROW(Decode(d, Bytes{0x78, 0x9C, 0xFF, 0xFF, 0xFF}, 10));
    EXPECT_LT(d.ZLibResult(), 0);
    d.FinishDecoding();
    // This decoder was never started, so there is no inflate state to close, and FinishDecoding
    // reports that as an exception.
    TLZ77Decoder e(Z_FINISH, false);
    try {
        e.FinishDecoding();
        FAIL();
    } catch (const EGraphicCompression& x) {
        EXPECT_STREQ(x.what(), "LZ77 decompression error.");
    }
}

// ---------------------------------------------------------------------------
// ThunderScan

TEST(Thunder, RunsDeltasAndRaw) {
    {
        // Width 8 (4 bytes a row): raw 5, run 2, deltas +1 -1 (skip), 3-bit +3 (skip).
        TThunderDecoder d(8);
        // The top two bits choose the meaning: 0xC0 sets a pixel from the low four bits, 0x00
        // repeats the last pixel, 0x40 holds three 2-bit deltas and 0x80 two 3-bit ones. The delta
        // values 2 and 4 are the skip codes, which write no pixel.
        const Bytes packed = {0xC5, 0x02, 0x40 | (1 << 4) | (3 << 2) | 2, 0x80 | (3 << 3) | 4};
        // Pixels: 5, 5, 5, 6, 5, 8 -> 0x55 0x56 0x58 and the fourth byte untouched.
        EXPECT_EQ(Decode(d, packed, 4), (Bytes{0x55, 0x56, 0x58, 0xEE}));
    }
    {
        // A run is cut at the row end; the next row starts on its own bytes.
        TThunderDecoder d(4);
        // 7 plus a run of 2 leaves one free pixel, so the run of 63 fills just that one. The other
        // 62 are dropped, unlike a TGA packet, and the next byte begins row 2 with pixel 1.
        EXPECT_EQ(Decode(d, Bytes{0xC7, 0x02, 0x3F, 0xC1}, 4), (Bytes{0x77, 0x77, 0x10, 0xEE}));
        // An odd remainder leaves the low half clear.
        TThunderDecoder e(4);
        EXPECT_EQ(Decode(e, Bytes{0xC7, 0x02}, 4), (Bytes{0x77, 0x70, 0xEE, 0xEE}));
    }
    {
        // Odd width: rows of 3 pixels in 2 bytes; each row starts from last pixel 0.
        TThunderDecoder d(3);
        const std::uint8_t plusOne = 0x40 | (1 << 4) | (2 << 2) | 2;
        // The second row counts 1, 2, 3 from zero, giving 0x12 0x30. If the 9 of the row above
        // were carried over, it would be 10, 11, 12.
        EXPECT_EQ(Decode(d, Bytes{0xC9, 0xC9, 0xC9, plusOne, plusOne, plusOne}, 4), (Bytes{0x99, 0x90, 0x12, 0x30}));
    }
}

// ---------------------------------------------------------------------------
// JPEG inside TIFF

// A baseline JPEG of w x h with the given components (1 or 3), as libjpeg writes it.
Bytes MakeJpeg(int w, int h, int components, int quality = 90) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The standard handler ends the process on a library error, which is enough for input that the
    // test makes itself.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and may replace it as it grows; mem and size are final only
    // after jpeg_finish_compress.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // The defaults would halve the chroma resolution of colour images. Factors of 1 match tags
    // without subsampling, which the sampling check in the tests relies on.
    if (components == 3)
        for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    Bytes row(static_cast<std::size_t>(w * components));
    for (int y = 0; y < h; ++y) {
        // A slanted ramp that wraps at 256, so neighbouring columns, rows and colour channels
        // differ.
        for (int x = 0; x < w * components; ++x) row[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(x * 7 + y * 3);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(mem, mem + size);
    // The memory destination allocates with malloc, so the caller has to free it, after the copy
    // above.
    free(mem);
    jpeg_destroy_compress(&c);
    return out;
}

TImageProperties JpegProps(int w, int h, int stripRows, int samples) {
    TImageProperties p;
    p.PixelWidth = w;
    p.PixelHeight = h;
    // A one-element list gives the rows per strip for the whole picture; RowCursor is left at its
    // default until a test moves it.
    p.StripRows = {static_cast<std::uint32_t>(stripRows)};
    p.SampleCount = static_cast<std::uint8_t>(samples);
    p.SampleBits = 8;
    p.PlaneLayout = 1;
    p.Scheme = samples == 3 ? SchemeRGB : SchemeGrey;
    p.LineBytes = static_cast<std::uint32_t>(w * samples);
    return p;
}

std::string JpegError(TImageProperties props, const Bytes& jpeg, std::size_t unpacked) {
    TTIFFJPEGDecoder d(props);
    // Outside the try block, so an exception from starting is not mistaken for one about the
    // strip. An empty result means that the strip was decoded without an exception.
    d.StartDecoding();
    try {
        Decode(d, jpeg, unpacked);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

TEST(TIFFJPEG, ChecksAgainstTheTags) {
    const Bytes strip16 = MakeJpeg(16, 16, 3);
    // A picture of 32 rows in strips of 8 expects 8 rows here, but the JPEG has 16. The cases
    // below likewise differ from the JPEG in one respect each, so the message shows which check
    // fired.
    EXPECT_EQ(JpegError(JpegProps(16, 32, 8, 3), strip16, 16 * 48), "Improper JPEG strip/tile size.");
    EXPECT_EQ(JpegError(JpegProps(16, 16, 16, 1), strip16, 16 * 16), "Improper JPEG component count.");
    TImageProperties p = JpegProps(16, 16, 16, 3);
    p.SampleBits = 12;
    EXPECT_EQ(JpegError(p, strip16, 16 * 48), "Improper JPEG data precision.");
    p = JpegProps(16, 16, 16, 3);
    p.ChromaSubsampling = {2, 2};
    EXPECT_EQ(JpegError(p, strip16, 16 * 48), "Improper JPEG sampling factors.");
    // A line is 16 x 3 = 48 bytes, so 5 bytes beyond 16 lines is no whole number of lines.
    EXPECT_EQ(JpegError(JpegProps(16, 16, 16, 3), strip16, 16 * 48 + 5), "Fractional JPEG scanline unsupported.");
    EXPECT_EQ(JpegError(JpegProps(16, 16, 16, 3), strip16, 16 * 48), "");
    // The last strip of a picture is shorter: PixelHeight - RowCursor rows.
    p = JpegProps(16, 40, 24, 3);
    // Row 24 of 40 leaves 16 rows, fewer than the 24 of a full strip, and that is the height of
    // the JPEG.
    p.RowCursor = 24;
    EXPECT_EQ(JpegError(p, strip16, 16 * 48), "");
}

TEST(TIFFJPEG, RowsComeOutBlueGreenRed) {
    const Bytes jpeg = MakeJpeg(8, 8, 3, 100);
    TImageProperties p = JpegProps(8, 8, 8, 3);
    TTIFFJPEGDecoder d(p);
    d.StartDecoding();
    const Bytes out = Decode(d, jpeg, 8 * 24);
    d.FinishDecoding();
    // Decode the same data with libjpeg in red-green-blue order.
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&c, TRUE);
    // Has to come after jpeg_read_header, which sets the colour defaults, and before
    // jpeg_start_decompress, which acts on them.
    c.out_color_space = JCS_RGB;
    jpeg_start_decompress(&c);
    Bytes rgb(8 * 24);
    for (int y = 0; y < 8; ++y) {
        JSAMPROW r = rgb.data() + y * 24;
        jpeg_read_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    // Compares pixel by pixel with the outer two channels swapped; both sides decode with libjpeg,
    // so they must be equal exactly.
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        ASSERT_EQ(out[i], rgb[i + 2]);
        ASSERT_EQ(out[i + 1], rgb[i + 1]);
        ASSERT_EQ(out[i + 2], rgb[i]);
    }
}

TEST(TIFFJPEG, EarlyEndWarnsThroughTheWarningChannel) {
    Bytes jpeg = MakeJpeg(32, 32, 3);
    // Half the data keeps the header and the first rows, so decoding can start and then runs out
    // of input.
    jpeg.resize(jpeg.size() / 2);
    std::vector<std::string> warnings;
    // Collects the warnings for as long as the object lives. It is declared after the vector it
    // writes to, so it is gone before the vector is.
    ScopedWarningSink sink([&](const std::string& w) { warnings.push_back(w); });
    TImageProperties p = JpegProps(32, 32, 32, 3);
    TTIFFJPEGDecoder d(p);
    d.StartDecoding();
    EXPECT_NO_THROW(Decode(d, jpeg, 32 * 96));
    d.FinishDecoding();
    ASSERT_FALSE(warnings.empty());
    // Searches the whole list, because the library may add other warnings about the damaged data.
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "JPEG decompression error. Unexpected end of input."),
              warnings.end());
}

TEST(TIFFJPEG, BogusTablesAndLibraryErrors) {
    TImageProperties p = JpegProps(8, 8, 8, 3);
    // A tables field may hold only tables. With a full image libjpeg finds picture data in it, and
    // the error comes at StartDecoding, before a strip is seen.
    p.JpegTableData = MakeJpeg(8, 8, 3);  // a whole image, not tables only
    TTIFFJPEGDecoder d(p);
    try {
        d.StartDecoding();
        FAIL();
    } catch (const EGraphicCompression& e) {
        EXPECT_STREQ(e.what(), "Bogus JPEG tables field.");
    }
    TImageProperties q = JpegProps(8, 8, 8, 3);
    const std::string msg = JpegError(q, Bytes{0x00, 0x01, 0x02, 0x03}, 8 * 24);
    // rfind with position 0 tests for a prefix. The rest of the message, the number and the text,
    // is left open.
    EXPECT_EQ(msg.rfind("JPEG error #", 0), 0u) << msg;
}

// ---------------------------------------------------------------------------
// Against libtiff: strips made by tiffcp from public images.

#ifdef VELMARO_HAVE_LIBTIFF
struct TiffStrips {
    std::uint32_t width = 0, height = 0, rowsPerStrip = 0;
    // The initial values stand for tags that a file may omit; TIFFGetField leaves its target alone
    // when the tag is missing, which is why t4 must start at 0.
    std::uint16_t samples = 1, bits = 1, photometric = 0, fillOrder = 1, planar = 1;
    std::uint16_t subH = 1, subV = 1;
    std::uint32_t t4 = 0;
    Bytes tables;
    // Two lists with the same index: the bytes of a strip as stored in the file, and libtiff's
    // decoding of them.
    std::vector<Bytes> raw, decoded;
};

// Collects the tags and, for each strip, both the raw and the decoded bytes. False means that the
// file could not be opened or a strip could not be read; the handle is closed on each of those
// paths.
bool ReadStrips(const std::filesystem::path& file, TiffStrips& s, bool jpegRgb = false) {
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) return false;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &s.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &s.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &s.rowsPerStrip);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &s.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &s.fillOrder);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &s.planar);
    TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &s.t4);
    if (s.photometric == PHOTOMETRIC_YCBCR) TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &s.subH, &s.subV);
    std::uint32_t tableCount = 0;
    void* tableData = nullptr;
    // The table memory belongs to libtiff and goes away with TIFFClose, so it is copied.
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tableCount, &tableData) && tableData)
        s.tables.assign(static_cast<std::uint8_t*>(tableData), static_cast<std::uint8_t*>(tableData) + tableCount);
    // Makes libtiff turn YCbCr into full-size RGB. It has to be set before TIFFStripSize and the
    // reading below, as both depend on it.
    if (jpegRgb) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const tstrip_t n = TIFFNumberOfStrips(tif);
    tmsize_t* counts = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
    for (tstrip_t i = 0; i < n; ++i) {
        Bytes raw(static_cast<std::size_t>(TIFFRawStripSize(tif, i)));
        // A raw read leaves the bit order as it is in the file, so the tests tell the decoder when
        // FillOrder is 2.
        const tmsize_t got = TIFFReadRawStrip(tif, i, raw.data(), static_cast<tmsize_t>(raw.size()));
        if (got < 0) {
            TIFFClose(tif);
            return false;
        }
        raw.resize(static_cast<std::size_t>(got));
        Bytes dec(static_cast<std::size_t>(TIFFStripSize(tif)));
        const tmsize_t dn = TIFFReadEncodedStrip(tif, i, dec.data(), static_cast<tmsize_t>(dec.size()));
        if (dn < 0) {
            TIFFClose(tif);
            return false;
        }
        // TIFFStripSize is the size of a full strip; the last one may be shorter, and the cut size
        // is what the tests ask their decoder for.
        dec.resize(static_cast<std::size_t>(dn));
        s.raw.push_back(std::move(raw));
        s.decoded.push_back(std::move(dec));
    }
    TIFFClose(tif);
    return true;
}

// Shared set-up for the tests that need both the public images and the tiffcp tool. Without
// either, the macros decide whether the test is skipped or fails.
class TiffcpOracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (velmaro::test::TestDataDir().empty()) VELMARO_SKIP_OR_FAIL("no test data");
        VELMARO_REQUIRE_TOOL("tiffcp");
    }
    // tiffcp `args` over a public image into the temp dir.
    std::filesystem::path Make(const std::string& source, const std::string& args, const std::string& name) {
        const auto in = velmaro::test::TestDataDir() / source;
        // An empty path means there is nothing to test, either because the image is absent or
        // because tiffcp refused the options. Callers pass over it and count the files they did
        // check.
        if (!std::filesystem::exists(in)) return {};
        const auto out = dir_ / name;
        const std::string cmd = "tiffcp " + args + " '" + in.string() + "' '" + out.string() + "' 2>/dev/null";
        if (velmaro::test::RunCommand(cmd) != 0) return {};
        return out;
    }
    // Tests reuse one file name for all their variants, so each output has to be read before the
    // next Make replaces it.
    velmaro::test::TempDir dir_;
};

// Size of one unpacked strip, with each line rounded up to whole bytes. With 61 rows in strips of
// 8, strip 7 has 61 - 56 = 5 rows. If the file gives a huge number of rows per strip, the picture
// height limits it.
std::size_t StripBytes(const TiffStrips& s, std::size_t strip) {
    const std::size_t line = (std::size_t(s.width) * s.bits * s.samples + 7) / 8;
    const std::size_t rows = std::min<std::size_t>(s.rowsPerStrip, s.height - strip * s.rowsPerStrip);
    return line * rows;
}

TEST_F(TiffcpOracle, Fax3OneDimensional) {
    int checked = 0;
    for (const char* src : {"libtiff/miniswhite-1c-1b.tiff", "pillow/tiff/hopper_g4.tif"}) {
        for (const char* opts : {"-c g3:1d -r 16", "-c g3:1d:fill -r 7", "-c g3:1d -f lsb2msb"}) {
            const auto file = Make(src, opts, "fax.tif");
            if (file.empty()) continue;
            TiffStrips s;
            ASSERT_TRUE(ReadStrips(file, s));
            // One decoder goes through all strips of a file, so it must start each block anew. The
            // options come from the file's own tag, and the last argument reverses the bits for
            // lsb2msb.
            TCCITTFax3Decoder d(s.t4, static_cast<int>(s.width), false, s.fillOrder == 2);
            for (std::size_t i = 0; i < s.raw.size(); ++i) {
                const Bytes out = Decode(d, s.raw[i], StripBytes(s, i));
                ASSERT_EQ(out, s.decoded[i]) << src << " " << opts << " strip " << i;
            }
            ++checked;
        }
    }
    // Without this count a run in which no image was found would pass as if it had tested
    // something.
    if (!checked) VELMARO_SKIP_OR_FAIL("no source images");
}

TEST_F(TiffcpOracle, PackBits) {
    int checked = 0;
    for (const char* src : {"libtiff/rgb-3c-8b.tiff", "libtiff/minisblack-1c-8b.tiff", "libtiff/miniswhite-1c-1b.tiff",
                            "libtiff/palette-1c-4b.tiff"}) {
        const auto file = Make(src, "-c packbits -r 9", "pb.tif");
        if (file.empty()) continue;
        TiffStrips s;
        ASSERT_TRUE(ReadStrips(file, s));
        TPackbitsRLEDecoder d;
        for (std::size_t i = 0; i < s.raw.size(); ++i)
            ASSERT_EQ(Decode(d, s.raw[i], s.decoded[i].size()), s.decoded[i]) << src << " strip " << i;
        ++checked;
    }
    if (!checked) VELMARO_SKIP_OR_FAIL("no source images");
}

TEST_F(TiffcpOracle, Deflate) {
    int checked = 0;
    for (const char* src : {"libtiff/rgb-3c-8b.tiff", "libtiff/minisblack-1c-8b.tiff", "pillow/tiff/hopper.tif"}) {
        const auto file = Make(src, "-c zip -r 10", "zip.tif");
        if (file.empty()) continue;
        TiffStrips s;
        ASSERT_TRUE(ReadStrips(file, s));
        // Each strip is a zlib stream of its own, hence the reset per block with a single
        // StartDecoding for the file.
        TLZ77Decoder d(Z_PARTIAL_FLUSH, true);
        d.StartDecoding();
        for (std::size_t i = 0; i < s.raw.size(); ++i)
            ASSERT_EQ(Decode(d, s.raw[i], s.decoded[i].size()), s.decoded[i]) << src << " strip " << i;
        d.FinishDecoding();
        ++checked;
    }
    if (!checked) VELMARO_SKIP_OR_FAIL("no source images");
}

TEST_F(TiffcpOracle, LZW) {
    // tiffcp's strips in the current form (strips of a few rows and whole
    // pictures in one strip), and the old bit-reversed form as libtiff's
    // own test file holds it.
    int checked = 0;
    // ASSERT macros return from the lambda only, so a failed file leaves `checked` as it was and
    // the loop goes on to the next one.
    const auto decodeAll = [&](const std::filesystem::path& file, const std::string& what) {
        TiffStrips s;
        ASSERT_TRUE(ReadStrips(file, s)) << what;
        TTIFFLZWDecoder d;
        for (std::size_t i = 0; i < s.raw.size(); ++i) {
            ASSERT_EQ(Decode(d, s.raw[i], s.decoded[i].size()), s.decoded[i]) << what << " strip " << i;
            // Output that matches could still come from a stream the decoder took for damaged, so
            // the flag is checked separately.
            EXPECT_FALSE(d.Corrupted()) << what << " strip " << i;
        }
        ++checked;
    };
    for (const char* src : {"libtiff/rgb-3c-8b.tiff", "libtiff/minisblack-1c-8b.tiff", "libtiff/palette-1c-4b.tiff",
                            "libtiff/miniswhite-1c-1b.tiff", "pillow/tiff/hopper.tif"}) {
        for (const char* opts : {"-c lzw -r 7", "-c lzw -r 100000", "-c lzw -s -r 64"}) {
            const auto file = Make(src, opts, "lzw.tif");
            if (!file.empty()) decodeAll(file, std::string(src) + " " + opts);
        }
    }
    const auto old = velmaro::test::TestDataDir() / "libtiff/quad-lzw-compat.tiff";
    if (std::filesystem::exists(old)) {
        TiffStrips s;
        ASSERT_TRUE(ReadStrips(old, s));
        ASSERT_FALSE(s.raw.empty());
        ASSERT_GE(s.raw[0].size(), 2u);
        // The first code is the clear code 256 in nine bits. Packed from the low end its first
        // byte is 0x00; in the current form, packed from the high end, it would be 0x80.
        EXPECT_EQ(s.raw[0][0], 0x00);  // the old form's first code
        decodeAll(old, "quad-lzw-compat");
    }
    if (!checked) VELMARO_SKIP_OR_FAIL("no source images");
}

TEST_F(TiffcpOracle, JPEG) {
    int checked = 0;
    struct Variant {
        const char* src;
        const char* opts;
    };
    for (const Variant v : {Variant{"libtiff/rgb-3c-8b.tiff", "-c jpeg:r -r 16"},
                            Variant{"pillow/tiff/hopper.tif", "-c jpeg:r:75 -r 32"},
                            Variant{"libtiff/minisblack-1c-8b.tiff", "-c jpeg -r 16"},
                            Variant{"libtiff/rgb-3c-8b.tiff", "-c jpeg -r 16"}}) {
        const auto file = Make(v.src, v.opts, "jpeg.tif");
        if (file.empty()) continue;
        TiffStrips s;
        // The last argument asks libtiff for RGB, so files stored as YCbCr can be compared by
        // pixel too.
        ASSERT_TRUE(ReadStrips(file, s, true));
        TImageProperties p;
        p.PixelWidth = static_cast<std::int32_t>(s.width);
        p.PixelHeight = static_cast<std::int32_t>(s.height);
        p.StripRows = {s.rowsPerStrip};
        p.SampleCount = static_cast<std::uint8_t>(s.samples);
        p.SampleBits = static_cast<std::uint8_t>(s.bits);
        p.PlaneLayout = s.planar;
        p.Scheme = s.photometric == PHOTOMETRIC_YCBCR ? SchemeYCbCr : (s.samples == 3 ? SchemeRGB : SchemeGrey);
        if (s.photometric == PHOTOMETRIC_YCBCR) p.ChromaSubsampling = {static_cast<std::uint8_t>(s.subH), static_cast<std::uint8_t>(s.subV)};
        p.JpegTableData = s.tables;
        // Bytes in an unpacked line, after any subsampled chroma has been brought to full size.
        p.LineBytes = s.width * s.samples;
        TTIFFJPEGDecoder d(p);
        d.StartDecoding();
        int maxDiff = 0;
        for (std::size_t i = 0; i < s.raw.size(); ++i) {
            // Rows left below the cursor, at most a full strip.
            const std::size_t rows = std::min<std::size_t>(s.rowsPerStrip, s.height - p.RowCursor);
            const Bytes out = Decode(d, s.raw[i], rows * p.LineBytes);
            ASSERT_EQ(out.size(), s.decoded[i].size());
            for (std::size_t k = 0; k < out.size(); ++k) {
                // libtiff gives red, green, blue; we give blue, green, red.
                std::size_t j = k;
                // Mirrors the channel within its pixel: k = 3 looks at 5, k = 4 at itself, k = 5
                // at 3. Grey images keep j = k.
                if (s.samples == 3) j = k - k % 3 + (2 - k % 3);
                maxDiff = std::max(maxDiff, std::abs(int(out[k]) - int(s.decoded[i][j])));
            }
            // Moved after each strip, because the height expected of the next JPEG depends on how
            // many rows are still to come.
            p.RowCursor += static_cast<std::uint32_t>(rows);
        }
        d.FinishDecoding();
        // The same pixels as libtiff's own decoding, subsampled chroma included.
        EXPECT_EQ(maxDiff, 0) << v.src << " " << v.opts;
        ++checked;
    }
    if (!checked) VELMARO_SKIP_OR_FAIL("no source images");
}

// libtiff decodes ThunderScan strips (it cannot write them): a strip written
// raw, decoded by both.
TEST(Thunder, AgreesWithLibtiff) {
    velmaro::test::TempDir dir;
    TIFFSetWarningHandler(nullptr);
    struct Case {
        int width, height;
        Bytes packed;
    };
    const std::vector<Case> cases = {
        {6, 4, {0xC5, 0x03, 0xC1, 0xC2, 0xC7, 0x02, 0xC1, 0xC2, 0xC3, 0x40 | 0x15, 0x02, 0xC9, 0xC1, 0x04, 0x80 | 0x1A}},
        {5, 3, {0xC2, 0x40 | 0x15, 0xC4, 0xC8, 0x80 | 0x1A, 0x40 | 0x3F, 0x01, 0xCF, 0x40 | 0x37, 0x80 | 0x3D}},
    };
    for (const Case& c : cases) {
        const auto file = dir / "thunder.tif";
        TIFF* out = TIFFOpen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, c.width);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, c.height);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 4);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, c.height);
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_THUNDERSCAN);
        // The raw write goes past the compressor, so the hand-made bytes are stored as they are
        // under the ThunderScan tag.
        TIFFWriteRawStrip(out, 0, const_cast<std::uint8_t*>(c.packed.data()), static_cast<tmsize_t>(c.packed.size()));
        // Closing writes out the directory, so it must happen before ReadStrips opens the same
        // file.
        TIFFClose(out);
        TiffStrips s;
        ASSERT_TRUE(ReadStrips(file, s));
        TThunderDecoder d(c.width);
        // A fill of 0 matches the zeroed buffer in ReadStrips, so pixels that neither decoder
        // writes compare equal.
        EXPECT_EQ(Decode(d, c.packed, s.decoded[0].size(), 0), s.decoded[0]) << c.width;
    }
}

// Modified Huffman and its word-aligned form, written by libtiff itself.
TEST(LibtiffOracle, ModifiedHuffman) {
    velmaro::test::TempDir dir;
    TIFFSetWarningHandler(nullptr);
    // libtiff may have been built without this encoder; the refusal is handled below and should
    // not print errors.
    TIFFSetErrorHandler(nullptr);
    // 203 pixels leave 5 unused bits in the 26th byte of a row, and 61 rows in strips of 8 end
    // with a short strip of 5, so both uneven ends are covered.
    const std::uint32_t w = 203, h = 61;
    const std::size_t line = (w + 7) / 8;
    Bytes image(line * h);
    std::mt19937 rng(3);
    // Row y has stripes of 1 + y % 13 pixels, with about one pixel in seven inverted, which mixes
    // long runs with very short ones.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            if (((x / (1 + y % 13)) + (rng() % 7 == 0)) % 2) image[y * line + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    int checked = 0;
    for (int compression : {COMPRESSION_CCITTRLE, COMPRESSION_CCITTRLEW}) {
        const auto file = dir / "mh.tif";
        TIFF* out = TIFFOpen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 8);
        TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
        bool ok = true;
        // Stops at the first row that fails; the file is closed in either case before the result
        // is looked at.
        for (std::uint32_t y = 0; y < h && ok; ++y) ok = TIFFWriteScanline(out, image.data() + y * line, y, 0) >= 0;
        TIFFClose(out);
        if (!ok) continue;  // this libtiff does not encode the scheme
        TiffStrips s;
        if (!ReadStrips(file, s)) continue;
        // Compared with the picture written: libtiff's own reading of the
        // word-aligned form shifts rows, so the encoder's input is the oracle.
        TCCITTMHDecoder d(0, static_cast<int>(w), compression == COMPRESSION_CCITTRLEW, false);
        for (std::size_t i = 0; i < s.raw.size(); ++i) {
            const std::size_t bytes = StripBytes(s, i);
            // Strip i starts 8 rows of 26 bytes, or 208 bytes, after the one before it.
            const Bytes expected(image.begin() + static_cast<long>(i * 8 * line),
                                 image.begin() + static_cast<long>(i * 8 * line + bytes));
            ASSERT_EQ(Decode(d, s.raw[i], bytes), expected) << compression << " strip " << i;
            if (compression == COMPRESSION_CCITTRLE) {
                ASSERT_EQ(expected, s.decoded[i]);
            }
        }
        ++checked;
    }
    if (!checked) GTEST_SKIP() << "libtiff cannot write modified Huffman";
}
// Two-dimensional fax coding, group 4 and group 3 with T4Options bit 0:
// strips made by tiffcp from public bilevel images, decoded strip by strip
// and compared with libtiff's decoding.
TEST_F(TiffcpOracle, FaxTwoDimensional) {
    int checked = 0;
    for (const char* src : {"libtiff/miniswhite-1c-1b.tiff", "pillow/tiff/hopper_g4.tif", "pillow/tiff/pport_g4.tif"}) {
        for (const char* opts : {"-c g4 -r 16", "-c g4", "-c g3:2d -r 7", "-c g3:2d:fill -r 5", "-c g3:2d -f lsb2msb"}) {
            const auto file = Make(src, opts, "fax2d.tif");
            if (file.empty()) continue;
            TiffStrips s;
            ASSERT_TRUE(ReadStrips(file, s));
            // The scheme is taken from the option text, since TiffStrips does not keep the
            // compression tag.
            const bool group4 = std::string(opts).find("g4") != std::string::npos;
            // The group 3 options do not apply to group 4, so 0 is passed for it. For group 3 bit
            // 0 of the file's options marks the two-dimensional coding.
            TCCITTMRDecoder d(group4 ? 0 : s.t4, static_cast<int>(s.width), group4, s.fillOrder == 2);
            for (std::size_t i = 0; i < s.raw.size(); ++i)
                ASSERT_EQ(Decode(d, s.raw[i], StripBytes(s, i)), s.decoded[i]) << src << " " << opts << " strip " << i;
            ++checked;
        }
    }
    if (!checked) GTEST_SKIP() << "no source images";
}
#endif

// Hand-coded group 4 rows of 8 pixels: horizontal mode (white 0, black 8),
// then vertical mode 0 twice against that row; a pass over a black run.
TEST(FaxMR, HandCodedRows) {
    struct Case {
        const char* what;
        Bytes packed;
        Bytes expected;
    };
    const Case cases[] = {
        // V0 against the all-white first row: a white row.
        {"white row", {0x80}, {0x00}},
        // 001 | 00110101 (white 0) | 000101 (black 8) | 1 1 (V0, V0).
        {"horizontal then vertical", {0x26, 0xA2, 0xE0}, {0xFF, 0xFF}},
        // 001 | 0111 (white 2) | 11 (black 2) | 1 (V0: white to the end);
        // then 0001 (pass over the black run: white to 4) | 1 (white to the end).
        {"pass mode", {0x2F, 0xC6}, {0x30, 0x00}},
        // End of block after one row: the second row stays white.
        {"end of block", {0x80, 0x01, 0x00, 0x10}, {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        // A new decoder per case starts from the imaginary white row that group 4 uses as the
        // reference for its first row. The third argument selects group 4, which has no
        // end-of-line codes between rows.
        TCCITTMRDecoder d(0, 8, true, false);
        // Rows of 8 pixels take one byte each, so the expected size is also the number of rows to
        // decode.
        EXPECT_EQ(Decode(d, c.packed, c.expected.size()), c.expected) << c.what;
    }
}

}  // namespace
