#include "platform/metafile.h"

#include "platform/errors.h"

namespace velmaro {

void TMetafile::LoadFromFile(const std::filesystem::path&) { throw EInvalidGraphic("WMF is not available in this build"); }
void TMetafile::LoadFromStream(TStream&) { throw EInvalidGraphic("WMF is not available in this build"); }
void TMetafile::Play(TBitmap&) const { throw EInvalidGraphic("WMF is not available in this build"); }

}  // namespace velmaro
