/*
 * Bounds what a decoder may take, by picture size and by a memory cap held per thread.
 * CheckPictureSize turns the plain yes or no of PictureSizeAllowed into exceptions, while scoped
 * objects set the cap and put it back.
 */
#include "platform/limits.h"

#include "platform/errors.h"

namespace velmaro {

namespace {
thread_local std::uint64_t tlsDecoderMemoryCap = 0;
}

// Remembers the cap it replaces, so nested scopes restore the outer value when destroyed in
// reverse order on the same thread.
ScopedDecoderMemoryCap::ScopedDecoderMemoryCap(std::uint64_t bytes) : previous_(tlsDecoderMemoryCap) {
    tlsDecoderMemoryCap = bytes;
}
ScopedDecoderMemoryCap::~ScopedDecoderMemoryCap() { tlsDecoderMemoryCap = previous_; }
std::uint64_t DecoderMemoryCap() { return tlsDecoderMemoryCap; }

bool PictureSizeAllowed(std::int64_t width, std::int64_t height) {
    if (width < 0 || height < 0) return false;
    if (width == 0 || height == 0) return true;
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    // Dividing avoids a product that could overflow: for h = 3 the quotient is 333,333,333, so
    // that width passes and 333,333,334 does not.
    return w <= kMaxPicturePixels / h;
}

void CheckPictureSize(std::int64_t width, std::int64_t height, const std::string& format,
                      bool allowEmpty) {
    if (width < 0 || height < 0 || (!allowEmpty && (width == 0 || height == 0)))
        RaiseMalformed(format);
    if (!PictureSizeAllowed(width, height))
        throw EInvalidGraphic(PictureTooLargeText(width, height, format));
}

std::string PictureTooLargeText(std::int64_t width, std::int64_t height, const std::string& format) {
    return format + " picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is larger than the limit of " + std::to_string(kMaxPicturePixels / 1'000'000) + " megapixels.";
}

}  // namespace velmaro
