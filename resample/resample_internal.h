// Internals of the resampler shown to its tests and benchmark: the plain
// reference version, and the fast version with a chosen code path.
#pragma once

#include <cstdint>

#include "resample/resample.h"

namespace velmaro {

// The documented steps followed literally: both passes sample by sample,
// the vertical pass walking down each column with the row stride, one
// thread. Slow; it is the yardstick the fast version must match byte for byte.
void ResampleBitmapReference(TBitmap& Src, TBitmap& Dst, KernelFunction Kernel, float Support);

enum class ResamplePath {
    Automatic,  // AVX2 + FMA where the processor has them, else portable
    Portable,   // plain C++ with fmaf, on any processor
    Avx2,       // AVX2 + FMA; falls back to portable where unavailable
};

// True when this build has the AVX2 path and the processor can run it.
bool Avx2PathAvailable();

struct ResampleTuning {
    int Threads = 0;  // 0: one per core
    ResamplePath Path = ResamplePath::Automatic;
    // Use all the threads asked for even when the work is too small to be
    // worth it (the tests use this to exercise the split on small pictures).
    bool SplitSmallWork = false;
    // The most contributors of one pass held at once (0: the built-in
    // bound); the tests make it tiny to run the blocked passes on small pictures.
    std::int64_t MaxListEntries = 0;
    // Make the work rows on demand instead of holding the work image, as is
    // done anyway where it would be far larger than the pictures (tests).
    bool RowsOnDemand = false;
};

// ResampleBitmap with the code path and the thread use chosen.
void ResampleBitmapTuned(TBitmap& Src, TBitmap& Dst, KernelFunction Kernel, float Support,
                         const ResampleTuning& tuning);

}  // namespace velmaro
