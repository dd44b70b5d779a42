// LZW decoding for GIF image data and TIFF strips: one decoder, two sets of
// code-width rules.
//
//   GIF   codes least significant bit first; the minimum code size byte gives
//         the literal codes (clear = 2^size, end = clear + 1, first free code
//         clear + 2, first width size + 1); the width grows when the next
//         free code reaches 2^width, up to 12 bits, after which no codes are
//         added until the next clear. Every pixel is masked with the colour
//         table's size, so a code size below the table's bits decodes (only
//         codes below the clear code are literals) and one above it cannot
//         index past the table. A code at or above the next free code repeats
//         the previous string plus its first pixel.
//   TIFF  codes most significant bit first, 8-bit literals (clear 256, end
//         257), the width grows one code early (at 511, 1023, 2047). Strips
//         of the old form store the codes bit-reversed, least significant bit
//         first, and grow the width at 512, 1024, 2048; they are told apart by
//         their first code, a clear code, which starts such a strip with the
//         bytes 00 01 (the current form starts with 80).
//
// Neither side ever reads outside its data or writes outside its output: the
// bit readers give zeros past the end, and a code is only taken while enough
// real bits remain for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codecs/decoders.h"

namespace velmaro {

// What a GIF decode met. Any of the three marks the frame as damaged.
struct TGifLzwOutcome {
    bool codeSizeOutOfRange = false;  // the minimum code size was clamped into 2..9
    bool chainTooLong = false;        // a code's prefix chain ran past 4096 entries
    bool dataEnded = false;           // the data ran out before the picture was complete
    bool Corrupted() const { return codeSizeOutOfRange || chainTooLong || dataEnded; }
};

// Decodes GIF image data as a frame keeps it (the minimum code size byte,
// then the data sub-blocks with their length bytes, normally ending in a
// zero-length block) into `pixels`: width x height colour indices, one byte
// each, top row first. Interlaced frames fill their rows in the four passes
// (every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from
// 1). `colourBits` (1 to 8) is the size of the frame's colour table. Pixels
// the data do not reach keep what `pixels` held. Decoding stops at the end
// code, when the picture is complete, when the data end, or at a prefix chain
// longer than the table (a cycle in damaged data).
TGifLzwOutcome DecodeGifLzw(std::span<const std::uint8_t> encoded, int width, int height, bool interlaced,
                            int colourBits, std::span<std::uint8_t> pixels);

// TIFF compression 5. Every DecodeBlock call is one strip: it starts with a
// fresh table and fills at most `unpackedSize` bytes from `target`; it stops
// at the end code, when the output is full or when the packed bytes run out
// (the rest of the output keeps what it held). Both pointers are left as
// they were. A code beyond the next free one (damaged data) ends the strip
// and sets Corrupted() until the next call.
struct TTiffLzwTable;

class TTIFFLZWDecoder : public TDecoder {
public:
    TTIFFLZWDecoder();
    ~TTIFFLZWDecoder() override;
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
    // The last strip had a code that no table could hold.
    bool Corrupted() const { return corrupted_; }
    // Bytes the last strip produced.
    std::size_t Produced() const { return produced_; }

private:
    bool corrupted_ = false;
    std::size_t produced_ = 0;
    std::unique_ptr<TTiffLzwTable> table_;  // kept from strip to strip
};

// The plain TIFF strip decoder, a chain walk per code: what TTIFFLZWDecoder
// must give byte for byte, kept as the reference for its tests. Fills at most
// out.size() bytes.
struct TTiffLzwReferenceResult {
    bool corrupted = false;
    std::size_t produced = 0;
};
TTiffLzwReferenceResult TiffLzwReference(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

}  // namespace velmaro
