#include "platform/jpeg.h"

#include "platform/errors.h"

namespace velmaro {

TJPEGImage::TJPEGImage() = default;
TJPEGImage::~TJPEGImage() = default;
void TJPEGImage::LoadFromFile(const std::filesystem::path&) { throw EInvalidGraphic("JPEG is not available in this build"); }
void TJPEGImage::LoadFromStream(TStream&) { throw EInvalidGraphic("JPEG is not available in this build"); }
void TJPEGImage::Assign(const TBitmap& bmp) { bitmap_ = bmp; data_.clear(); }
void TJPEGImage::SetCompressionQuality(int q) { quality_ = q; }
void TJPEGImage::Compress() { throw EInvalidGraphic("JPEG is not available in this build"); }
void TJPEGImage::SaveToStream(TStream&) { throw EInvalidGraphic("JPEG is not available in this build"); }
void TJPEGImage::SaveToFile(const std::filesystem::path&) { throw EInvalidGraphic("JPEG is not available in this build"); }

}  // namespace velmaro
