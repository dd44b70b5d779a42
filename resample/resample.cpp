#include "resample/resample.h"

#include "platform/bitmap.h"
#include "platform/errors.h"

namespace velmaro {

const std::array<FilterEntry, 7> FilterTable = {{{BoxKernel, 0.5f},
                                                 {HermiteKernel, 1.0f},
                                                 {TriangleKernel, 1.0f},
                                                 {BellKernel, 1.5f},
                                                 {BSplineKernel, 2.0f},
                                                 {Lanczos3Kernel, 3.0f},
                                                 {MitchellKernel, 2.0f}}};

const FilterEntry& FilterForIndex(int index) {
    if (index < 0 || index >= static_cast<int>(FilterTable.size())) return FilterTable[kDefaultFilterIndex];
    return FilterTable[static_cast<std::size_t>(index)];
}

float BoxKernel(float) { return 0; }
float HermiteKernel(float) { return 0; }
float TriangleKernel(float) { return 0; }
float BellKernel(float) { return 0; }
float BSplineKernel(float) { return 0; }
float Lanczos3Kernel(float) { return 0; }
float MitchellKernel(float) { return 0; }

void ResampleBitmap(TBitmap&, TBitmap&, KernelFunction, float, int) {
    throw EInvalidGraphic("Resampling is not available in this build");
}

}  // namespace velmaro
