// Fuzzes every stream decoder, both forms of the LZW decoder and the
// two-dimensional fax decoder. The first byte picks the decoder, the next
// four are its parameters, the rest is the packed data. Output sizes stay small; every output byte is read so the
// sanitizers see what was written.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/decoders.h"
#include "codecs/lzw.h"
#include "platform/errors.h"

using namespace velmaro;

namespace {

volatile unsigned sink;

void Touch(const std::vector<std::uint8_t>& out) {
    unsigned s = 0;
    for (std::uint8_t b : out) s += b;
    sink = s;
}

// One decode of `data` (its own allocation of exactly its size).
void Run(TDecoder& d, const std::uint8_t* data, std::size_t size, std::size_t outSize, std::size_t units = 0) {
    std::vector<std::uint8_t> packed(data, data + size);
    std::vector<std::uint8_t> out(outSize, 0xA5);
    const std::uint8_t* src = packed.data();
    std::uint8_t* dst = out.data();
    d.DecodeBlock(src, dst, packed.size(), units ? units : outSize);
    if (src < packed.data() || src > packed.data() + packed.size()) std::abort();
    if (dst < out.data() || dst > out.data() + out.size()) std::abort();
    Touch(out);
}

void Targa(const std::uint8_t* p, const std::uint8_t* data, std::size_t size) {
    static const int depths[5] = {8, 15, 16, 24, 32};
    const int depth = depths[p[2] % 5];
    const std::size_t width = 1 + ((p[0] | (p[1] << 8)) % 512);
    const int rows = 1 + p[3] % 16;
    TTargaRLEDecoder d(depth);
    const std::size_t bpp = static_cast<std::size_t>(d.PixelBytes());
    const std::size_t rowBytes = width * bpp;
    // Row by row as the TGA reader does: a chunk of up to 2 x row bytes,
    // then reposition after the bytes consumed.
    std::size_t pos = 0;
    for (int r = 0; r < rows; ++r) {
        const std::size_t n = std::min(2 * rowBytes, size - pos);
        std::vector<std::uint8_t> chunk(data + pos, data + pos + n);
        std::vector<std::uint8_t> out(rowBytes, 0);
        const std::uint8_t* src = chunk.data();
        std::uint8_t* dst = out.data();
        d.DecodeBlock(src, dst, chunk.size(), width);
        const std::size_t used = static_cast<std::size_t>(src - chunk.data());
        if (used > n) std::abort();
        pos += used;
        Touch(out);
    }
    // Encoding round trip.
    const std::size_t count = size / bpp;
    if (count == 0) return;
    std::vector<std::uint8_t> pixels(data, data + count * bpp);
    std::vector<std::uint8_t> packed(TTargaRLEDecoder::MaxEncodedSize(count, depth));
    const std::uint8_t* src = pixels.data();
    std::uint8_t* dst = packed.data();
    std::size_t stored = 0;
    TTargaRLEDecoder enc(depth);
    enc.EncodeBlock(src, dst, stored, count);
    if (stored > packed.size()) std::abort();
    packed.resize(stored);
    std::vector<std::uint8_t> back(count * bpp);
    TTargaRLEDecoder dec(depth);
    src = packed.data();
    dst = back.data();
    dec.DecodeBlock(src, dst, packed.size(), count);
    if (back != pixels || src != packed.data() + packed.size()) std::abort();
}

void Fax(int kind, const std::uint8_t* p, const std::uint8_t* data, std::size_t size) {
    const int width = (p[0] | (p[1] << 8)) % 4096;
    const bool reversed = p[2] & 1;
    const std::size_t rows = 1 + (p[2] >> 1) % 64;
    const std::size_t out = std::max<std::size_t>(1, (static_cast<std::size_t>(width) + 7) / 8 * rows);
    if (kind == 0) {
        TCCITTFax3Decoder d(p[3], width, false, reversed);
        Run(d, data, size, out);
        Run(d, data, size / 2, out);  // reused for a second strip
    } else {
        TCCITTMHDecoder d(p[3], width, kind == 2, reversed);
        Run(d, data, size, out);
    }
}

// Two-dimensional fax coding: group 4, or group 3 with T4Options bit 0.
void FaxTwoD(bool group4, const std::uint8_t* p, const std::uint8_t* data, std::size_t size) {
    const int width = (p[0] | (p[1] << 8)) % 4096;
    const bool reversed = p[2] & 1;
    const std::size_t rows = 1 + (p[2] >> 1) % 64;
    const std::size_t out = std::max<std::size_t>(1, (static_cast<std::size_t>(width) + 7) / 8 * rows);
    TCCITTMRDecoder d(p[3] | 1u, width, group4, reversed);
    Run(d, data, size, out);
    Run(d, data, size / 2, out);  // reused for a second strip
}

void Deflate(const std::uint8_t* p, const std::uint8_t* data, std::size_t size) {
    TLZ77Decoder d(p[2] & 1 ? Z_FINISH : Z_PARTIAL_FLUSH, p[3] & 1);
    d.StartDecoding();
    const std::size_t out = 1 + (p[0] | (p[1] << 8));
    // Up to three blocks, as strips or as a stream fed in pieces.
    const std::size_t cut1 = size / 3, cut2 = 2 * size / 3;
    Run(d, data, cut1, out);
    Run(d, data + cut1, cut2 - cut1, out);
    Run(d, data + cut2, size - cut2, out);
    (void)d.AvailableInput();
    (void)d.AvailableOutput();
    try {
        d.FinishDecoding();
    } catch (const EGraphicCompression&) {
    }
    // Whole streams without the checksum: the same output as with it.
    TLZ77Decoder plain(Z_PARTIAL_FLUSH, true), raw(Z_PARTIAL_FLUSH, true, true);
    plain.StartDecoding();
    raw.StartDecoding();
    std::vector<std::uint8_t> packed(data, data + size), a(out, 0xA5), b(out, 0xA5);
    const std::uint8_t* src = packed.data();
    std::uint8_t* da = a.data();
    plain.DecodeBlock(src, da, packed.size(), out);
    src = packed.data();
    std::uint8_t* db = b.data();
    raw.DecodeBlock(src, db, packed.size(), out);
    if (a != b || da - a.data() != db - b.data()) std::abort();
    plain.FinishDecoding();
    raw.FinishDecoding();
}

void Jpeg(const std::uint8_t* p, const std::uint8_t* data, std::size_t size) {
    TImageProperties props;
    props.PixelWidth = 1 + p[0] % 64;
    props.PixelHeight = 1 + p[1] % 64;
    props.SampleCount = (p[2] & 1) ? 3 : 1;
    props.SampleBits = 8;
    props.PlaneLayout = (p[2] & 2) ? 2 : 1;
    props.Scheme = (p[3] & 1) ? SchemeYCbCr : SchemeRGB;
    static const std::uint8_t subs[4][2] = {{1, 1}, {2, 1}, {2, 2}, {0, 0}};
    const auto* sub = subs[(p[3] >> 1) & 3];
    if (sub[0]) props.ChromaSubsampling = {sub[0], sub[1]};
    props.StripRows = {static_cast<std::uint32_t>(1 + p[2] % 64)};
    props.LineBytes = static_cast<std::uint32_t>(props.PixelWidth * props.SampleCount);
    // Tables from the front of the data when asked for.
    std::size_t tables = 0;
    if ((p[3] & 8) && size > 2) {
        tables = std::min<std::size_t>(data[0], size - 1);
        props.JpegTableData.assign(data + 1, data + 1 + tables);
        ++tables;
    }
    TTIFFJPEGDecoder d(props);
    try {
        d.StartDecoding();
        const std::size_t rows = std::min<std::size_t>(props.StripRows[0], static_cast<std::size_t>(props.PixelHeight));
        Run(d, data + tables, size - tables, rows * props.LineBytes + ((p[3] & 16) ? 1 : 0));
        Run(d, data + tables, (size - tables) / 2, rows * props.LineBytes);
        d.FinishDecoding();
    } catch (const Exception&) {
    }
}

// LZW: a TIFF strip (either bit layout), or GIF frame data with the
// picture's size, interlacing and colour-table bits from the parameters.
void Lzw(bool gif, const std::uint8_t* p, const std::uint8_t* data, std::size_t size) {
    if (!gif) {
        // The table decoder must give exactly what the plain one gives.
        const std::size_t outSize = 1 + (p[0] | (p[1] << 8));
        std::vector<std::uint8_t> packed(data, data + size), out(outSize, 0xA5), want(outSize, 0xA5);
        TTIFFLZWDecoder d;
        const std::uint8_t* src = packed.data();
        std::uint8_t* dst = out.data();
        d.DecodeBlock(src, dst, packed.size(), outSize);
        const TTiffLzwReferenceResult r = TiffLzwReference(packed, want);
        if (out != want || d.Produced() != r.produced || d.Corrupted() != r.corrupted) std::abort();
        return;
    }
    const int w = 1 + p[0] % 128, h = 1 + p[1] % 128;
    std::vector<std::uint8_t> encoded(data, data + size);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h), 0);
    const int bits = 1 + p[2] % 8;
    (void)DecodeGifLzw(encoded, w, h, p[3] & 1, bits, pixels);
    for (std::uint8_t v : pixels)
        if (v >= (1u << bits)) std::abort();  // every pixel is masked to the table
    Touch(pixels);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 5) return 0;
    const std::uint8_t kind = input[0] % 14;
    const std::uint8_t* p = input + 1;
    const std::uint8_t* data = input + 5;
    const std::size_t n = size - 5;
    switch (kind) {
        case 0:
            Targa(p, data, n);
            break;
        case 1: {
            TPackbitsRLEDecoder d;
            Run(d, data, n, 1 + (p[0] | (p[1] << 8)));
            break;
        }
        case 2: {
            TPCXRLEDecoder d;
            Run(d, data, n, 1 + (p[0] | (p[1] << 8)));
            break;
        }
        case 3: {
            TPSPRLEDecoder d;
            Run(d, data, n, 1 + (p[0] | (p[1] << 8)));
            break;
        }
        case 4:
        case 5:
        case 6:
            Fax(kind - 4, p, data, n);
            break;
        case 7:
            Deflate(p, data, n);
            break;
        case 8:
            Jpeg(p, data, n);
            break;
        case 9: {
            TThunderDecoder d(1 + p[0]);
            Run(d, data, n, static_cast<std::size_t>(1 + p[1]) * (1 + p[0]) + p[2] % 7);
            break;
        }
        case 10:
        case 11:
            Lzw(kind == 11, p, data, n);
            break;
        case 12:
        case 13:
            FaxTwoD(kind == 13, p, data, n);
            break;
    }
    return 0;
}
