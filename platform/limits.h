// The one limit on the size of a decoded picture. Every reader checks the
// width and height a header declares against it before allocating anything.
#pragma once

#include <cstdint>
#include <string>

namespace velmaro {

// One gigapixel: room for real stitched panoramas (a 24-bit picture of this
// size needs 3 GB), while a forged header cannot make us allocate more.
inline constexpr std::uint64_t kMaxPicturePixels = 1'000'000'000ULL;

// Throws EInvalidGraphic naming the format when width x height exceeds the
// limit (overflow-safe for any 64-bit inputs) or a side is zero or negative
// and `allowEmpty` is false.
void CheckPictureSize(std::int64_t width, std::int64_t height, const std::string& format,
                      bool allowEmpty = false);

// The text of the refusal above the limit: "<format> picture of W x H pixels
// is larger than the limit of N megapixels."
std::string PictureTooLargeText(std::int64_t width, std::int64_t height, const std::string& format);

// True when width x height is within the limit (both sides non-negative).
bool PictureSizeAllowed(std::int64_t width, std::int64_t height);

// The most a decoder's own buffers may take on this thread (0: no cap), so
// that a file whose header the batch's estimate misread still cannot
// exhaust memory: libjpeg then refuses with "Insufficient memory". The batch
// sets it to its memory limit while a file is produced.
class ScopedDecoderMemoryCap {
public:
    explicit ScopedDecoderMemoryCap(std::uint64_t bytes);
    ~ScopedDecoderMemoryCap();
    ScopedDecoderMemoryCap(const ScopedDecoderMemoryCap&) = delete;
    ScopedDecoderMemoryCap& operator=(const ScopedDecoderMemoryCap&) = delete;

private:
    std::uint64_t previous_;
};
std::uint64_t DecoderMemoryCap();

}  // namespace velmaro
