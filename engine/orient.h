// Turning pictures upright by their EXIF orientation (2 to 8): the whole
// picture at once, or a strip of upright rows at a time for the resampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace velmaro {

class TBitmap;
struct FileJob;
struct JobOptions;

// The upright size of a stored W x H picture.
inline void UprightSize(int orientation, int& width, int& height) {
    if (orientation >= 5 && orientation <= 8) std::swap(width, height);
}

// Turns a picture of 8, 24 or 32 bits a pixel upright from EXIF orientation
// 2 to 8 (1 leaves it as it is).
void TurnUpright(TBitmap& bmp, int orientation);

// Rows [first, first + count) of the upright picture of `src` (8, 24 or 32
// bits a pixel, orientation 2 to 8) into `dst`, rows `stride` bytes apart.
void TurnRows(const TBitmap& src, int orientation, int first, int count, std::uint8_t* dst, std::size_t stride);

// The size and resample steps of a loaded 24-bit source that is to be turned
// upright, in one go: the upright rows are made a strip at a time and go
// straight into the resampler, so the turned picture is never held; the
// target gets the bytes of turning, sizing and resampling one after another.
// Only for the built-in resampler. Returns false, having done nothing, when
// the case does not apply (no resize, the size rule fails or keeps the size,
// another pixel format); the usual steps then follow. Resampler errors are
// thrown, as from the resample step.
bool ResampleTurnedInStrips(FileJob& job, const JobOptions& options, int threads);

}  // namespace velmaro
