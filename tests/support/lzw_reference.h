// A plain LZW encoder and code packer for tests: the reference the
// decoder is checked against, and the maker of hand-written GIF frame data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace velmaro::test {

using Bytes = std::vector<std::uint8_t>;

// Packs codes of the given widths, least or most significant bit first.
class CodeWriter {
public:
    explicit CodeWriter(bool msb) : msb_(msb) {}
    void Put(unsigned code, unsigned width) {
        for (unsigned i = 0; i < width; ++i) {
            const unsigned bit = msb_ ? (code >> (width - 1 - i)) & 1 : (code >> i) & 1;
            if (n_ % 8 == 0) out_.push_back(0);
            if (bit) out_.back() |= msb_ ? std::uint8_t(0x80 >> (n_ % 8)) : std::uint8_t(1 << (n_ % 8));
            ++n_;
        }
    }
    const Bytes& Data() const { return out_; }

private:
    bool msb_;
    Bytes out_;
    std::size_t n_ = 0;
};

// A GIF frame's encoded data: code size byte, sub-blocks of up to 255, terminator.
inline Bytes GifBlocks(unsigned codeSize, const Bytes& bits, bool terminate = true) {
    Bytes out{static_cast<std::uint8_t>(codeSize)};
    for (std::size_t i = 0; i < bits.size(); i += 255) {
        const std::size_t n = std::min<std::size_t>(255, bits.size() - i);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), bits.begin() + static_cast<std::ptrdiff_t>(i),
                   bits.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    if (terminate) out.push_back(0);
    return out;
}

// Codes with explicit widths, LSB first, as GIF data.
inline Bytes GifCodes(unsigned codeSize, const std::vector<std::pair<unsigned, unsigned>>& codes) {
    CodeWriter w(false);
    for (auto [c, width] : codes) w.Put(c, width);
    return GifBlocks(codeSize, w.Data());
}

// A plain LZW encoder: literal bits `minBits`, the width grows when the next
// code reaches 2^width (minus `early`), a clear when the table is full.
inline Bytes ReferenceEncode(const Bytes& data, unsigned minBits, bool msb, unsigned early) {
    const unsigned clear = 1u << minBits, end = clear + 1;
    CodeWriter w(msb);
    std::map<std::pair<unsigned, std::uint8_t>, unsigned> table;
    unsigned width = minBits + 1, next = clear + 2;
    w.Put(clear, width);
    if (data.empty()) {
        w.Put(end, width);
        return w.Data();
    }
    unsigned prefix = data[0];
    std::size_t sinceClear = 0;  // codes written since the last clear
    for (std::size_t i = 1; i < data.size(); ++i) {
        const auto it = table.find({prefix, data[i]});
        if (it != table.end()) {
            prefix = it->second;
            continue;
        }
        w.Put(prefix, width);
        ++sinceClear;
        table[{prefix, data[i]}] = next++;
        if (next + early > (1u << width) && width < 12) ++width;
        if (next >= 4094) {
            w.Put(clear, width);
            table.clear();
            width = minBits + 1;
            next = clear + 2;
            sinceClear = 0;
        }
        prefix = data[i];
    }
    w.Put(prefix, width);
    // The decoder adds an entry for every code but the first after a clear,
    // one code behind the encoder: the end code goes at the width it then reads.
    if (sinceClear >= 1 && next + 1 + early > (1u << width) && width < 12) ++width;
    w.Put(end, width);
    return w.Data();
}

}  // namespace velmaro::test
