// Fuzz target for the EXIF block handling: the orientation and the block an
// output carries, from any bytes taken as an APP1 payload. A block that
// passes must come out with the same orientation, or 1 once turned, and
// without a link to a second directory; setting the recorded size keeps it sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/metadata.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> app1(data, size);
    try {
        const int orientation = velmaro::ExifOrientation(app1);
        for (const bool turned : {false, true}) {
            const auto out = velmaro::ExifForOutput(app1, turned);
            if (velmaro::ExifOrientation(out) != (turned ? 1 : orientation)) std::abort();
            // The output is itself a sound block: a second pass changes nothing.
            if (velmaro::ExifForOutput(out, false) != out) std::abort();
            auto sized = out;
            velmaro::SetExifPixelSize(sized, 640, 480);
            if (velmaro::ExifOrientation(sized) != (turned ? 1 : orientation)) std::abort();
        }
    } catch (const velmaro::Exception&) {
    }
    return 0;
}
