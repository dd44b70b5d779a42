// The body of the fuzz targets of the codecs/ readers: the input, held in a
// memory stream, is read by the reader class R. Pictures over a megapixel
// are skipped after their header, so that no run spends its time on one
// huge blank picture. Every byte of each row is read back, so the
// sanitizers see any that were never written. The last input byte picks
// extra work: bit 0 loads the same input again on the same object (it must
// give the same picture).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/bitmap_checksum.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro::fuzz {

template <typename R>
int FuzzRaster(const std::uint8_t* data, std::size_t size) {
    const unsigned options = size > 0 ? data[size - 1] : 0;
    R reader;
    try {
        TMemoryStream probe(data, size);
        (void)R::AcceptsStream(probe);
        probe.SetPosition(0);
        if (reader.ReadProperties(probe, 0) &&
            static_cast<std::int64_t>(reader.Props.PixelWidth) * reader.Props.PixelHeight > (1 << 20))
            return 0;
    } catch (const Exception&) {
        return 0;
    }
    try {
        TMemoryStream in(data, size);
        reader.LoadFromStream(in);
    } catch (const Exception&) {
        return 0;
    }
    const unsigned first = ChecksumWithPalette(reader);
    if (options & 1) {
        TMemoryStream again(data, size);
        reader.LoadFromStream(again);  // it loaded once: it must load again, the same
        if (ChecksumWithPalette(reader) != first) std::abort();
    }
    return 0;
}

}  // namespace velmaro::fuzz
