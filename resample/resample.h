// The separable two-pass filtered resampler.
#pragma once

#include "resample/filters.h"

namespace velmaro {

class TBitmap;

// Resamples `Src` into `Dst`, whose width and height the caller has set.
// Both end up 24 bits per pixel; every pixel of Dst is overwritten.
// `threads` = 0 (or negative) uses every core; 1 keeps the work on the
// calling thread and shares nothing with other calls, so several threads may
// each resample their own bitmaps at once. More threads are taken from one
// pool of workers started on first use; small pictures use fewer. The bytes
// are the same whatever the thread count and processor.
// Throws EInvalidGraphic "Target bitmap too small" for a destination side of 0.
void ResampleBitmap(TBitmap& Src, TBitmap& Dst, KernelFunction Kernel, float Support, int threads = 0);

}  // namespace velmaro
