// A Paint Shop Pro file writer for the tests: lays out major version 3 and
// version 4+ files from the block description (file header, general image
// attributes, colour palette, layer bank with layers and their channels;
// raw, run-length or deflate channels), so that the reader can be checked
// against the picture it was given. Header only; test use.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bitmap.h"

namespace velmaro::test {

struct PspChannelLayout {
    std::uint16_t channelType = 0;  // 0 index/grey (or a mask), 1 red, 2 green, 3 blue
    std::uint16_t bitmapType = 0;   // 0 image, 1 transparency mask
    std::vector<std::uint8_t> data; // uncompressed rows
};

struct PspLayerLayout {
    std::uint8_t type = 1;  // version 3: 0 normal; later: 1 raster, 3 vector, 4 adjustment
    std::string name = "Layer";
    std::vector<PspChannelLayout> channels;
};

struct PspFileLayout {
    int major = 5;
    std::int32_t width = 4, height = 3;
    int depth = 24;  // 1, 4, 8 or 24
    bool greyscale = false;
    int compression = 0;  // 0 none, 1 run-length, 2 deflate, 3 JPEG
    double resolution = 72.0;
    std::uint8_t resolutionUnit = 1;  // 1 per inch, 2 per centimetre
    std::vector<TPaletteEntry> palette;  // written when not empty
    bool paletteAfterLayers = false;
    bool writeLayerBank = true;
    bool extraBlockFirst = false;  // an unknown block before the others
    std::vector<PspLayerLayout> layers;
};

// Bytes of one channel row: 1-bit rows round up to whole bytes, 4-bit rows
// take width / 2 + 1 bytes, 8-bit rows (also the planes of 24-bit files)
// one byte a pixel.
inline std::size_t PspRowBytes(int depth, std::int32_t width) {
    const auto w = static_cast<std::size_t>(width);
    return depth == 1 ? (w + 7) / 8 : depth == 4 ? w / 2 + 1 : w;
}

namespace psp_detail {

inline void Put8(std::vector<std::uint8_t>& f, unsigned v) { f.push_back(static_cast<std::uint8_t>(v)); }
inline void Put16(std::vector<std::uint8_t>& f, unsigned v) {
    Put8(f, v & 0xFF);
    Put8(f, (v >> 8) & 0xFF);
}
inline void Put32(std::vector<std::uint8_t>& f, std::uint32_t v) {
    Put16(f, v & 0xFFFF);
    Put16(f, v >> 16);
}
inline void Append(std::vector<std::uint8_t>& f, const std::vector<std::uint8_t>& b) { f.insert(f.end(), b.begin(), b.end()); }

// A block: header ("~BK\0", id, for version 3 the initial-data length, the
// total length) and its contents.
inline std::vector<std::uint8_t> Block(int major, unsigned id, const std::vector<std::uint8_t>& body,
                                       std::uint32_t initialLength) {
    std::vector<std::uint8_t> b = {'~', 'B', 'K', 0};
    Put16(b, id);
    if (major == 3) Put32(b, initialLength);
    Put32(b, static_cast<std::uint32_t>(body.size()));
    Append(b, body);
    return b;
}

// Run-length: b < 128 copies the next b bytes, b >= 128 repeats the next
// byte b - 128 times.
inline std::vector<std::uint8_t> RunLength(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t run = 1;
        while (i + run < in.size() && run < 127 && in[i + run] == in[i]) ++run;
        if (run >= 3) {
            Put8(out, static_cast<unsigned>(128 + run));
            Put8(out, in[i]);
            i += run;
            continue;
        }
        std::size_t lit = 0;
        while (i + lit < in.size() && lit < 127) {
            if (i + lit + 2 < in.size() && in[i + lit] == in[i + lit + 1] && in[i + lit] == in[i + lit + 2]) break;
            ++lit;
        }
        Put8(out, static_cast<unsigned>(lit));
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                   in.begin() + static_cast<std::ptrdiff_t>(i + lit));
        i += lit;
    }
    return out;
}

inline std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& in) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::vector<std::uint8_t> out(n);
    compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
    out.resize(n);
    return out;
}

inline void PutRect(std::vector<std::uint8_t>& f, std::int32_t r, std::int32_t b) {
    Put32(f, 0);
    Put32(f, 0);
    Put32(f, static_cast<std::uint32_t>(r));
    Put32(f, static_cast<std::uint32_t>(b));
}

// The 115 bytes of layer information: type, image and saved rectangles,
// opacity, blend mode, flags (visible), protection, link group, mask
// rectangles, mask flags, blend ranges.
inline std::vector<std::uint8_t> LayerInfo(const PspFileLayout& s, const PspLayerLayout& l) {
    std::vector<std::uint8_t> f;
    Put8(f, l.type);
    PutRect(f, s.width, s.height);
    PutRect(f, s.width, s.height);
    Put8(f, 255);  // opacity
    Put8(f, 0);    // blend mode: normal
    Put8(f, 1);    // visible
    Put8(f, 0);
    Put8(f, 0);
    PutRect(f, 0, 0);
    PutRect(f, 0, 0);
    Put8(f, 0);
    Put8(f, 0);
    Put8(f, 0);
    Put16(f, 5);  // blend ranges
    for (int i = 0; i < 10; ++i) Put32(f, i % 2 ? 0xFFFFFFFF : 0);
    return f;
}

}  // namespace psp_detail

inline std::vector<std::uint8_t> WritePsp(const PspFileLayout& s) {
    using namespace psp_detail;
    const int v = s.major;
    std::vector<std::uint8_t> f(32, 0);
    std::memcpy(f.data(), "Paint Shop Pro Image File\n\x1a", 27);
    Put16(f, static_cast<unsigned>(v));
    Put16(f, 0);

    // General image attributes.
    std::vector<std::uint8_t> a;
    if (v > 3) Put32(a, 46);
    Put32(a, static_cast<std::uint32_t>(s.width));
    Put32(a, static_cast<std::uint32_t>(s.height));
    std::uint64_t res;
    std::memcpy(&res, &s.resolution, 8);
    Put32(a, static_cast<std::uint32_t>(res));
    Put32(a, static_cast<std::uint32_t>(res >> 32));
    Put8(a, s.resolutionUnit);
    Put16(a, static_cast<unsigned>(s.compression));
    Put16(a, static_cast<unsigned>(s.depth));
    Put16(a, s.depth == 24 ? 3 : 1);  // planes
    Put32(a, s.depth >= 24 ? 1u << 24 : 1u << s.depth);  // colour count
    Put8(a, s.greyscale ? 1 : 0);
    Put32(a, static_cast<std::uint32_t>(PspRowBytes(s.depth, s.width) * static_cast<std::size_t>(s.height)));
    Put32(a, 0);  // active layer
    Put16(a, static_cast<unsigned>(s.layers.size()));
    Put32(a, 1);  // graphic contents: raster layers
    Append(f, Block(v, 0, a, 42));

    if (s.extraBlockFirst) Append(f, Block(v, 10, std::vector<std::uint8_t>(13, 0x42), 13));

    std::vector<std::uint8_t> palette;
    if (!s.palette.empty()) {
        std::vector<std::uint8_t> p;
        if (v > 3) Put32(p, 8);
        Put32(p, static_cast<std::uint32_t>(s.palette.size()));
        for (const auto& e : s.palette) {
            Put8(p, e.b);
            Put8(p, e.g);
            Put8(p, e.r);
            Put8(p, 0);
        }
        palette = Block(v, 2, p, 4);
    }
    if (!s.paletteAfterLayers) Append(f, palette);

    if (s.writeLayerBank) {
        std::vector<std::uint8_t> bank;
        for (const auto& l : s.layers) {
            std::vector<std::uint8_t> body;
            const auto info = LayerInfo(s, l);
            if (v == 3) {
                std::vector<std::uint8_t> name(256, 0);
                std::memcpy(name.data(), l.name.data(), std::min<std::size_t>(l.name.size(), 255));
                Append(body, name);
                Append(body, info);
                Put16(body, l.channels.empty() ? 0 : 1);
                Put16(body, static_cast<unsigned>(l.channels.size()));
            } else {
                Put32(body, static_cast<std::uint32_t>(4 + 2 + l.name.size() + info.size()));
                Put16(body, static_cast<unsigned>(l.name.size()));
                body.insert(body.end(), l.name.begin(), l.name.end());
                Append(body, info);
                Put32(body, 8);  // bitmap information chunk
                Put16(body, l.channels.empty() ? 0 : 1);
                Put16(body, static_cast<unsigned>(l.channels.size()));
            }
            for (const auto& c : l.channels) {
                const std::vector<std::uint8_t> packed =
                    s.compression == 1 ? RunLength(c.data) : s.compression == 2 ? Deflate(c.data) : c.data;
                std::vector<std::uint8_t> cb;
                if (v > 3) Put32(cb, 16);
                Put32(cb, static_cast<std::uint32_t>(packed.size()));
                Put32(cb, static_cast<std::uint32_t>(c.data.size()));
                Put16(cb, c.bitmapType);
                Put16(cb, c.channelType);
                Append(cb, packed);
                Append(body, Block(v, 5, cb, 12));
            }
            Append(bank, Block(v, 4, body, static_cast<std::uint32_t>(256 + info.size() + 4)));
        }
        Append(f, Block(v, 3, bank, 0));
    }
    if (s.paletteAfterLayers) Append(f, palette);
    return f;
}

}  // namespace velmaro::test
