// TColorManager: a table of (scheme, bits, samples, options) cases against
// hand-computed pixels, the palette builders, the gamma table, and every
// error text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/color_manager.h"
#include "platform/errors.h"

using namespace velmaro;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One row of the conversion table. The fields feed the manager's setters in
// ConvertsAsComputedByHand, so a new row needs no new test code, only pixels worked out by hand.
struct Case {
    const char* name;
    ColorSchemeKind src, dst;
    int srcBits, dstBits, srcSamples, dstSamples;
    std::uint8_t srcOptions, dstOptions;
    // More than one entry makes the test pass the data as planar. A plane may be empty when the
    // conversion must not read it, as in the fourth-plane case.
    std::vector<Bytes> planes;  // one (interleaved) or one per plane
    std::size_t count;
    // Bit 0x80 stands for the first pixel of each group of eight. A clear bit leaves the target
    // pixel alone and consumes no source pixel, so masked rows carry fewer source pixels than
    // count.
    std::uint8_t mask;
    // Often filled with 0xEE rather than zero, so that a byte the conversion must leave alone can
    // be told from one it wrote as 0.
    Bytes target;    // initial target bytes
    Bytes expected;  // target after the conversion
};

// Expected values follow integer rules that truncate. 16 to 8 bits is v * 255 / 65535, so 0x1234 =
// 4660 gives 18, 0x00FF gives 0 and 0x8000 gives 127. Narrow samples spread over the full range:
// 2-bit 0, 1, 2, 3 become 0, 5, 10, 15 in 4 bits. CMYK is (255 - ink) * (255 - K) / 255: ink 100
// with K 50 gives 155 * 205 / 255 = 124. YCbCr rounds and clamps: Y 100 with Cr 50 gives red 100 -
// 109, stored as 0.
const Case kCases[] = {
    {"RGB to BGR", SchemeRGB, SchemeBGR, 8, 8, 3, 3, 0, 0, {{10, 20, 30, 40, 50, 60}}, 2, 0xFF, Bytes(6), {30, 20, 10, 60, 50, 40}},
    {"RGB to RGB", SchemeRGB, SchemeRGB, 8, 8, 3, 3, 0, 0, {{10, 20, 30}}, 1, 0xFF, Bytes(3), {10, 20, 30}},
    {"BGR to RGBA", SchemeBGR, SchemeRGBA, 8, 8, 3, 4, 0, 0, {{1, 2, 3}}, 1, 0xFF, Bytes(4, 0xEE), {3, 2, 1, 0xEE}},
    {"BGRA to BGRA copies alpha", SchemeBGRA, SchemeBGRA, 8, 8, 4, 4, 0, 0, {{1, 2, 3, 4}}, 1, 0xFF, Bytes(4), {1, 2, 3, 4}},
    {"BGR to BGRA leaves alpha", SchemeBGR, SchemeBGRA, 8, 8, 3, 4, 0, 0, {{1, 2, 3, 5, 6, 7}}, 2, 0xFF, Bytes(8, 0xEE), {1, 2, 3, 0xEE, 5, 6, 7, 0xEE}},
    {"RGBA to BGR drops alpha", SchemeRGBA, SchemeBGR, 8, 8, 4, 3, 0, 0, {{1, 2, 3, 4, 5, 6, 7, 8}}, 2, 0xFF, Bytes(6), {3, 2, 1, 7, 6, 5}},
    {"RGB 16 to BGR 8, swapped", SchemeRGB, SchemeBGR, 16, 8, 3, 3, OptSwap, 0, {{0x12, 0x34, 0xFF, 0xFF, 0x00, 0xFF}}, 1, 0xFF, Bytes(3), {0, 255, 18}},
    {"RGB 16 to BGR 8, machine order", SchemeRGB, SchemeBGR, 16, 8, 3, 3, 0, 0, {{0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x00}}, 1, 0xFF, Bytes(3), {0, 255, 18}},
    {"RGB 8 to BGR 16", SchemeRGB, SchemeBGR, 8, 16, 3, 3, OptSwap, 0, {{1, 2, 255}}, 1, 0xFF, Bytes(6), {255, 255, 2, 2, 1, 1}},
    {"RGB 16 to RGB 16, swapped", SchemeRGB, SchemeRGB, 16, 16, 3, 3, OptSwap, 0, {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}}, 1, 0xFF, Bytes(6), {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}},
    {"RGBA 16 to BGRA 8 alpha scaled", SchemeRGBA, SchemeBGRA, 16, 8, 4, 4, OptSwap, 0, {{0, 0, 0, 0, 0, 0, 0x80, 0x00}}, 1, 0xFF, Bytes(4), {0, 0, 0, 127}},
    {"gamma on the target", SchemeRGB, SchemeBGR, 8, 8, 3, 3, 0, OptGamma, {{0, 128, 255}}, 1, 0xFF, Bytes(3), {255, 186, 0}},
    {"planar RGB to BGR", SchemeRGB, SchemeBGR, 8, 8, 3, 3, 0, 0, {{1, 4}, {2, 5}, {3, 6}}, 2, 0xFF, Bytes(6), {3, 2, 1, 6, 5, 4}},
    {"planar RGB, fourth plane not read", SchemeRGB, SchemeBGRA, 8, 8, 3, 4, 0, 0, {{1}, {2}, {3}, {}}, 1, 0xFF, Bytes(4, 0xEE), {3, 2, 1, 0xEE}},
    {"mask AA", SchemeRGB, SchemeBGR, 8, 8, 3, 3, 0, 0,
     {{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}}, 8, 0xAA, Bytes(24, 0xEE),
     {1, 1, 1, 0xEE, 0xEE, 0xEE, 2, 2, 2, 0xEE, 0xEE, 0xEE, 3, 3, 3, 0xEE, 0xEE, 0xEE, 4, 4, 4, 0xEE, 0xEE, 0xEE}},
    {"grey 4 to 8", SchemeGrey, SchemeGrey, 4, 8, 1, 1, 0, 0, {{0x01, 0x2F}}, 4, 0xFF, Bytes(4), {0, 17, 34, 255}},
    {"grey 8 copy", SchemeGrey, SchemeGrey, 8, 8, 1, 1, 0, 0, {{9, 8, 7}}, 3, 0xFF, Bytes(3), {9, 8, 7}},
    {"grey 16 to 8 swapped", SchemeGrey, SchemeGrey, 16, 8, 1, 1, OptSwap, 0, {{0xFF, 0x00, 0x01, 0x01}}, 2, 0xFF, Bytes(2), {254, 1}},
    {"grey 8 to 16", SchemeGrey, SchemeGrey, 8, 16, 1, 1, 0, 0, {{1, 255}}, 2, 0xFF, Bytes(4), {1, 1, 255, 255}},
    {"grey-alpha first sample", SchemeGreyAlpha, SchemeIndexed, 8, 8, 1, 1, 0, 0, {{10, 200, 20, 201}}, 2, 0xFF, Bytes(2), {10, 20}},
    {"grey-alpha 16 to 8", SchemeGreyAlpha, SchemeGrey, 16, 8, 1, 1, OptSwap, 0, {{0xFF, 0xFF, 0, 0, 0x10, 0x00, 0, 0}}, 2, 0xFF, Bytes(2), {255, 15}},
    {"indexed 2 to 4", SchemeIndexed, SchemeIndexed, 2, 4, 1, 1, 0, 0, {{0x1B}}, 4, 0xFF, Bytes(2), {0x05, 0xAF}},
    {"indexed 8 copy", SchemeIndexed, SchemeIndexed, 8, 8, 1, 1, 0, 0, {{3, 200}}, 2, 0xFF, Bytes(2), {3, 200}},
    {"indexed 1 bit masked", SchemeIndexed, SchemeIndexed, 1, 1, 1, 1, 0, 0, {{0xA0}}, 8, 0xAA, Bytes{0x00}, {0x88}},
    {"indexed 4 bit masked keeps other half", SchemeIndexed, SchemeIndexed, 4, 4, 1, 1, 0, 0, {{0x9F}}, 2, 0x40, Bytes{0x30}, {0x39}},
    {"indexed 16 to 16 swapped", SchemeIndexed, SchemeIndexed, 16, 16, 1, 1, OptSwap, 0, {{0x12, 0x34}}, 1, 0xFF, Bytes(2), {0x34, 0x12}},
    {"indexed 16 to 16", SchemeIndexed, SchemeIndexed, 16, 16, 1, 1, 0, 0, {{0x12, 0x34}}, 1, 0xFF, Bytes(2), {0x12, 0x34}},
    {"indexed 16 to 8", SchemeIndexed, SchemeIndexed, 16, 8, 1, 1, OptSwap, 0, {{0xFF, 0xFF, 0x80, 0x00}}, 2, 0xFF, Bytes(2), {255, 127}},
    {"indexed 16 to 4", SchemeIndexed, SchemeIndexed, 16, 4, 1, 1, 0, 0, {{0xFF, 0xFF, 0x00, 0x00}}, 2, 0xFF, Bytes(1), {0xF0}},
    {"indexed 4 to 16 swapped", SchemeIndexed, SchemeIndexed, 4, 16, 1, 1, OptSwap, 0, {{0xF1}}, 2, 0xFF, Bytes(4), {0xFF, 0xFF, 0x11, 0x11}},
    {"CMYK black", SchemeCMYK, SchemeBGR, 8, 8, 4, 3, 0, 0, {{0, 0, 0, 255}}, 1, 0xFF, Bytes(3, 0xEE), {0, 0, 0}},
    {"CMYK no black", SchemeCMYK, SchemeBGR, 8, 8, 4, 3, 0, 0, {{10, 20, 30, 0}}, 1, 0xFF, Bytes(3), {225, 235, 245}},
    {"CMYK to RGB", SchemeCMYK, SchemeRGB, 8, 8, 4, 3, 0, 0, {{10, 20, 30, 0}}, 1, 0xFF, Bytes(3), {245, 235, 225}},
    {"CMYK mixed", SchemeCMYK, SchemeBGR, 8, 8, 4, 3, 0, 0, {{100, 0, 255, 50}}, 1, 0xFF, Bytes(3), {0, 205, 124}},
    {"CMYK planar", SchemeCMYK, SchemeBGR, 8, 8, 4, 3, 0, 0, {{10}, {20}, {30}, {0}}, 1, 0xFF, Bytes(3), {225, 235, 245}},
    {"CMYK 16 to 8", SchemeCMYK, SchemeBGR, 16, 8, 4, 3, OptSwap, 0, {{0, 0, 0xFF, 0xFF, 0, 0, 0, 0}}, 1, 0xFF, Bytes(3), {255, 0, 255}},
    {"CMYK 16 to 16", SchemeCMYK, SchemeBGR, 16, 16, 4, 3, 0, 0, {{0, 0, 0, 0, 0, 0, 0, 0}}, 1, 0xFF, Bytes(6), {255, 255, 255, 255, 255, 255}},
    {"CMYK to BGRA leaves alpha", SchemeCMYK, SchemeBGRA, 8, 8, 4, 4, 0, 0, {{0, 0, 0, 0}}, 1, 0xFF, Bytes(4, 0xEE), {255, 255, 255, 0xEE}},
    {"Lab white", SchemeCIELab, SchemeBGR, 8, 8, 3, 3, OptLabByteL | OptLabOffsetAB, 0, {{255, 128, 128}}, 1, 0xFF, Bytes(3), {255, 255, 255}},
    {"Lab black", SchemeCIELab, SchemeBGR, 8, 8, 3, 3, OptLabByteL | OptLabOffsetAB, 0, {{0, 128, 128}}, 1, 0xFF, Bytes(3, 0xEE), {0, 0, 0}},
    {"Lab signed a b", SchemeCIELab, SchemeBGR, 8, 8, 3, 3, 0, 0, {{100, 0, 0}}, 1, 0xFF, Bytes(3), {255, 255, 255}},
    {"Lab 16-bit high bytes", SchemeCIELab, SchemeBGR, 16, 8, 3, 3, OptSwap | OptLabByteL | OptLabOffsetAB, 0,
     {{0xFF, 0x12, 0x80, 0x34, 0x80, 0x56}}, 1, 0xFF, Bytes(3), {255, 255, 255}},
    {"Lab planar to RGB", SchemeCIELab, SchemeRGB, 8, 8, 3, 3, 0, 0, {{50}, {0x14}, {0xEC}}, 1, 0xFF, Bytes(3), {63, 39, 80}},
    {"YCbCr grey", SchemeYCbCr, SchemeBGR, 8, 8, 3, 3, 0, 0, {{128, 128, 128}}, 1, 0xFF, Bytes(3), {128, 128, 128}},
    {"YCbCr colour", SchemeYCbCr, SchemeBGR, 8, 8, 3, 3, 0, 0, {{100, 200, 50}}, 1, 0xFF, Bytes(3), {228, 131, 0}},
    {"YCbCr to RGB", SchemeYCbCr, SchemeRGB, 8, 8, 3, 3, 0, 0, {{100, 200, 50}}, 1, 0xFF, Bytes(3), {0, 131, 228}},
    {"YCbCr 16 to 8", SchemeYCbCr, SchemeBGR, 16, 8, 3, 3, OptSwap, 0, {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80}}, 1, 0xFF, Bytes(3), {128, 128, 128}},
    {"YCbCr 8 to 16", SchemeYCbCr, SchemeBGR, 8, 16, 3, 3, 0, 0, {{128, 128, 128}}, 1, 0xFF, Bytes(6), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
    {"PhotoYCC neutral", SchemePhotoYCC, SchemeBGR, 8, 8, 3, 3, 0, 0, {{90, 156, 137}}, 1, 0xFF, Bytes(3), {90, 90, 90}},
};

// Carries no state of its own; each case builds a new manager, so no setting or cached choice
// passes from one row to the next.
class ConversionTable : public ::testing::TestWithParam<Case> {};

// All settings go in before the size queries and the conversion, because PlanesNeeded,
// SourceRowBytes and TargetRowBytes are asked about the configured formats.
TEST_P(ConversionTable, ConvertsAsComputedByHand) {
    const Case& c = GetParam();
    TColorManager cm;
    cm.SetSrcScheme(c.src);
    cm.SetDstScheme(c.dst);
    cm.SetSrcBits(c.srcBits);
    cm.SetDstBits(c.dstBits);
    cm.SetSrcSamples(c.srcSamples);
    cm.SetDstSamples(c.dstSamples);
    cm.SrcOptions = c.srcOptions;
    cm.DstOptions = c.dstOptions;
    // Each source in its own allocation of the size the manager says it reads.
    std::vector<Bytes> planes = c.planes;
    // Planar input is recognised by the number of pointers alone; there is no separate flag in the
    // table or in the call to TransformRow.
    const bool planar = planes.size() > 1;
    std::vector<const std::uint8_t*> ptrs;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        // Two kinds of source are exempt from the size check: planes beyond those needed, which
        // may be empty, and masked rows, whose source is packed. The AA case has 8 target pixels
        // but only 4 source pixels, 12 bytes instead of 24.
        if ((k < static_cast<std::size_t>(cm.PlanesNeeded()) || !planar) && c.mask == 0xFF) {
            // A fatal assertion, so a row with too little source data ends the test before
            // TransformRow could read beyond the vector.
            ASSERT_GE(planes[k].size(), cm.SourceRowBytes(c.count, planar)) << c.name;
        }
        // Pushed even for an empty plane, whose data() may be null. The pointer has to be present
        // to keep the plane count, but must not be dereferenced.
        ptrs.push_back(planes[k].data());
    }
    Bytes target = c.target;
    // Exact equality, not just enough room: the target vector is compared as a whole later, so
    // spare bytes would hide a wrong row size.
    ASSERT_EQ(target.size(), cm.TargetRowBytes(c.count)) << c.name;
    cm.TransformRow(ptrs, target.data(), c.count, c.mask);
    EXPECT_EQ(target, c.expected) << c.name;
    // Converting a row settles the pending setup, so the flag must be clear afterwards.
    EXPECT_FALSE(cm.Dirty());
}

// Test name suffixes may hold only letters, digits and underscores and must be unique. Two table
// names that differ only in punctuation would therefore collide. The cast is needed because
// isalnum is undefined for negative char values.
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
    std::string n;
    for (const char* p = param.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

// Each table row becomes a test of its own, so one failing conversion doesn't stop the others and
// can be run alone by its name.
INSTANTIATE_TEST_SUITE_P(Cases, ConversionTable, ::testing::ValuesIn(kCases), CaseName);

TEST(ColorManager, GreyEightBitRampInFullLikeTheDocumentedExample) {
    TColorManager cm;
    cm.SetSrcScheme(SchemeGrey);
    cm.SetDstScheme(SchemeGrey);
    cm.SetSrcBits(4);
    cm.SetDstBits(8);
    cm.SetSrcSamples(1);
    cm.SetDstSamples(1);
    // Must start as zeros, since the loop below ORs two nibbles into each byte.
    Bytes src(8);
    // Packs two pixels per byte with the first in the high nibble: i = 2 and i = 3 together make
    // src[1] = 0x23.
    for (int i = 0; i < 16; ++i) src[static_cast<std::size_t>(i / 2)] |= static_cast<std::uint8_t>(i << (i % 2 ? 0 : 4));
    Bytes out(16);
    cm.TransformRow(src.data(), out.data(), 16);
    // 255 / 15 is exactly 17, so no rounding is involved: 3 becomes 51 and 15 becomes 255.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], i * 255 / 15);
}

// Turns a throwing call into a comparable string. An empty result means nothing was thrown; an
// exception of another type isn't caught and fails the calling test.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EColorConversionError& e) {
        return e.what();
    }
    return "";
}

// The texts are compared whole, so changing a word of a message in the manager means changing it
// here too.
TEST(ColorManager, ErrorTexts) {
    const std::string depth = "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16.";
    const std::string samples = "Sample count per pixel does not correspond to the given color scheme.";
    const std::string indexed = "Conversion between indexed and non-indexed pixel formats is not supported.";
    const std::string method = "Color conversion failed. Could not find a proper method.";
    const std::string sub = "Subsampling value is invalid. Allowed are 1, 2 and 4.";
    const std::string vert = "Vertical subsampling value must be <= horizontal subsampling value.";
    TColorManager cm;
    EXPECT_EQ(ErrorOf([&] { cm.SetSrcBits(17); }), depth);
    EXPECT_EQ(ErrorOf([&] { cm.SetDstBits(0); }), depth);
    // The setter refuses only what lies outside its range, here 0 and 17. Depths such as 3 and 12
    // are stored, and an unusable one is reported later, when a row is converted.
    EXPECT_EQ(ErrorOf([&] { cm.SetSrcBits(3); }), "");
    EXPECT_EQ(ErrorOf([&] { cm.SetSrcBits(12); }), "");
    EXPECT_EQ(cm.SrcBits(), 12);
    EXPECT_EQ(ErrorOf([&] { cm.SetDstSamples(0); }), samples);
    EXPECT_EQ(ErrorOf([&] { cm.SetSrcSamples(5); }), samples);
    // No earlier call set this count successfully, so 3 is the constructor's default.
    EXPECT_EQ(cm.DstSamples(), 3);  // unchanged by the failure
    // A single weight on purpose: a short list replaces only the leading weights, which the checks
    // on LumaWeights()[0] and [1] confirm further down.
    const float w[1] = {0.3f};
    EXPECT_EQ(ErrorOf([&] { cm.SetChromaParameters(w, 3, 1); }), sub);
    EXPECT_EQ(ErrorOf([&] { cm.SetChromaParameters(w, 2, 0); }), sub);
    // Both values are allowed by themselves; it is the pair that fails, because the vertical
    // factor 2 exceeds the horizontal factor 1.
    EXPECT_EQ(ErrorOf([&] { cm.SetChromaParameters(w, 1, 2); }), vert);
    // The weights passed with the bad factors must not be stored, so validation has to come before
    // any assignment.
    EXPECT_FLOAT_EQ(cm.LumaWeights()[0], 0.299f);  // unchanged by the failures
    EXPECT_EQ(ErrorOf([&] { cm.SetChromaParameters(w, 4, 2); }), "");
    EXPECT_EQ(cm.SubsamplingH(), 4);
    EXPECT_EQ(cm.SubsamplingV(), 2);
    EXPECT_FLOAT_EQ(cm.LumaWeights()[0], 0.3f);
    EXPECT_FLOAT_EQ(cm.LumaWeights()[1], 0.587f);

    const Bytes px(16);
    Bytes out(16);
    // Builds a manager for each scheme pair, so a failed choice can't influence the next one. Four
    // source samples satisfy the widest scheme used here, and 16 bytes of input cover one such
    // pixel at any depth passed in.
    auto row = [&](ColorSchemeKind s, ColorSchemeKind d, int bits = 8) {
        return ErrorOf([&] {
            TColorManager m;
            m.SetSrcScheme(s);
            m.SetDstScheme(d);
            m.SetSrcBits(bits);
            m.SetDstBits(8);
            m.SetSrcSamples(4);
            m.TransformRow(px.data(), out.data(), 1);
        });
    };
    // Grey, grey-alpha and indexed form one family and the colour schemes another. Crossing
    // between them has its own message, while a pair inside the colour family without a converter
    // gets the general one.
    EXPECT_EQ(row(SchemeRGB, SchemeGrey), indexed);
    EXPECT_EQ(row(SchemeIndexed, SchemeBGR), indexed);
    EXPECT_EQ(row(SchemeGreyAlpha, SchemeRGB), indexed);
    EXPECT_EQ(row(SchemeCMY, SchemeBGR), method);
    EXPECT_EQ(row(SchemeNone, SchemeBGR), method);
    EXPECT_EQ(row(SchemeRGB, SchemeCMYK), method);
    EXPECT_EQ(row(SchemeRGB, SchemeBGR, 5), method);  // true colour needs 8 or 16 bits
    // The control case: the same helper with a supported pair and depth reports nothing, although
    // the source has four samples and RGB uses three.
    EXPECT_EQ(row(SchemeRGB, SchemeBGR), "");
    // Fewer planes than the scheme needs.
    EXPECT_EQ(ErrorOf([&] {
                  TColorManager m;
                  // The default source is RGB, which needs three planes. Two pointers can be
                  // neither planar nor interleaved input, so the call must refuse them before
                  // reading.
                  const std::uint8_t* two[2] = {px.data(), px.data()};
                  m.TransformRow(two, out.data(), 1);
              }),
              method);
}

// Setters mark the manager dirty only when a value really changes, and the next row clears the
// mark. The option fields are plain members that bypass this, so the converter has to look at them
// for each row.
TEST(ColorManager, DirtyOnlyOnChangeAndOptionsReadPerRow) {
    TColorManager cm;
    EXPECT_TRUE(cm.Dirty());
    Bytes src = {1, 2, 3}, out(3);
    cm.TransformRow(src.data(), out.data(), 1);
    EXPECT_FALSE(cm.Dirty());
    // These repeat the defaults, so the method chosen for the previous row stays valid.
    cm.SetSrcBits(8);
    cm.SetSrcScheme(SchemeRGB);
    EXPECT_FALSE(cm.Dirty());
    cm.DstOptions = OptGamma;  // takes effect without re-choosing
    cm.TransformRow(src.data(), out.data(), 1);
    // The default target is BGR, so the first source sample, red = 1, lands in the last byte after
    // passing through the gamma table.
    EXPECT_EQ(out[2], cm.GammaTable()[1]);
    cm.SetDstScheme(SchemeRGB);
    EXPECT_TRUE(cm.Dirty());
}

TEST(ColorManager, PixelFormatFor) {
    struct F {
        int samples, bits;
        // An empty optional means that no pixel format fits the combination.
        std::optional<TPixelFormat> pf;
    };
    // Depths without a format of their own move to the one their converted data uses: 2 bits go to
    // pf4bit, and 16 bits per sample go to the 8-bit-per-sample formats.
    const F table[] = {
        {1, 1, TPixelFormat::pf1bit},   {1, 2, TPixelFormat::pf4bit},  {1, 4, TPixelFormat::pf4bit},
        {1, 5, std::nullopt},           {1, 7, std::nullopt},          {1, 8, TPixelFormat::pf8bit},
        {1, 16, TPixelFormat::pf8bit},  {2, 8, std::nullopt},          {3, 1, TPixelFormat::pf15bit},
        {3, 5, TPixelFormat::pf15bit},  {3, 8, TPixelFormat::pf24bit}, {3, 16, TPixelFormat::pf24bit},
        {4, 4, std::nullopt},           {4, 8, TPixelFormat::pf32bit}, {4, 16, TPixelFormat::pf32bit},
    };
    for (const F& f : table) {
        TColorManager cm;
        cm.SetDstSamples(f.samples);
        cm.SetDstBits(f.bits);
        cm.SetSrcSamples(f.samples);
        cm.SetSrcBits(f.bits);
        // Arguments 1 and 0 must give the same answer for each row of the table.
        EXPECT_EQ(cm.PixelFormatFor(1), f.pf) << f.samples << " x " << f.bits;
        EXPECT_EQ(cm.PixelFormatFor(0), f.pf) << f.samples << " x " << f.bits;
    }
}

// ---------------------------------------------------------------------------
// Palettes

TPaletteEntry E(int r, int g, int b) {
    // The casts are required: brace initialisation doesn't allow a non-constant int to narrow to a
    // byte. Values above 255 would wrap, so callers pass 0 to 255.
    return TPaletteEntry{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
}

// When the target has more index bits than the source, the palette is stretched in the same way as
// the indices. Otherwise a converted index would select the wrong colour.
TEST(ColorManager, PaletteSpreadOverALargerIndexRange) {
    TColorManager cm;
    cm.SetSrcBits(2);
    cm.SetDstBits(4);
    const Bytes table = {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
    const TPalette pal = cm.MakePalette(table, false, 4, PalRGB3);
    ASSERT_EQ(pal.size(), 16u);
    for (int j = 0; j < 16; ++j) {
        // This is j * 3 / 15 in integers. Source index 1 is converted to 5, and entry 5 holds
        // colour 1; entries such as 6 to 9, which no exact conversion yields, repeat the colour
        // below them.
        const int src = j <= 4 ? 0 : j <= 9 ? 1 : j <= 14 ? 2 : 3;
        EXPECT_EQ(pal[static_cast<std::size_t>(j)], E(10 * (src + 1), 10 * (src + 1) + 1, 10 * (src + 1) + 2)) << j;
    }
}

TEST(ColorManager, PaletteLayoutsAndOrder) {
    TColorManager cm;  // 8 -> 8 bits: no resampling
    const Bytes bgr = {1, 2, 3, 4, 5, 6};
    // For the byte layouts the flag set means blue first. Both values are tried on the same bytes,
    // so a flag that is ignored would fail one of the two.
    EXPECT_EQ(cm.MakePalette(bgr, true, 2, PalRGB3), (TPalette{E(3, 2, 1), E(6, 5, 4)}));
    EXPECT_EQ(cm.MakePalette(bgr, false, 2, PalRGB3), (TPalette{E(1, 2, 3), E(4, 5, 6)}));
    // The fourth byte of each entry is padding; 99 would show up in a colour if the stride were
    // wrong.
    const Bytes quad = {1, 2, 3, 99, 4, 5, 6, 99};
    EXPECT_EQ(cm.MakePalette(quad, true, 2, PalRGB4), (TPalette{E(3, 2, 1), E(6, 5, 4)}));
    const Bytes r = {1, 2}, g = {3, 4}, b = {5, 6};
    const std::span<const std::uint8_t> planes[3] = {r, g, b};
    // Here the flag is set but has no effect: with separate planes the order of the spans already
    // says which is red, green and blue.
    EXPECT_EQ(cm.MakePalette(planes, true, 2, PalPlanar), (TPalette{E(1, 3, 5), E(2, 4, 6)}));
    // 16-bit values, big-endian with OptSwap, scaled by 255 / 65535.
    cm.SrcOptions = OptSwap;
    // Scaled by truncation: 0xFFFF gives 255, 0x8000 gives 127 and 0x00FF gives 0. Read in the
    // wrong byte order, the last one would give 254 instead.
    const Bytes rw = {0xFF, 0xFF}, gw = {0x80, 0x00}, bw = {0x00, 0xFF};
    const std::span<const std::uint8_t> wplanes[3] = {rw, gw, bw};
    EXPECT_EQ(cm.MakePalette(wplanes, false, 1, PalPlanarW), (TPalette{E(255, 127, 0)}));
    // Layouts 4 and 5: the flag set means red first, clear blue first.
    const Bytes w3 = {0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00};
    EXPECT_EQ(cm.MakePalette(w3, true, 1, PalRGB3W), (TPalette{E(255, 0, 127)}));
    EXPECT_EQ(cm.MakePalette(w3, false, 1, PalRGB3W), (TPalette{E(127, 0, 255)}));
    // The trailing 1, 1 is the unused fourth word of the entry and must not reach the colour.
    const Bytes w4 = {0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00, 1, 1};
    EXPECT_EQ(cm.MakePalette(w4, true, 1, PalRGB4W), (TPalette{E(255, 0, 127)}));
    // Gamma of the target applies.
    TColorManager gm;
    gm.DstOptions = OptGamma;
    // 0 and 255 are fixed points of the curve, and 128 becomes 186, as in the table's gamma case
    // for pixels.
    EXPECT_EQ(gm.MakePalette(Bytes{128, 0, 255}, false, 1, PalRGB3), (TPalette{E(186, 0, 255)}));
}

TEST(ColorManager, PaletteNeverReadsPastWhatItWasGiven) {
    TColorManager cm;
    // 300 entries asked for: 256 at most; a table of 2 entries gives 2.
    const Bytes big(300 * 3, 7);
    // The data would cover all 300 entries, so the limit of 256 comes from the palette and not
    // from the table's length.
    EXPECT_EQ(cm.MakePalette(big, false, 300, PalRGB3).size(), 256u);
    const Bytes two = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(cm.MakePalette(two, false, 256, PalRGB3).size(), 2u);
    // 4-bit indices with only 3 colours given: the missing ones are black.
    cm.SetSrcBits(4);
    cm.SetDstBits(4);
    const Bytes three = {9, 9, 9, 8, 8, 8, 7, 7, 7};
    // With equal depths nothing is stretched, so the result is as short as the table and isn't
    // padded to 16 entries.
    EXPECT_EQ(cm.MakePalette(three, false, 16, PalRGB3).size(), 3u);
    cm.SetDstBits(8);
    // Going from 4 to 8 bits, entry j takes colour j * 15 / 255, which is j / 17. Entry 17 is the
    // first to use colour 1, while entry 255 asks for colour 15, which was not supplied.
    const TPalette spread = cm.MakePalette(three, false, 16, PalRGB3);
    ASSERT_EQ(spread.size(), 256u);
    EXPECT_EQ(spread[0], E(9, 9, 9));
    EXPECT_EQ(spread[17], E(8, 8, 8));
    EXPECT_EQ(spread[255], E(0, 0, 0));
    // 16-bit indices: the entries that exist, no resampling.
    cm.SetSrcBits(16);
    cm.SetDstBits(8);
    EXPECT_EQ(cm.MakePalette(big, false, 300, PalRGB3).size(), 256u);
    cm.SetDstBits(4);
    // The target could index 16 colours, but a 16-bit source isn't stretched or padded, so the two
    // given entries come back unchanged.
    EXPECT_EQ(cm.MakePalette(two, false, 2, PalRGB3), (TPalette{E(1, 2, 3), E(4, 5, 6)}));
}

// The palette length follows the target depth, and the argument reverses the ramp so that index 0
// is white.
TEST(ColorManager, GreyPalettes) {
    TColorManager cm;
    cm.SetDstSamples(1);
    cm.SetDstBits(1);
    EXPECT_EQ(cm.MakeGreyPalette(false), (TPalette{E(0, 0, 0), E(255, 255, 255)}));
    EXPECT_EQ(cm.MakeGreyPalette(true), (TPalette{E(255, 255, 255), E(0, 0, 0)}));
    cm.SetDstBits(4);
    const TPalette p = cm.MakeGreyPalette(false);
    ASSERT_EQ(p.size(), 16u);
    // Sixteen levels are spread evenly from 0 to 255, so the step is 17.
    EXPECT_EQ(p[1], E(17, 17, 17));
    EXPECT_EQ(p[15], E(255, 255, 255));
    cm.SetDstBits(8);
    EXPECT_EQ(cm.MakeGreyPalette(false).size(), 256u);
    cm.SetDstBits(16);
    // A 16-bit target still gets a byte-indexed ramp, in line with its data being shown as 8-bit
    // pixels.
    EXPECT_EQ(cm.MakeGreyPalette(true)[0], E(255, 255, 255));
    cm.DstOptions = OptGamma;
    // Gamma is applied to the ramp when the palette is built: entry 128 would be 128 without it.
    EXPECT_EQ(cm.MakeGreyPalette(false)[128], E(186, 186, 186));
}

TEST(ColorManager, GammaTable) {
    TColorManager cm;
    // The constructor's 1 / 2.2 curve over all 256 entries.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(cm.GammaTable()[static_cast<std::size_t>(i)],
                  static_cast<int>(std::nearbyint(std::pow(i / 255.0, 1.0 / 2.2) * 255)));
    // Fewer than 8 source bits: n from the target bits.
    cm.SetSrcBits(4);
    // The target depth sets the top index n = 15. With both gammas at 1 the curve is a straight
    // line, so each of the first 16 entries equals its own index.
    cm.SetDstBits(4);
    cm.SetGammaValues(1.0f, 1.0f);
    for (int i = 0; i <= 15; ++i) EXPECT_EQ(cm.GammaTable()[static_cast<std::size_t>(i)], i);
    // Only entries 0 to n are rewritten. Entry 200 lies beyond 15 and still holds the
    // constructor's value.
    EXPECT_EQ(cm.GammaTable()[200], static_cast<int>(std::nearbyint(std::pow(200 / 255.0, 1.0 / 2.2) * 255)));
    // A wide target with a narrow source stays inside the table.
    cm.SetSrcBits(2);
    cm.SetDstBits(16);
    // Gammas of zero or below can't be used in the exponent and are replaced by 1.0 and 2.2. The
    // previous call stored 1.0 for both, so the 2.2 read back is a default and not a kept value.
    cm.SetGammaValues(0.0f, -1.0f);
    EXPECT_FLOAT_EQ(cm.SourceGamma(), 1.0f);
    EXPECT_FLOAT_EQ(cm.ScreenGamma(), 2.2f);
    EXPECT_EQ(cm.GammaTable()[255], 255);
}

TEST(ColorManager, ChromaTables) {
    TColorManager cm;
    cm.SetSrcScheme(SchemeYCbCr);
    Bytes px = {0, 0, 0}, out(3);
    // A row is converted before the tables are read, so they are certain to belong to the scheme
    // just set. The pixel values don't matter here.
    cm.TransformRow(px.data(), out.data(), 1);
    // 128 is the neutral chroma value, which must add nothing, or greys would take on a tint.
    EXPECT_EQ(cm.CrToRed()[128], 0);
    EXPECT_EQ(cm.CbToBlue()[255], static_cast<int>(std::nearbyint(1.772 * 127)));
    // The factor is about 0.714, so the entry is +91: Cr below neutral raises green. The divisor
    // 0.587 is the green luma weight.
    EXPECT_EQ(cm.CrToGreen()[0], -static_cast<int>(std::nearbyint(0.299 * 1.402 / 0.587 * -128)));
    cm.SetSrcScheme(SchemePhotoYCC);
    cm.TransformRow(px.data(), out.data(), 1);
    // PhotoYCC has a different neutral point for each chroma channel, 137 and 156. The table's
    // neutral case uses the same pair to get equal red, green and blue.
    EXPECT_EQ(cm.CrToRed()[137], 0);
    EXPECT_EQ(cm.CbToBlue()[156], 0);
    // Weights from a file can be anything: the tables stay finite.
    const float bad[3] = {0.5f, 0.0f, 0.5f};
    // The green weight is zero, and the green chroma factors divide by it; unguarded, they would
    // be infinite and could not be turned into table integers.
    cm.SetChromaParameters(bad, 1, 1);
    cm.SetSrcScheme(SchemeYCbCr);
    EXPECT_NO_THROW(cm.TransformRow(px.data(), out.data(), 1));
}

}  // namespace

namespace {

// The documented true-colour rules, pixel by pixel, as the plain reference
// for the converter's loops: every scheme pair, depth, option and mask.
TEST(ColorManager, TrueColorMatchesThePlainRules) {
    // Four sources, four targets, two depths on each side and eight option sets make 512
    // conversions.
    const ColorSchemeKind schemes[] = {SchemeRGB, SchemeRGBA, SchemeBGR, SchemeBGRA};
    // The seed is fixed, so a failure comes back with the same pixels and masks on the next run.
    std::mt19937 rng(5);
    for (ColorSchemeKind src : schemes)
        for (ColorSchemeKind dst : schemes)
            for (int sb : {8, 16})
                for (int db : {8, 16})
                    for (int opts = 0; opts < 8; ++opts) {
                        const bool swap = opts & 1, gamma = opts & 2, planar = opts & 4;
                        const bool sa = src == SchemeRGBA || src == SchemeBGRA;
                        const bool da = dst == SchemeRGBA || dst == SchemeBGRA;
                        // Colour samples are mirrored only when exactly one side is red first.
                        // Alpha plays no part in this and stays in the last position.
                        const bool reverse = (src == SchemeRGB || src == SchemeRGBA) != (dst == SchemeRGB || dst == SchemeRGBA);
                        const int ss = sa ? 4 : 3, ds = da ? 4 : 3;
                        // Not a multiple of eight: the mask repeats four times and then covers
                        // five more pixels, which exercises a partial group at the end of the row.
                        const std::size_t count = 37;
                        // Setting the lowest bit keeps the mask from being zero, so the eighth
                        // pixel of each full group is converted in every combination.
                        const std::uint8_t mask = static_cast<std::uint8_t>(rng() | 1);
                        TColorManager cm;
                        cm.SetSrcScheme(src);
                        cm.SetDstScheme(dst);
                        cm.SetSrcBits(sb);
                        cm.SetDstBits(db);
                        cm.SetSrcSamples(ss);
                        cm.SetDstSamples(ds);
                        cm.SrcOptions = swap ? OptSwap : 0;
                        cm.DstOptions = gamma ? OptGamma : 0;
                        const std::size_t sbytes = static_cast<std::size_t>(sb / 8), dbytes = static_cast<std::size_t>(db / 8);
                        // Interleaved source; the planar form splits it by sample.
                        Bytes inter(count * static_cast<std::size_t>(ss) * sbytes);
                        for (auto& b : inter) b = static_cast<std::uint8_t>(rng());
                        // One plane per source sample, alpha included, each sized for a full row
                        // even when the mask will consume less of it.
                        std::vector<Bytes> planes(static_cast<std::size_t>(ss), Bytes(count * sbytes));
                        for (std::size_t i = 0; i < count; ++i)
                            for (int k = 0; k < ss; ++k)
                                std::memcpy(planes[static_cast<std::size_t>(k)].data() + i * sbytes,
                                            inter.data() + (i * static_cast<std::size_t>(ss) + static_cast<std::size_t>(k)) * sbytes, sbytes);
                        Bytes target(count * static_cast<std::size_t>(ds) * dbytes);
                        // Random bytes instead of a constant fill, copied to expected before any
                        // conversion. Skipped pixels and an alpha without a source must keep
                        // exactly these values.
                        for (auto& b : target) b = static_cast<std::uint8_t>(rng());
                        Bytes expected = target;

                        // Reads from the interleaved copy for planar runs too, since both hold the
                        // same samples. Going through memcpy gives the machine's byte order
                        // without an unaligned access.
                        auto sample = [&](std::size_t i, int k) -> std::uint32_t {
                            const std::uint8_t* p = inter.data() + (i * static_cast<std::size_t>(ss) + static_cast<std::size_t>(k)) * sbytes;
                            if (sb == 8) return *p;
                            std::uint16_t v;
                            std::memcpy(&v, p, 2);
                            return swap ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
                        };
                        auto put = [&](std::size_t i, int k, std::uint32_t v) {
                            std::uint8_t* p = expected.data() + (i * static_cast<std::size_t>(ds) + static_cast<std::size_t>(k)) * dbytes;
                            if (db == 8) *p = static_cast<std::uint8_t>(v);
                            else {
                                auto w = static_cast<std::uint16_t>(v);
                                std::memcpy(p, &w, 2);
                            }
                        };
                        // Has no visible effect after 8-bit widening, because v * 65535 / 255 is v
                        // * 257 and both bytes are equal: 2 becomes 0x0202.
                        auto swapped = [&](std::uint32_t v) { return swap ? ((v >> 8) | (v << 8)) & 0xFFFF : v; };
                        // The gamma table has byte indices, so it applies while the value is 8
                        // bits wide: after narrowing from 16 bits, before widening to 16, and not
                        // at all from 16 to 16. The table comes from the manager under test, so
                        // this checks where gamma is applied, not the curve.
                        auto colour = [&](std::uint32_t v) -> std::uint32_t {
                            const auto g = [&](std::uint32_t b) { return gamma ? cm.GammaTable()[b] : b; };
                            if (sb == 8 && db == 8) return g(v);
                            if (sb == 16 && db == 8) return g(v * 255 / 65535);
                            if (sb == 8) return swapped(g(v) * 65535 / 255);
                            return v;
                        };
                        // The same depth rules as for colour, but without gamma: opacity is not a
                        // light level.
                        auto alpha = [&](std::uint32_t v) -> std::uint32_t {
                            if (sb == 8 && db == 8) return v;
                            if (sb == 16 && db == 8) return v * 255 / 65535;
                            if (sb == 8) return swapped(v * 65535 / 255);
                            return v;
                        };
                        // Separate from i because the source is packed: it moves on only for
                        // selected pixels, while i walks through all target positions.
                        std::size_t si = 0;
                        std::uint8_t bit = 0x80;
                        // Rotates the mask bit to the right, so after 0x01 it returns to 0x80 and
                        // the mask starts again with the ninth pixel.
                        for (std::size_t i = 0; i < count; ++i, bit = static_cast<std::uint8_t>((bit >> 1) | (bit << 7))) {
                            if (!(mask & bit)) continue;
                            for (int k = 0; k < 3; ++k) put(i, reverse ? 2 - k : k, colour(sample(si, k)));
                            // Needs alpha on both sides. With it only in the source it is dropped,
                            // and with it only in the target the old byte remains.
                            if (sa && da) put(i, 3, alpha(sample(si, 3)));
                            ++si;
                        }
                        std::vector<const std::uint8_t*> ptrs;
                        if (planar)
                            for (auto& pl : planes) ptrs.push_back(pl.data());
                        else
                            ptrs.push_back(inter.data());
                        cm.TransformRow(ptrs, target.data(), count, mask);
                        // Fatal, so the run stops at the first bad combination instead of
                        // repeating the message; the streamed values identify that combination.
                        ASSERT_EQ(target, expected) << src << " " << dst << " " << sb << " " << db << " opts " << opts;
                    }
}

}  // namespace

TEST(ColorManager, WholeRowsOfEightBitColourGiveTheBytesOfSelectedPixels) {
    // A row with every pixel selected takes a loop of its own; converting the
    // even and then the odd pixels goes through the selecting loop.
    struct Case {
        ColorSchemeKind src, dst;
        int srcSamples, dstSamples;
        bool gamma;
    };
    // The rows cover both channel orders, equal orders, dropped alpha and an alpha the source
    // doesn't have, with gamma on in some of them.
    const Case cases[] = {
        {SchemeRGB, SchemeBGR, 3, 3, false}, {SchemeRGB, SchemeBGR, 3, 3, true},
        {SchemeRGBA, SchemeBGRA, 4, 4, false}, {SchemeRGBA, SchemeBGRA, 4, 4, true},
        {SchemeBGR, SchemeBGR, 3, 3, false}, {SchemeRGBA, SchemeBGR, 4, 3, true},
        {SchemeRGB, SchemeBGRA, 3, 4, false},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        // Added to any failure message in this iteration, since all rows share the same assertion.
        SCOPED_TRACE(testing::Message() << int(c.src) << " -> " << int(c.dst) << " gamma " << c.gamma);
        TColorManager m;
        m.SetSrcScheme(c.src), m.SetSrcSamples(c.srcSamples), m.SetSrcBits(8);
        m.SetDstScheme(c.dst), m.SetDstSamples(c.dstSamples), m.SetDstBits(8);
        if (c.gamma) {
            m.SetGammaValues(1.0f, 2.2f);
            // The gamma values only shape the table; this option is what makes the conversion use
            // it.
            m.DstOptions |= OptGamma;
        }
        const std::size_t count = 37;
        Bytes src(count * static_cast<std::size_t>(c.srcSamples));
        for (auto& v : src) v = static_cast<std::uint8_t>(rng());
        // Both buffers start with the same fill, so the alpha bytes that RGB to BGRA leaves
        // untouched compare equal as well.
        Bytes whole(count * static_cast<std::size_t>(c.dstSamples), 0x5A), picked = whole;
        m.TransformRow(src.data(), whole.data(), count, 0xFF);
        // Sources of the selecting loop advance only on selected pixels: the
        // even pixels and the odd ones each get a packed source of their own.
        Bytes even, odd;
        // With 37 pixels, 19 go to the even source and 18 to the odd one, each in row order.
        for (std::size_t i = 0; i < count; ++i) {
            Bytes& to = i % 2 ? odd : even;
            to.insert(to.end(), src.begin() + static_cast<std::ptrdiff_t>(i * c.srcSamples),
                      src.begin() + static_cast<std::ptrdiff_t>((i + 1) * c.srcSamples));
        }
        m.TransformRow(even.data(), picked.data(), count, 0xAA);
        // 0xAA and 0x55 have no bit in common and together make 0xFF, so the second call fills
        // exactly the gaps of the first and must not disturb the pixels already written.
        m.TransformRow(odd.data(), picked.data(), count, 0x55);
        EXPECT_EQ(whole, picked);
    }
}
