// libFuzzer target for the Photoshop reader (fuzz/raster_fuzz.h says what
// each run does).
#include "codecs/psd.h"
#include "fuzz/raster_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velmaro::fuzz::FuzzRaster<velmaro::TPSDGraphic>(data, size);
}
