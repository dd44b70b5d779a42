// The separable two-pass filtered resampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "resample/filters.h"

namespace velmaro {

class TBitmap;

// Resamples `Src` into `Dst`, whose width and height the caller has set.
// Both end up 24 bits per pixel; every pixel of Dst is overwritten.
// `threads` = 0 (or negative) uses every core; 1 keeps the work on the
// calling thread and shares nothing with other calls, so several threads may
// each resample their own bitmaps at once. More threads are taken from one
// pool of workers started on first use; small pictures use fewer. The bytes
// are the same whatever the thread count and processor. Memory: source,
// target and a work image of target width x source height, which is left
// out (its rows made as needed) where it would be far larger than both.
// Throws EInvalidGraphic "Target bitmap too small" for a destination side of 0.
void ResampleBitmap(TBitmap& Src, TBitmap& Dst, KernelFunction Kernel, float Support, int threads = 0);

// True when the work image (target width x source height) would be far
// larger than source and target together (a thin picture made wide and
// flat): ResampleBitmap then makes its rows as needed instead of holding
// it, which TRowResampler cannot do.
bool WorkImageTooLarge(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

// ResampleBitmap for a source given row by row, top to bottom, so that the
// whole source is never held (a JPEG decoded in strips): each row's
// horizontal pass is done as it comes. On one thread its rows go round a
// ring of a few dozen work rows and each target row is made as soon as the
// rows it needs are in, so that neither the source nor the work image is
// ever held whole; with more threads they go into the whole work image and
// Finish runs the vertical pass over it, shared among the threads. The bytes are exactly those of ResampleBitmap on the same
// picture and sizes, whatever the thread count and however the rows are cut
// into strips. The constructor makes the checks of ResampleBitmap (with the
// same errors) and builds the contributor lists.
class TRowResampler {
public:
    TRowResampler(int srcWidth, int srcHeight, int dstWidth, int dstHeight, KernelFunction Kernel, float Support,
                  int threads = 0);
    ~TRowResampler();
    TRowResampler(const TRowResampler&) = delete;
    TRowResampler& operator=(const TRowResampler&) = delete;

    // A strip height that suits the passes (a multiple of their row blocks).
    static constexpr int kStripRows = 16;
    // The horizontal pass of the next `count` source rows: 24-bit
    // blue-green-red rows of srcWidth pixels, `stride` bytes apart.
    void AddRows(const std::uint8_t* rows, std::size_t stride, int count);
    int RowsAdded() const;
    // After every source row was added: Dst becomes the 24-bit target of the
    // destination size of the constructor.
    void Finish(TBitmap& Dst);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmaro
