// The LZW decoder under GIF's and TIFF's code-width rules: hand-written code
// streams for the rules that matter, and round trips through a plain
// reference encoder written here for each of the three bit layouts.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "codecs/tiff_writer.h"
#include "tests/support/lzw_reference.h"
#include "tests/support/test_support.h"

#ifdef VELMARO_HAVE_LIBTIFF
#include <tiffio.h>
#endif

using namespace velmaro;
using Bytes = std::vector<std::uint8_t>;
using velmaro::test::CodeWriter;
using velmaro::test::GifBlocks;
using velmaro::test::GifCodes;
using velmaro::test::ReferenceEncode;

namespace {

Bytes DecodeGif(const Bytes& encoded, int w, int h, int colourBits, TGifLzwOutcome* outcome = nullptr,
                bool interlaced = false) {
    Bytes pixels(static_cast<std::size_t>(w * h), 0);
    Bytes copy = encoded;  // exactly its size
    const TGifLzwOutcome o = DecodeGifLzw(copy, w, h, interlaced, colourBits, pixels);
    if (outcome) *outcome = o;
    return pixels;
}

Bytes DecodeTiff(const Bytes& packed, std::size_t size, TTIFFLZWDecoder& d) {
    Bytes out(size, 0xEE);
    Bytes copy = packed;
    const std::uint8_t* src = copy.data();
    std::uint8_t* dst = out.data();
    d.DecodeBlock(src, dst, copy.size(), size);
    EXPECT_EQ(src, copy.data());
    EXPECT_EQ(dst, out.data());
    return out;
}

Bytes Noise(std::size_t n, unsigned levels, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // Runs and noise mixed, so that long strings and table resets both occur.
    for (std::size_t i = 0; i < n; ++i) b[i] = (rng() % 4 == 0) ? static_cast<std::uint8_t>(rng() % levels)
                                                                 : (i ? b[i - 1] : 0);
    return b;
}

TEST(GifLzw, CodesUnderTheGifRules) {
    struct Case {
        const char* what;
        unsigned codeSize;
        int colourBits;
        std::vector<std::pair<unsigned, unsigned>> codes;
        int w, h;
        Bytes pixels;
    };
    const std::vector<Case> cases = {
        {"literals and a repeated string", 2, 2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, 4, 1, {1, 2, 1, 2}},
        {"a code equal to the next free code repeats the last string and its first pixel",
         2, 2, {{4, 3}, {3, 3}, {6, 3}, {5, 3}}, 3, 1, {3, 3, 3}},
        {"code size below the table's bits: only codes below the clear code are literals",
         2, 8, {{4, 3}, {3, 3}, {0, 3}, {6, 3}, {5, 4}}, 4, 1, {3, 0, 3, 0}},
        {"code size above the table's bits: pixels masked to the table", 3, 1,
         {{8, 4}, {3, 4}, {2, 4}, {9, 4}}, 2, 1, {1, 0}},
        {"double clear is one clear", 2, 2, {{4, 3}, {4, 3}, {1, 3}, {5, 3}}, 1, 1, {1}},
        {"no clear code at the start", 2, 2, {{1, 3}, {2, 3}, {6, 3}, {5, 4}}, 4, 1, {1, 2, 1, 2}},
        {"an end code before the picture is complete leaves the rest at 0", 2, 2,
         {{4, 3}, {3, 3}, {5, 3}}, 3, 1, {3, 0, 0}},
        {"pixels past the picture are dropped", 2, 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}}, 2, 1, {1, 2}},
    };
    for (const auto& c : cases) {
        TGifLzwOutcome o;
        EXPECT_EQ(DecodeGif(GifCodes(c.codeSize, c.codes), c.w, c.h, c.colourBits, &o), c.pixels) << c.what;
        EXPECT_FALSE(o.Corrupted()) << c.what;
    }
}

TEST(GifLzw, DamageIsReportedAndNothingIsReadOutside) {
    TGifLzwOutcome o;
    // The data end before the picture is complete: the rest stays 0.
    // (The padding bits of the last byte read as two codes 0.)
    Bytes px = DecodeGif(GifCodes(2, {{4, 3}, {1, 3}, {2, 3}}), 8, 1, 2, &o);
    EXPECT_EQ(px, (Bytes{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(o.dataEnded);
    // No terminator and a sub-block length running past the data.
    Bytes cut = GifCodes(2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}});
    cut.pop_back();
    cut[1] = 200;
    px = DecodeGif(cut, 8, 1, 2, &o);
    EXPECT_EQ(px, (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(o.dataEnded);
    // The picture completes exactly as the data end: no damage.
    DecodeGif(GifCodes(2, {{4, 3}, {1, 3}, {2, 3}}), 2, 1, 2, &o);
    EXPECT_FALSE(o.Corrupted());
    // Code sizes outside 2..9 are clamped and mark the data as damaged.
    for (unsigned size : {0u, 1u, 10u, 255u}) {
        DecodeGif(GifCodes(size, {{4, 3}, {1, 3}}), 2, 1, 2, &o);
        EXPECT_TRUE(o.codeSizeOutOfRange) << size;
    }
    // A prefix chain that loops: code 7 is defined with itself as prefix.
    DecodeGif(GifCodes(2, {{4, 3}, {0, 3}, {7, 3}, {6, 3}, {7, 4}, {5, 4}}), 64, 64, 2, &o);
    EXPECT_TRUE(o.chainTooLong);
    // Empty data and a zero-sized picture.
    DecodeGif(Bytes{}, 2, 2, 2, &o);
    EXPECT_TRUE(o.dataEnded);
    DecodeGif(GifCodes(2, {{4, 3}}), 0, 0, 2, &o);
    EXPECT_FALSE(o.Corrupted());
}

TEST(GifLzw, InterlacedRowsFollowTheFourPasses) {
    // Row y of a 1 x h picture gets the value of its place in the pass order.
    for (int h : {1, 2, 3, 4, 5, 8, 9, 10, 17}) {
        Bytes order;
        for (int start : {0, 4, 2, 1})
            for (int y = start; y < h; y += start == 0 ? 8 : (start == 4 ? 8 : (start == 2 ? 4 : 2)))
                order.push_back(static_cast<std::uint8_t>(y));
        Bytes seq(static_cast<std::size_t>(h));
        for (int i = 0; i < h; ++i) seq[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        const Bytes px = DecodeGif(GifBlocks(8, ReferenceEncode(seq, 8, false, 0)), 1, h, 8, nullptr, true);
        Bytes want(static_cast<std::size_t>(h));
        for (int i = 0; i < h; ++i) want[order[static_cast<std::size_t>(i)]] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(px, want) << h;
    }
}

TEST(GifLzw, RoundTripsThroughTheTableResets) {
    for (unsigned bits : {2u, 4u, 8u}) {
        const Bytes data = Noise(300000, 1u << bits, bits);
        TGifLzwOutcome o;
        const Bytes px = DecodeGif(GifBlocks(bits, ReferenceEncode(data, bits, false, 0)), 600, 500,
                                   static_cast<int>(bits), &o);
        EXPECT_EQ(px, data) << bits;
        EXPECT_FALSE(o.Corrupted());
    }
}

TEST(TIFFLZW, BothBitLayoutsRoundTripStripByStrip) {
    TTIFFLZWDecoder d;
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const Bytes data = Noise(70000 * seed, 256, seed);
        // Current form: most significant bit first, early change.
        const Bytes msb = ReferenceEncode(data, 8, true, 1);
        EXPECT_EQ(DecodeTiff(msb, data.size(), d), data);
        EXPECT_FALSE(d.Corrupted());
        EXPECT_EQ(d.Produced(), data.size());
        // Old form: bit-reversed, no early change; starts 00 01.
        const Bytes lsb = ReferenceEncode(data, 8, false, 0);
        ASSERT_EQ(lsb[0], 0x00);
        ASSERT_EQ(lsb[1] & 1, 1);
        EXPECT_EQ(DecodeTiff(lsb, data.size(), d), data);
        EXPECT_FALSE(d.Corrupted());
    }
}

TEST(TIFFLZW, ShortOutputDamageAndTruncation) {
    TTIFFLZWDecoder d;
    const Bytes data = Noise(5000, 256, 9);
    const Bytes packed = ReferenceEncode(data, 8, true, 1);
    // An output smaller than the strip takes its first bytes only.
    Bytes out = DecodeTiff(packed, 100, d);
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 100));
    // Packed bytes cut short: what they hold, the rest untouched.
    out = DecodeTiff(Bytes(packed.begin(), packed.begin() + 200), data.size(), d);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Bytes(data.begin(), data.begin() + 100));
    EXPECT_EQ(out.back(), 0xEE);
    EXPECT_FALSE(d.Corrupted());
    // A code beyond the next free one ends the strip as damaged.
    CodeWriter w(true);
    w.Put(256, 9);
    w.Put(65, 9);
    w.Put(300, 9);
    out = DecodeTiff(w.Data(), 4, d);
    EXPECT_EQ(out, (Bytes{65, 0xEE, 0xEE, 0xEE}));
    EXPECT_TRUE(d.Corrupted());
    EXPECT_EQ(d.Produced(), 1u);
    // Nothing to decode.
    out = DecodeTiff(Bytes{}, 3, d);
    EXPECT_EQ(out, Bytes(3, 0xEE));
}

// The table decoder against the plain chain-walking one: the same bytes
// (and the same untouched rest), the same count and the same damage flag,
// for outputs of the strip's size, shorter and longer.
void ExpectAsReference(const Bytes& packed, std::size_t size, const std::string& what) {
    TTIFFLZWDecoder d;
    for (const std::size_t n : {size, size / 3, std::size_t(1), size + 1000}) {
        Bytes want(n, 0xA5), got(n, 0xA5);
        const TTiffLzwReferenceResult r = TiffLzwReference(packed, want);
        const std::uint8_t* src = packed.data();
        std::uint8_t* dst = got.data();
        d.DecodeBlock(src, dst, packed.size(), n);
        ASSERT_EQ(got, want) << what << ", output " << n;
        ASSERT_EQ(d.Produced(), r.produced) << what << ", output " << n;
        ASSERT_EQ(d.Corrupted(), r.corrupted) << what << ", output " << n;
    }
}

#ifdef VELMARO_HAVE_LIBTIFF
// The raw strips of a TIFF file and the unpacked size of each.
std::vector<std::pair<Bytes, std::size_t>> RawStrips(const std::filesystem::path& file) {
    std::vector<std::pair<Bytes, std::size_t>> strips;
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) return strips;
    const tstrip_t n = TIFFNumberOfStrips(tif);
    const tmsize_t unpacked = TIFFStripSize(tif);
    for (tstrip_t i = 0; i < n; ++i) {
        Bytes raw(static_cast<std::size_t>(TIFFRawStripSize(tif, i)));
        const tmsize_t got = TIFFReadRawStrip(tif, i, raw.data(), static_cast<tmsize_t>(raw.size()));
        if (got < 0) continue;
        raw.resize(static_cast<std::size_t>(got));
        strips.emplace_back(std::move(raw), static_cast<std::size_t>(unpacked));
    }
    TIFFClose(tif);
    return strips;
}

TEST(TIFFLZW, TableDecoderMatchesThePlainOneOnRealStrips) {
    VELMARO_REQUIRE_TOOL("tiffcp");
    test::TempDir dir;
    const auto plain = dir / "plain.tif";
    WriteTiffFile(plain, test::MakePhotoLike(301, 203, 5));
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"lzw", "lzw:2"}) {
        const auto out = dir / (std::string(kind[3] ? "pred" : "lzw") + ".tif");
        ASSERT_EQ(test::RunCommand("tiffcp -r 16 -c " + std::string(kind) + " '" + plain.string() + "' '" +
                                   out.string() + "'"), 0);
        files.push_back(out);
    }
    // The old bit-reversed form.
    files.push_back(test::TestData("libtiff") / "quad-lzw-compat.tiff");
    files.push_back(test::TestData("libtiff") / "lzw-single-strip.tiff");
    for (const auto& f : files) {
        const auto strips = RawStrips(f);
        ASSERT_FALSE(strips.empty()) << f;
        for (std::size_t i = 0; i < strips.size(); ++i)
            ExpectAsReference(strips[i].first, strips[i].second, f.filename().string() + " strip " + std::to_string(i));
    }
}
#endif

TEST(TIFFLZW, TableDecoderMatchesThePlainOneOnDamagedData) {
    // GIF files: LZW of other rules, as foreign bytes.
    for (const auto& e : std::filesystem::directory_iterator(test::TestData("pygif"))) {
        if (e.path().extension() != ".gif") continue;
        const Bytes file = test::ReadFileBytes(e.path());
        ExpectAsReference(file, 4 * file.size() + 64, e.path().filename().string());
    }
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u}) {
        std::mt19937 rng(seed);
        const std::string what = "seed " + std::to_string(seed);
        const Bytes data = Noise(2000 + rng() % 30000, seed % 2 ? 256 : 4, seed);
        for (const bool msb : {true, false}) {
            const Bytes good = ReferenceEncode(data, 8, msb, msb ? 1 : 0);
            ExpectAsReference(good, data.size(), what + " valid");
            // Flipped bits, a few and many.
            for (unsigned flips : {1u, 5u, 60u}) {
                Bytes bad = good;
                for (unsigned k = 0; k < flips; ++k) bad[2 + rng() % (bad.size() - 2)] ^= std::uint8_t(1u << (rng() % 8));
                ExpectAsReference(bad, data.size(), what + " flipped");
            }
            // Cut short at a random byte.
            ExpectAsReference(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(rng() % good.size())),
                              data.size(), what + " cut");
        }
        // Random bytes, in both forms.
        Bytes noise(1 + rng() % 5000);
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
        ExpectAsReference(noise, 20000, what + " noise");
        if (noise.size() >= 2) noise[0] = 0x00, noise[1] |= 1;
        ExpectAsReference(noise, 20000, what + " noise, old form");
        // Codes near the next free one: repeats of the last string, codes
        // past it, clears and end codes, at the widths the decoder reads.
        CodeWriter w(true);
        unsigned next = 258, width = 9;
        bool fresh = true;
        for (int i = 0; i < 6000; ++i) {
            const unsigned pick = rng() % 100;
            unsigned code = pick < 2 ? 256 : pick < 3 ? 257 : pick < 40 ? rng() % 256 : pick < 97 ? next - rng() % 3 : next + 1;
            if (fresh && code >= 256 && code != 256 && pick < 97) code = rng() % 256;
            w.Put(code, width);
            if (code == 256) {
                next = 258, width = 9, fresh = true;
            } else if (fresh) {
                fresh = false;
            } else if (next < 4096) {
                ++next;
                if (next < 4096 && next >= (1u << width) - 1 && width < 12) ++width;
            }
        }
        ExpectAsReference(w.Data(), 40000, what + " near codes");
    }
}

}  // namespace
