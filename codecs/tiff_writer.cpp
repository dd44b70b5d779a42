#include "codecs/tiff_writer.h"

#include "platform/errors.h"

namespace velmaro {

void WriteTiffFile(const std::filesystem::path&, const TBitmap&) { throw EInvalidGraphic("TIFF writing is not available in this build"); }
void WriteTiffStream(TStream&, const TBitmap&) { throw EInvalidGraphic("TIFF writing is not available in this build"); }

}  // namespace velmaro
