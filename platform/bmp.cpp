#include "platform/bmp.h"

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

void ReadBmp(TStream&, TBitmap&) { throw EInvalidGraphic("BMP reading is not available in this build"); }
void WriteBmp(TStream&, const TBitmap&) { throw EInvalidGraphic("BMP writing is not available in this build"); }

}  // namespace velmaro
