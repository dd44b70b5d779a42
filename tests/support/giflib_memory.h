// giflib reading a GIF held in memory (test and benchmark oracle only).
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmaro::test {

struct GifMemoryInput {
    const std::vector<std::uint8_t>* data;
    std::size_t pos = 0;
};

inline int ReadGifMemory(GifFileType* gif, GifByteType* buf, int n) {
    auto* in = static_cast<GifMemoryInput*>(gif->UserData);
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), in->data->size() - in->pos);
    std::memcpy(buf, in->data->data() + in->pos, k);
    in->pos += k;
    return static_cast<int>(k);
}

// Opens `in` (which must outlive the handle) with giflib; null on failure.
inline GifFileType* OpenGifMemory(GifMemoryInput& in, int* error) { return DGifOpen(&in, ReadGifMemory, error); }

}  // namespace velmaro::test
