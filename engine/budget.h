// The memory budget of a batch: each file's peak is estimated from its
// header before anything is decoded, so that a parallel batch admits a file
// only while the estimates of the files in flight fit the budget, and a file
// whose estimate alone exceeds it fails before any allocation.
#pragma once

#include <cstdint>
#include <string>

#include "engine/job_options.h"

namespace velmaro {

// Half of the physical memory, or of the control group's limit where one
// is set and lower.
std::uint64_t DefaultMemoryLimit();

// The estimated peak of one file in bytes: the source picture as decoded
// and converted to 24 bits, the decoder's own buffers, the work image of the
// resampler, the target and its encoded form (BMP, JPEG, PNG, TGA, PCX,
// GIF, PSD, TIFF and WMF headers are read; other files count their bytes). `streamed`: the file goes the
// streamed JPEG way (no whole source). A file whose header cannot be read
// gets the cost of its bytes alone (its reader refuses it anyway).
std::uint64_t EstimateFilePeak(const std::string& path, const JobOptions& options, bool streamed);

// "needs about N MB, more than the memory limit of M MB"
std::string OverBudgetText(std::uint64_t estimate, std::uint64_t limit);

}  // namespace velmaro
