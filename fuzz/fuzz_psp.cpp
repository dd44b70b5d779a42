// libFuzzer target for the Paint Shop Pro reader (fuzz/raster_fuzz.h says
// what each run does).
#include "codecs/psp.h"
#include "fuzz/raster_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velmaro::fuzz::FuzzRaster<velmaro::TPSPGraphic>(data, size);
}
