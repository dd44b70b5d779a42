// Internals of the metafile player (Qt Gui): the bitmaps of records as Qt
// pictures, and the text of records as Qt strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QImage>
#include <QString>

#include "platform/metafile_records.h"

namespace velmaro::wmf {

// Decodes a bitmap ParseDib accepted into a 32-bit picture (top row first).
// `palette` resolves palette-index colour tables (red, green, blue in QRgb).
QImage DecodeDib(const Params& dib, const DibInfo& info, const std::vector<QRgb>& palette);

// Text bytes of a font's character set to Unicode (Windows-1251 for the
// Cyrillic set, Windows-1252 otherwise).
QString DecodeText(const std::uint8_t* bytes, std::size_t count, int charset);

}  // namespace velmaro::wmf
