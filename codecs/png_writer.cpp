#include "codecs/png_writer.h"

#include "platform/bitmap.h"
#include "platform/errors.h"

namespace velmaro {

struct TPNGObject::Impl {};
TPNGObject::TPNGObject() = default;
TPNGObject::~TPNGObject() = default;
void TPNGObject::Assign(const TBitmap&) {}
void TPNGObject::SaveToStream(TStream&) const { throw EInvalidGraphic("PNG writing is not available in this build"); }
void TPNGObject::SaveToFile(const std::filesystem::path&) const { throw EInvalidGraphic("PNG writing is not available in this build"); }

}  // namespace velmaro
