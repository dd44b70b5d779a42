// Fuzzes TColorManager: random schemes, depths, sample counts, options and
// masks from the input's first bytes, rows from the rest. Source and target
// buffers are sized exactly as the manager says, so any access past them is
// a sanitizer report. Also the palette builders, gamma and chroma setters.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/color_manager.h"
#include "platform/errors.h"

using namespace velmaro;

namespace {
// Storing to a volatile keeps the summing loops, and so their reads of every output byte, from
// being optimised away.
volatile unsigned sink;
}

// The twelve header bytes do double duty: the gammas reuse bytes 4 to 11 and the chroma weights
// all twelve, so changing one byte moves several settings at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 12) return 0;
    const std::uint8_t* s = input;
    const std::uint8_t* data = input + 12;
    const std::size_t n = size - 12;
    TColorManager cm;
    // A refused value skips the setters after it, and the run goes on with the manager partly set.
    try {
        cm.SetSrcScheme(static_cast<ColorSchemeKind>(s[0] % 13));
        cm.SetDstScheme(static_cast<ColorSchemeKind>(s[1] % 13));
        cm.SetSrcBits(s[2] % 18);  // 0 and 17 exercise the refusals
        cm.SetDstBits(s[3] % 18);
        cm.SetSrcSamples(s[4] % 6);
        cm.SetDstSamples(s[5] % 6);
    } catch (const EColorConversionError&) {
    }
    cm.SrcOptions = s[6];
    cm.DstOptions = s[7];
    const std::uint8_t mask = s[8];
    const bool planar = s[9] & 1;
    // The modulo binds before the addition, so the count runs from 1 to 1024: s[9] = 3 and s[10] =
    // 5 give 1 + 261 = 262.
    const std::size_t count = 1 + (s[10] | ((s[9] >> 1) << 8)) % 1024;

    float gammas[2];
    // Raw bytes can form any float, including NaN, infinities and negatives.
    std::memcpy(gammas, s + 4, sizeof gammas);
    cm.SetGammaValues(gammas[0], gammas[1]);
    try {
        float weights[3];
        std::memcpy(weights, s, sizeof weights);
        cm.SetChromaParameters(std::span<const float>(weights, 1 + s[11] % 3), 1 + (s[11] >> 2) % 4,
                               1 + (s[11] >> 4) % 4);
    } catch (const EColorConversionError&) {
    }

    try {
        const int planes = planar ? cm.PlanesNeeded() : 1;
        // Tests the plane count, not the planar flag: a planar request that needs one plane is
        // sized as a single interleaved row.
        const std::size_t srcBytes = cm.SourceRowBytes(count, planes > 1);
        const std::size_t dstBytes = cm.TargetRowBytes(count);
        std::vector<std::vector<std::uint8_t>> src(static_cast<std::size_t>(planes));
        std::vector<const std::uint8_t*> ptrs;
        for (int k = 0; k < planes; ++k) {
            auto& plane = src[static_cast<std::size_t>(k)];
            plane.resize(srcBytes);
            // Deals the data out in turn, wrapping at its end: with three planes, plane 1 gets
            // bytes 1, 4, 7. Without data the rows are zero.
            for (std::size_t i = 0; i < srcBytes; ++i) plane[i] = n ? data[(i * planes + k) % n] : 0;
            ptrs.push_back(plane.data());
        }
        std::vector<std::uint8_t> dst(dstBytes, 0x5A);
        cm.TransformRow(ptrs, dst.data(), count, mask);
        unsigned sum = 0;
        for (std::uint8_t b : dst) sum += b;
        sink = sum;
    } catch (const EColorConversionError&) {
    }

    // Palettes from the data, in every layout.
    const std::size_t third = n / 3;
    // The last plane takes the remainder: 11 bytes split into 3, 3 and 5.
    const std::span<const std::uint8_t> planes3[3] = {{data, third}, {data + third, third}, {data + 2 * third, n - 2 * third}};
    const int layout = s[11] % 8;
    // No try block here, so an exception from a palette builder ends the run as a finding. The
    // third argument is even, 0 to 510, whatever the data's length.
    TPalette pal = (layout == 2 || layout == 3 || layout == 6 || layout == 7)
                       ? cm.MakePalette(planes3, s[8] & 1, s[10] * 2u, layout)
                       : cm.MakePalette(std::span<const std::uint8_t>(data, n), s[8] & 1, s[10] * 2u, layout);
    TPalette grey = cm.MakeGreyPalette(s[8] & 2);
    unsigned sum = 0;
    for (const auto& e : pal) sum += e.r + e.g + e.b;
    for (const auto& e : grey) sum += e.r + e.g + e.b;
    sink = sum;
    return 0;
}
