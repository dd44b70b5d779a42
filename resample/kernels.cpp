// The seven filter kernels and the table that pairs each filter list item
// with its kernel and support radius.
//
// Arguments and results are 32-bit floats. In between, every formula runs in
// long double (80-bit on x86-64) from left to right as written, and is
// rounded to 32 bits only where a named intermediate is formed (x squared,
// 2 - x, x - 1.5, the Mitchell numerator, each Sinc factor). This file is
// built with -ffp-contract=off so that no multiply and add is fused: every
// build on x86-64 gives the same weights, bit for bit.
#include <cmath>

#include "resample/filters.h"

namespace velmaro {

namespace {

// Constants carried at long double precision; the others in the formulas are
// exact in 32 bits.
constexpr long double kPi = 3.141592653589793238462643383279502884L;
constexpr long double kTwoThirds = 2.0L / 3.0L;
constexpr long double kOneSixth = 1.0L / 6.0L;
constexpr long double kSixteenThirds = 16.0L / 3.0L;
constexpr long double kMinusSevenThirds = -7.0L / 3.0L;
constexpr long double kThirtyTwoThirds = 32.0L / 3.0L;

float Round32(long double v) { return static_cast<float>(v); }

// sin(pi v) / (pi v), with pi v rounded to 32 bits before the sine.
float Sinc(float v) {
    if (v == 0.0f) return 1.0f;
    const float p = Round32(kPi * v);
    return Round32(std::sin(static_cast<long double>(p)) / p);
}

}  // namespace

float BoxKernel(float t) {
    // Half-open, so two neighbouring source pixels never both get full weight.
    return (-0.5f < t && t <= 0.5f) ? 1.0f : 0.0f;
}

float TriangleKernel(float t) {
    const long double x = std::fabs(t);
    if (x < 1.0L) return Round32(1.0L - x);
    return 0.0f;
}

float HermiteKernel(float t) {
    const long double x = std::fabs(t);
    if (x < 1.0L) {
        const long double x2 = x * x;
        return Round32((2.0L * x - 3.0L) * x2 + 1.0L);
    }
    return 0.0f;
}

float BellKernel(float t) {
    const long double x = std::fabs(t);
    if (x < 0.5L) return Round32(0.75L - x * x);
    if (x < 1.5L) {
        const long double d = Round32(x - 1.5L);
        return Round32(0.5L * d * d);
    }
    return 0.0f;
}

float BSplineKernel(float t) {
    const long double x = std::fabs(t);
    if (x < 1.0L) {
        const long double x2 = Round32(x * x);
        return Round32(0.5L * x2 * x - x2 + kTwoThirds);
    }
    if (x < 2.0L) {
        const long double u = Round32(2.0L - x);
        return Round32(u * u * kOneSixth * u);
    }
    return 0.0f;
}

float Lanczos3Kernel(float t) {
    const float x = std::fabs(t);
    if (x < 3.0f) {
        const long double first = Sinc(x);
        const float third = Round32(static_cast<long double>(x) / 3.0L);
        return Round32(first * Sinc(third));
    }
    return 0.0f;
}

float MitchellKernel(float t) {
    const long double x = std::fabs(t);
    const long double x2 = Round32(x * x);
    if (x < 1.0L) {
        const long double numerator = Round32(7.0L * x * x2 - 12.0L * x2 + kSixteenThirds);
        return Round32(numerator / 6.0L);
    }
    if (x < 2.0L) {
        const long double numerator =
            Round32(kMinusSevenThirds * x * x2 + 12.0L * x2 - 20.0L * x + kThirtyTwoThirds);
        return Round32(numerator / 6.0L);
    }
    return 0.0f;
}

const std::array<FilterEntry, 7> FilterTable = {{{BoxKernel, 0.5f},
                                                 {HermiteKernel, 1.0f},
                                                 {TriangleKernel, 1.0f},
                                                 {BellKernel, 1.5f},
                                                 {BSplineKernel, 2.0f},
                                                 {Lanczos3Kernel, 3.0f},
                                                 {MitchellKernel, 2.0f}}};

const FilterEntry& FilterForIndex(int index) {
    // A list with no selection (a damaged settings file gives an index outside
    // the table) falls back to the default filter; no other row is ever read.
    if (index < 0 || index >= static_cast<int>(FilterTable.size())) return FilterTable[kDefaultFilterIndex];
    return FilterTable[static_cast<std::size_t>(index)];
}

}  // namespace velmaro
