// The seven reconstruction filters of the resampler.
#pragma once

#include <array>

namespace velmaro {

// A pure function of the distance from the sample centre (in source pixels
// at unit scale, possibly negative) giving a weight.
using KernelFunction = float (*)(float);

struct FilterEntry {
    KernelFunction Kernel;
    float Support;  // radius beyond which the kernel is zero
};

float BoxKernel(float t);
float HermiteKernel(float t);
float TriangleKernel(float t);
float BellKernel(float t);
float BSplineKernel(float t);
float Lanczos3Kernel(float t);
float MitchellKernel(float t);

// Indexed by the item of the filter list: box, Hermite, triangle, bell,
// B-spline, Lanczos 3, Mitchell.
extern const std::array<FilterEntry, 7> FilterTable;
inline constexpr int kDefaultFilterIndex = 5;  // Lanczos 3

// The row for a list index; an index outside the table gives the default row.
const FilterEntry& FilterForIndex(int index);

}  // namespace velmaro
