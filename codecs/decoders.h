// TDecoder and the stream decoders the raster readers use: TGA run-length
// (which also encodes), PackBits, PCX and PSP run-length, the CCITT fax
// decoders (modified Huffman, its word-aligned form, group 3 one-dimensional,
// and the two-dimensional MR and MMR codings),
// deflate over zlib, JPEG inside TIFF over libjpeg, and ThunderScan.
//
// Every decoder is bounded on both sides: it reads no more than the
// `packedSize` bytes it is given and writes no more than `unpackedSize`
// (bytes, or pixels for the TGA decoder). Callers pass as packedSize the bytes
// actually in their buffer. When the input ends early the rest of the output
// keeps what it held (the fax decoders clear their output to white first).
//
// Pointer movement: the TGA decoder leaves `source` after the last packed byte
// it consumed; the deflate decoder advances both pointers to where inflate
// stopped; all others leave both unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/image_properties.h"

namespace velmaro {

class MsbBitReader;

// Error texts of the decoders (raised as EGraphicCompression).
inline constexpr const char* gesLZ77Error = "LZ77 decompression error.";
inline constexpr const char* gesJPEGBogusTables = "Bogus JPEG tables field.";
inline constexpr const char* gesJPEGStripSize = "Improper JPEG strip/tile size.";
inline constexpr const char* gesJPEGComponentCount = "Improper JPEG component count.";
inline constexpr const char* gesJPEGDataPrecision = "Improper JPEG data precision.";
inline constexpr const char* gesJPEGSamplingFactors = "Improper JPEG sampling factors.";
inline constexpr const char* gesJPEGFractionalLine = "Fractional JPEG scanline unsupported.";
inline constexpr const char* gesJPEGEndOfInput = "JPEG decompression error. Unexpected end of input.";

// The 256 bytes with their bit order reversed (for data stored least
// significant bit first).
const std::uint8_t* BitReverseTable();

class TDecoder {
public:
    virtual ~TDecoder() = default;
    TDecoder() = default;
    TDecoder(const TDecoder&) = delete;
    TDecoder& operator=(const TDecoder&) = delete;

    virtual void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                             std::size_t unpackedSize) = 0;
    virtual void FinishDecoding() {}
    virtual void StartDecoding() {}
    // Encodes `count` pixels from source into target and sets `stored` to the
    // bytes written. Only the TGA decoder encodes; the others do nothing.
    virtual void EncodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t& stored,
                             std::size_t count) {
        (void)source, (void)target, (void)count;
        stored = 0;
    }
    virtual void FinishEncoding() {}
    virtual void StartEncoding() {}
};

// TGA run-length packets: a header byte h, n = (h and 0x7F) + 1 pixels; bit 7
// set: one pixel repeated n times, else n pixels copied. unpackedSize counts
// pixels. A packet that runs past the pixels asked for is carried into the
// next call: a run keeps its pixel and the count left (its bytes are consumed
// by the call that read them), raw pixels left are read from the next call's
// source. So a reader that repositions its stream after the bytes consumed
// stays in step.
class TTargaRLEDecoder : public TDecoder {
public:
    explicit TTargaRLEDecoder(int depth);  // 8, 15, 16, 24 or 32 bits per pixel
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
    void StartDecoding() override { pending_ = 0; }
    // Encodes one row; the target must hold MaxEncodedSize(count) bytes.
    void EncodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t& stored,
                     std::size_t count) override;
    static std::size_t MaxEncodedSize(std::size_t count, int depth);
    int PixelBytes() const { return pixelBytes_; }
    // Pixels of a packet still to be delivered by the next call.
    std::size_t PendingPixels() const { return pending_; }
    // Pixels the last DecodeBlock wrote (fewer than asked: the input ended).
    std::size_t Written() const { return written_; }

private:
    int pixelBytes_;
    std::size_t pending_ = 0;  // pixels of the current packet still owed
    std::size_t written_ = 0;
    bool pendingRun_ = false;
    std::array<std::uint8_t, 4> runPixel_{};
};

// PackBits: signed n, 0..127 copies n + 1 bytes, -127..-1 repeats the next
// byte 1 - n times, -128 is skipped.
class TPackbitsRLEDecoder : public TDecoder {
public:
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
};

// PCX: a byte with both top bits set gives a count (low 6 bits) for the next
// byte; any other byte stands for itself.
//
// True when one of the 8 bytes at p has both top bits set (a count byte):
// bit 6 of each byte is shifted onto its bit 7 and both must be set.
inline bool PCXRunInWord(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return (w & (w << 1) & 0x8080808080808080ULL) != 0;
}

class TPCXRLEDecoder : public TDecoder {
public:
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
    // Bytes the last DecodeBlock wrote (fewer than asked when the data ran out).
    std::size_t Written() const { return written_; }

private:
    std::size_t written_ = 0;
};

// PSP: b < 128 copies the next b bytes, b >= 128 repeats the next byte b - 128
// times; output past unpackedSize is dropped.
class TPSPRLEDecoder : public TDecoder {
public:
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
};

// CCITT one-dimensional run-length codes of white and black runs. The code
// trees are built once per object; reading walks them through a lookup table
// derived from the trees.
class TCCITTDecoder : public TDecoder {
public:
    TCCITTDecoder(std::uint32_t options, int width, bool wordAligned, bool reversedBits);
    std::uint32_t T4Options() const { return options_; }
    int RowWidth() const { return width_; }

    // One node of a code tree: two children (0 = none) and a leaf value.
    struct TStateEntry {
        std::int32_t child[2] = {0, 0};
        std::int32_t value = 0;
        bool leaf = false;
    };
    using TStateArray = std::vector<TStateEntry>;
    // The code tree of a colour (0 white, 1 black); node 0 is the root.
    const TStateArray& Tree(int colour) const { return trees_[colour & 1]; }

protected:
    // Skips to just after the next end-of-line code; false when the bits ran out.
    static bool SyncToEndOfLine(MsbBitReader& in);
    // Decodes one row of alternating white and black runs into `row`; returns
    // the pixels it covered. An end-of-line code sets `eolSeen`; the
    // positions where the colour changes are added to `changes` when given.
    std::size_t DecodeRow1D(MsbBitReader& in, std::uint8_t* row, std::uint8_t* end, bool& eolSeen,
                            std::vector<std::size_t>* changes) const;
    // Reads one run of the colour (0 white, 1 black): its length, -1 for an
    // end-of-line code, -2 for the other fill/invalid codes. `exhausted` is set
    // when the packed bytes ran out.
    std::int32_t ReadRun(MsbBitReader& in, int colour, bool& exhausted) const;
    // Sets `run` pixels (black: bits to 1) at pixel `pos` of the row starting
    // at `row`, clipped to the row and to `end`.
    static void WriteRun(std::uint8_t* row, std::uint8_t* end, std::size_t pos, std::size_t run, bool black);

    std::uint32_t options_;
    int width_;
    bool wordAligned_;
    bool reversedBits_;

private:
    void BuildTree(TStateArray& tree, int colour);
    void BuildLookup(const TStateArray& tree, std::vector<std::uint32_t>& lookup);
    TStateArray trees_[2];
    // Per colour: for each 13-bit window, the first leaf reached: value in the
    // high 16 bits (signed), bits used in bits 0-4, bit 5 set for a leaf (else
    // the path left the tree), bit 6 set for a make-up code.
    std::vector<std::uint32_t> lookup_[2];
};

// Group 3, one-dimensional: rows start after an end-of-line code.
class TCCITTFax3Decoder : public TCCITTDecoder {
public:
    using TCCITTDecoder::TCCITTDecoder;
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
};

// Modified Huffman (TIFF compression 2) and its word-aligned form (32771):
// rows end by their width and start on a new byte (word) of packed data.
class TCCITTMHDecoder : public TCCITTDecoder {
public:
    using TCCITTDecoder::TCCITTDecoder;
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
};

// Two-dimensional fax coding: each row is coded by its changes against the
// row above (pass, horizontal and vertical modes). Group 4 (MMR): rows follow
// each other without end-of-line codes, the first against an all-white row,
// until the data or an end-of-block ends. Group 3 with two-dimensional coding
// (MR, T4Options bit 0): every row follows an end-of-line code and a tag bit
// that says whether it is coded alone (1) or against the row above (0).
class TCCITTMRDecoder : public TCCITTDecoder {
public:
    TCCITTMRDecoder(std::uint32_t options, int width, bool group4, bool reversedBits)
        : TCCITTDecoder(options, width, false, reversedBits), group4_(group4) {}
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;

private:
    bool group4_;
};

// Deflate over zlib's inflate (zlib header, 15-bit window).
//
// With `skipChecksum` (which needs `autoReset`: every block a whole zlib
// stream) the two header bytes are checked here as inflate checks them and
// the deflate data after them is inflated raw: the same output bytes, but
// the Adler-32 trailer is neither computed nor read, so a wrong one is not
// reported and the stream ends (Z_STREAM_END) before the trailer. A header
// inflate would refuse (a bad check, not deflate, a window above 32K, a
// preset dictionary) gives no output and Z_DATA_ERROR or Z_NEED_DICT; fewer
// than two bytes give no output and Z_BUF_ERROR.
class TLZ77Decoder : public TDecoder {
public:
    TLZ77Decoder(int flushMode, bool autoReset, bool skipChecksum = false);
    ~TLZ77Decoder() override;
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
    void StartDecoding() override;
    void FinishDecoding() override;
    // Input bytes of the last block not consumed, output space not filled,
    // and the result of the last inflate call (a zlib return code).
    std::size_t AvailableInput() const;
    std::size_t AvailableOutput() const;
    int ZLibResult() const { return result_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    int flushMode_;
    bool autoReset_;
    bool raw_;  // header checked here, data inflated without the trailer
    int result_ = 0;
};

// JPEG-compressed TIFF strips over libjpeg, rows delivered blue, green, red
// for three components. Warnings go to the engine's warning channel.
class TTIFFJPEGDecoder : public TDecoder {
public:
    explicit TTIFFJPEGDecoder(TImageProperties& properties);
    ~TTIFFJPEGDecoder() override;
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;
    void StartDecoding() override;
    void FinishDecoding() override;

    struct State;

private:
    TImageProperties& props_;
    std::unique_ptr<State> state_;
};

// ThunderScan 4-bit data: runs, 2- and 3-bit deltas and raw pixels, row by
// row (each row starts from last pixel 0 on a new byte).
class TThunderDecoder : public TDecoder {
public:
    explicit TThunderDecoder(int width);
    void DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                     std::size_t unpackedSize) override;

private:
    int width_;
};

}  // namespace velmaro
