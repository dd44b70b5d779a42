// Contributor lists of the two-pass resampler and the helpers that the plain
// and the fast resampler share: argument checks, the list builder, the byte
// conversion of a sum.
//
// Not for use outside resample/ and its tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "resample/filters.h"

namespace velmaro {

class TBitmap;

namespace resampling {

// One source pixel's share in one output sample.
struct Contributor {
    std::int32_t Pixel;  // source index after edge reflection
    float Weight;        // never 0
};

// The contributors of one output sample, in order of increasing source
// position before reflection. `Capacity` is the size the list is built for,
// Trunc(Reach * 2 + 1); should rounding ever give one more non-zero weight,
// the list grows to keep it, so `Count` may exceed `Capacity` by that one.
struct ContributorList {
    std::int32_t Count = 0;
    std::int32_t Capacity = 0;
    std::vector<Contributor> Items;
};

// How one pass maps output index i to a sample position in the source.
struct PassGeometry {
    bool Shrinking = false;
    float Scale = 1.0f;    // output length per source length
    float Reach = 0.0f;    // how far from the centre the kernel reaches, in source pixels
    float Stretch = 1.0f;  // shrinking only: how much the kernel is widened
    std::int64_t Capacity = 0;
};

// The scale of one pass: Dst / Src for a one-pixel source, else
// (Dst - 1) / (Src - 1), so that first and last pixel centres coincide.
float ScaleFor(int dstLen, int srcLen);

// The geometry of a pass from `srcLen` to `dstLen` (both >= 1). A one-pixel
// output from a longer source is a shrink by 1 / srcLen that samples the
// middle of the source.
PassGeometry GeometryFor(int dstLen, int srcLen, float support);

// The sample position of output index i.
float CenterFor(const PassGeometry& g, int i, int dstLen, int srcLen);

// Brings a source index into 0..n-1: j < 0 becomes -j (the first pixel is the
// mirror axis), j >= n becomes 2n - 1 - j (the last pixel is repeated),
// again and again until the index is inside.
std::int32_t ReflectIndex(std::int64_t j, std::int32_t n);

// The lists of one pass, one per output index, each built as documented.
std::vector<ContributorList> BuildContributorLists(int dstLen, int srcLen, KernelFunction kernel,
                                                   float support);

// The same lists in flat arrays: the contributors of output i are
// Pixel[First[i]] .. Pixel[First[i + 1] - 1] with their Weight.
struct FlatContributors {
    std::vector<std::size_t> First;
    std::vector<std::int32_t> Pixel;
    std::vector<float> Weight;
    std::size_t CountOf(std::size_t i) const { return First[i + 1] - First[i]; }
};
// The lists of output indices iBegin .. iEnd - 1 (First[0] = 0 is iBegin's).
FlatContributors BuildFlatContributors(int dstLen, int srcLen, KernelFunction kernel, float support, int iBegin,
                                       int iEnd);

// The number of source positions the list of output i looks at (Right -
// Left + 1): at least its count of contributors.
std::int64_t SpanFor(int dstLen, int srcLen, float support, int i);
// A part of the list of output i alone: its contributors from the source
// positions Left + kFirst .. Left + kEnd - 1, in order. The parts of
// consecutive ranges, joined, are the whole list.
FlatContributors BuildFlatContributorsPart(int dstLen, int srcLen, KernelFunction kernel, float support, int i,
                                           std::int64_t kFirst, std::int64_t kEnd);

// A sum as a byte: above 255 gives 255, below 0 (or not a number) gives 0,
// anything else the nearest integer with halves going to the even neighbour.
inline std::uint8_t ByteFromSum(float s) {
    if (s > 255.0f) return 255;
    if (!(s >= 0.0f)) return 0;
    return static_cast<std::uint8_t>(std::nearbyint(s));
}

// One step of a sum: sum + value * weight rounded once to 32 bits.
inline float MultiplyAdd(float value, float weight, float sum) { return std::fma(value, weight, sum); }

// The checks made before anything is changed: source and target sides of at
// least one pixel, a kernel, a finite non-negative support, and a work image
// (target width x source height) within the picture limit.
void CheckResampleArguments(const TBitmap& Src, const TBitmap& Dst, KernelFunction Kernel, float Support);

}  // namespace resampling
}  // namespace velmaro
