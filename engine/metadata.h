// The EXIF, XMP and ICC blocks of a JPEG source: the orientation its camera
// recorded, turning the picture upright, and the blocks an output carries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/orient.h"
#include "platform/jpeg.h"

namespace velmaro {

class TBitmap;
struct FileJob;
struct JobOptions;
struct TCodecTable;

// What the batch keeps of a source's metadata for its output.
struct SourceMetadata {
    TJPEGMarkers markers;  // EXIF dropped when damaged, ICC dropped when split wrongly
    int orientation = 1;   // EXIF Orientation, 1 (upright) to 8
    bool turned = false;   // the picture was turned upright
};

// The EXIF Orientation of an APP1 payload ("Exif\0\0" and a TIFF structure):
// 1 to 8, or 1 when the block has none. Throws EInvalidGraphic for a damaged
// block or a value outside 1 to 8.
int ExifOrientation(std::span<const std::uint8_t> app1);

// The APP1 payload for an output: the thumbnail (the second image directory)
// left out, and Orientation set to 1 when `turned`. Throws EInvalidGraphic
// for a damaged block.
std::vector<std::uint8_t> ExifForOutput(std::span<const std::uint8_t> app1, bool turned);

// Sets the picture's width and height that the EXIF sub-directory records
// (PixelXDimension, PixelYDimension), where it records them, to the output's.
// Throws EInvalidGraphic for a damaged block.
void SetExifPixelSize(std::vector<std::uint8_t>& app1, int width, int height);

// For a JPEG source, when the options turn pictures upright or keep their
// metadata: reads the source's header blocks into job.Metadata. A damaged
// EXIF block or a wrongly split ICC profile is left out with a warning;
// anything else wrong with the file is left for the load step to report.
void ReadSourceMetadata(FileJob& job, const JobOptions& options, const TCodecTable& codecs);

// The memory that turning a source upright adds to its peak: the turned copy
// of a whole picture (0 for a picture that is upright, no JPEG, not turned
// by the options, or turned a strip at a time). `stripped`: the file is
// resized without a logo, so its upright rows go to the resampler in strips.
// Sets `turned` when the source will be turned (it then never streams).
std::uint64_t TurnedCopyBytes(const std::string& path, const JobOptions& options, const TCodecTable& codecs,
                              bool& turned);

// The thread's output metadata while the writers of one file run (set by the
// writing step), or nullptr.
const SourceMetadata* CurrentOutputMetadata();
class ScopedOutputMetadata {
public:
    explicit ScopedOutputMetadata(const SourceMetadata* metadata);
    ~ScopedOutputMetadata();
    ScopedOutputMetadata(const ScopedOutputMetadata&) = delete;
    ScopedOutputMetadata& operator=(const ScopedOutputMetadata&) = delete;

private:
    const SourceMetadata* previous_;
};

}  // namespace velmaro
