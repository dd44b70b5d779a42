#include "codecs/tga.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "codecs/decoders.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

constexpr const char* kLabel = "TGA";
constexpr std::uint8_t kTopDown = 0x20;
constexpr std::uint8_t kRightToLeft = 0x10;

// A header or colour map cut short fails as a short read of the stream does.
[[noreturn]] void ShortRead() { RaiseEndedEarly(); }

bool IsGreyType(int type) { return type == 3 || type == 11; }
bool IsMappedType(int type) { return type == 1 || type == 9; }
bool IsRleType(int type) { return type >= 9 && type <= 11; }
bool IsKnownType(int type) { return (type >= 1 && type <= 3) || IsRleType(type); }
bool IsMapEntrySize(int bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; }
bool IsPixelDepth(int bits) { return bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32; }

// Bytes of one stored pixel or colour-map entry: 1, 2, 2, 3, 4 for 8, 15,
// 16, 24, 32 bits, and whole bytes for any other size.
std::size_t EntryBytes(int bits) { return static_cast<std::size_t>(bits + 7) / 8; }

TTargaHeader ParseHeader(const std::uint8_t (&raw)[TTargaGraphic::kHeaderSize]) {
    ByteReader in(raw, &ShortRead);
    TTargaHeader h;
    h.IdLength = in.u8();
    h.ColorMapType = in.u8();
    h.ImageType = in.u8();
    h.ColorMapFirst = in.u16le();
    h.ColorMapLength = in.u16le();
    h.ColorMapEntrySize = in.u8();
    h.XOrigin = in.u16le();
    h.YOrigin = in.u16le();
    h.Width = in.u16le();
    h.Height = in.u16le();
    h.PixelDepth = in.u8();
    h.Descriptor = in.u8();
    return h;
}

TTargaHeader ReadHeader(TStream& stream) {
    std::uint8_t raw[TTargaGraphic::kHeaderSize];
    stream.ReadBuffer(raw, sizeof raw);
    return ParseHeader(raw);
}

// Moves the stream past n bytes that must be there.
void SkipBytes(TStream& stream, std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(stream.Remaining())) ShortRead();
    stream.Seek(static_cast<std::int64_t>(n), TSeekOrigin::soCurrent);
}

// The palette of a colour map: map entry i becomes palette entry first + i,
// at most 256 entries in all; entries below `first` are black.
TPalette MapPalette(const TColorManager& cm, const TTargaHeader& h, std::span<const std::uint8_t> map) {
    const std::size_t first = h.ColorMapFirst;
    if (first >= 256) return TPalette(256);
    const std::size_t used = std::min<std::size_t>(h.ColorMapLength, 256 - first);
    TPalette entries;
    switch (h.ColorMapEntrySize) {
        case 24: entries = cm.MakePalette(map, true, used, PalRGB3); break;
        case 32: entries = cm.MakePalette(map, true, used, PalRGB4); break;
        default:  // 15 and 16: x, 5-bit red, green, blue in a little-endian word
            for (std::size_t i = 0; i < used; ++i) {
                const unsigned v = map[2 * i] | (map[2 * i + 1] << 8);
                entries.push_back({static_cast<std::uint8_t>((v & 0x7C00) >> 7),
                                   static_cast<std::uint8_t>((v & 0x03E0) >> 2),
                                   static_cast<std::uint8_t>((v & 0x001F) << 3)});
            }
            break;
    }
    TPalette pal(first);
    pal.insert(pal.end(), entries.begin(), entries.end());
    return pal;
}

// Reverses the order of `count` pixels of `bytes` bytes each in a row.
void MirrorRow(std::uint8_t* row, std::size_t count, std::size_t bytes) {
    if (count < 2) return;
    std::uint8_t* a = row;
    std::uint8_t* b = row + (count - 1) * bytes;
    std::array<std::uint8_t, 4> t{};
    for (; a < b; a += bytes, b -= bytes) {
        std::memcpy(t.data(), a, bytes);
        std::memcpy(a, b, bytes);
        std::memcpy(b, t.data(), bytes);
    }
}

// The packed bytes of a run-length file, read from the stream in large
// pieces. `Window(want)` gives at least `want` bytes (fewer only at the end of
// the stream) from the first byte not yet consumed.
class PackedInput {
public:
    PackedInput(TStream& stream, std::size_t want) : stream_(stream), buf_(want + kChunk) {}

    std::span<const std::uint8_t> Window(std::size_t want) {
        if (end_ - pos_ < want && !atEnd_) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
            while (end_ < want && !atEnd_) {
                const std::size_t got = stream_.Read(buf_.data() + end_, buf_.size() - end_);
                if (got == 0) atEnd_ = true;
                end_ += got;
            }
        }
        return {buf_.data() + pos_, end_ - pos_};
    }
    void Consume(std::size_t n) { pos_ += std::min(n, end_ - pos_); }

private:
    static constexpr std::size_t kChunk = 256 * 1024;
    TStream& stream_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool atEnd_ = false;
};

}  // namespace

bool TTargaGraphic::AcceptsStream(TStream& stream) {
    const std::int64_t start = stream.Position();
    bool ok = false;
    if (stream.Remaining() > static_cast<std::int64_t>(kHeaderSize)) {
        const TTargaHeader h = ReadHeader(stream);
        ok = (h.ImageType <= 3 || IsRleType(h.ImageType)) && h.ColorMapType <= 1 && IsPixelDepth(h.PixelDepth) &&
             (h.ColorMapType == 0 || IsMapEntrySize(h.ColorMapEntrySize));
    }
    stream.SetPosition(start);
    return ok;
}

bool TTargaGraphic::ReadProperties(TStream& stream, int index) {
    TRasterGraphic::ReadProperties(stream, index);
    header_ = ReadHeader(stream);
    const TTargaHeader& h = header_;
    Props.PixelWidth = h.Width;
    Props.PixelHeight = h.Height;
    Props.SampleBits = 8;
    switch (h.PixelDepth) {
        case 8:
            Props.Scheme = IsGreyType(h.ImageType) ? SchemeGrey : SchemeIndexed;
            Props.SampleCount = 1;
            break;
        case 15:
        case 16:
            if (IsGreyType(h.ImageType)) {  // grey and alpha, a byte each
                Props.Scheme = SchemeGreyAlpha;
                Props.SampleCount = 2;
                Props.AlphaPresent = true;
            } else {
                Props.Scheme = SchemeRGB;
                Props.SampleBits = 5;
                Props.SampleCount = 3;
            }
            break;
        case 24:
            Props.Scheme = SchemeRGB;
            Props.SampleCount = 3;
            break;
        case 32:
            Props.Scheme = SchemeRGBA;
            Props.SampleCount = 4;
            Props.AlphaPresent = true;
            break;
        default:
            Props.SampleCount = 0;
            break;
    }
    Props.PixelBits = static_cast<std::uint8_t>(Props.SampleBits * Props.SampleCount);
    Props.Packing = IsRleType(h.ImageType) ? PackRLE : PackNone;
    return true;
}

void TTargaGraphic::LoadFromStream(TStream& stream) {
    BeginLoad(stream, kLabel);
    const TTargaHeader h = ReadHeader(stream);
    // An image type not read here (Huffman-coded types and others) would
    // give a blank picture of the header's size that passes as the real one.
    // Type 0 says the file holds no image data and gives the blank picture.
    if (h.ImageType != 0 && !IsKnownType(h.ImageType)) RaiseMalformed(kLabel);
    SkipBytes(stream, h.IdLength);

    // Converter: the stored layout on both sides; grey-alpha pixels become
    // grey (the first sample of each pixel).
    const bool greyAlpha = Props.Scheme == SchemeGreyAlpha;
    Converter.SetSrcSamples(Props.SampleCount);
    Converter.SetDstSamples(greyAlpha ? 1 : Props.SampleCount);
    Converter.SetSrcScheme(Props.Scheme);
    Converter.SrcOptions = 0;
    Converter.SetDstScheme(greyAlpha ? SchemeGrey : SchemeBGR);
    Converter.SetSrcBits(Props.SampleBits);
    Converter.SetDstBits(Props.SampleBits);
    const auto format = Converter.TargetPixelFormat();
    if (!format) GraphicError(gesInvalidColorFormat, kLabel);

    // Colour map: a colour-mapped image needs entries we can read; any other
    // image only steps over the map's bytes.
    const bool hasMap = h.ColorMapType == 1;
    if (hasMap && IsMappedType(h.ImageType) && !IsMapEntrySize(h.ColorMapEntrySize))
        GraphicError(gesInvalidColorFormat, kLabel);
    const std::uint64_t mapBytes = hasMap ? std::uint64_t{h.ColorMapLength} * EntryBytes(h.ColorMapEntrySize) : 0;

    const std::size_t width = h.Width, height = h.Height;
    const std::size_t pixelBytes = EntryBytes(h.PixelDepth);
    const std::size_t rowBytes = width * pixelBytes;  // at most 65535 x 4
    const bool rle = IsRleType(h.ImageType);
    const bool hasPixels = IsKnownType(h.ImageType);
    // Uncompressed rows must all be there; checked before anything is made.
    if (hasPixels && !rle &&
        CheckedAdd(mapBytes, CheckedMul(rowBytes, height, &ShortRead), &ShortRead) >
            static_cast<std::uint64_t>(stream.Remaining()))
        ShortRead();

    // Palettes only for indexed bitmaps: a true-colour bitmap with one would
    // take it for its colours when converted to fewer bits later.
    SetPixelFormat(*format);
    if (IsGreyType(h.ImageType)) {
        SkipBytes(stream, mapBytes);
        if (IsIndexed(*format)) SetPalette(Converter.MakeGreyPalette(false));
    } else if (hasMap) {
        const StreamWindow map(stream, mapBytes, &ShortRead);
        if (IsMapEntrySize(h.ColorMapEntrySize) && IsIndexed(*format))
            SetPalette(MapPalette(Converter, h, map.bytes()));
    }
    SetPictureSize(static_cast<int>(width), static_cast<int>(height));
    BeginTransfer();

    if (hasPixels && width > 0 && height > 0) {
        const bool topDown = h.Descriptor & kTopDown;
        const bool mirror = h.Descriptor & kRightToLeft;
        const std::size_t outBytes = static_cast<std::size_t>(StorageBits(*format) / 8);
        std::vector<std::uint8_t> staging(greyAlpha ? rowBytes : 0);
        std::unique_ptr<TTargaRLEDecoder> decoder;
        std::unique_ptr<PackedInput> packed;
        if (rle) {
            decoder = std::make_unique<TTargaRLEDecoder>(h.PixelDepth);
            packed = std::make_unique<PackedInput>(stream, 2 * rowBytes);
        }
        // Rows decoded in full before the run-length data ended (the rows
        // after that keep what the decoder could write, blank beyond it).
        std::size_t completeRows = 0;
        bool endedEarly = false;
        for (std::size_t r = 0; r < height; ++r) {
            std::uint8_t* line = ScanLine(static_cast<int>(topDown ? r : height - 1 - r));
            std::uint8_t* stored = greyAlpha ? staging.data() : line;
            if (rle) {
                // A row takes at most 2 x row bytes of packets; the rest of a
                // packet that crosses the row's end is carried by the decoder.
                const auto window = packed->Window(2 * rowBytes);
                const std::uint8_t* src = window.data();
                decoder->DecodeBlock(src, stored, window.size(), width);
                packed->Consume(static_cast<std::size_t>(src - window.data()));
                const std::size_t written = decoder->Written() * pixelBytes;
                if (written < rowBytes) {
                    endedEarly = true;
                    if (greyAlpha) std::memset(staging.data() + written, 0, rowBytes - written);  // not the last row's
                } else if (!endedEarly) {
                    ++completeRows;
                }
            } else {
                stream.ReadBuffer(stored, rowBytes);
            }
            if (greyAlpha) Converter.TransformRow(staging.data(), line, width);
            if (mirror) MirrorRow(line, width, outBytes);
            RowDone(static_cast<int>(r));
        }
        if (endedEarly) WarnEndsEarly("TGA", completeRows, height);
    }
    EndLoad();
}

void TTargaGraphic::SaveToStream(TStream& stream) const { WriteTarga(stream, true); }

void TTargaGraphic::WriteTarga(TStream& stream, bool compressed) const {
    if (Empty()) GraphicError(gesTargaEmpty);
    if (Width() > 0xFFFF || Height() > 0xFFFF) GraphicError(gesTargaTooLarge);

    // 1 and 4-bit pictures are written with 8-bit indices; 5-6-5 pixels have
    // no TGA form and are written as 24-bit colour.
    TBitmap converted;
    const TBitmap* src = this;
    const TPixelFormat pf = PixelFormat();
    if (pf == TPixelFormat::pf1bit || pf == TPixelFormat::pf4bit || pf == TPixelFormat::pf16bit) {
        converted.Assign(*this);
        converted.SetPixelFormat(pf == TPixelFormat::pf16bit ? TPixelFormat::pf24bit : TPixelFormat::pf8bit);
        src = &converted;
    }
    const int a = StorageBits(src->PixelFormat()) / 8;  // bytes per pixel: 1, 2, 3 or 4
    const auto width = static_cast<std::size_t>(src->Width());

    std::uint8_t header[kHeaderSize] = {};
    header[1] = a == 1 ? 1 : 0;
    header[2] = static_cast<std::uint8_t>(compressed ? (a == 1 ? 9 : 10) : (a == 1 ? 1 : 2));
    header[5] = 0x00;  // colour-map length 256, also when no map follows
    header[6] = 0x01;
    header[7] = 24;
    header[12] = static_cast<std::uint8_t>(width);
    header[13] = static_cast<std::uint8_t>(width >> 8);
    header[14] = static_cast<std::uint8_t>(src->Height());
    header[15] = static_cast<std::uint8_t>(src->Height() >> 8);
    header[16] = static_cast<std::uint8_t>(a * 8);
    header[17] = kTopDown;
    stream.WriteBuffer(header, sizeof header);

    if (a == 1) {
        std::uint8_t map[256 * 3] = {};
        const TPalette& pal = src->Palette();
        for (std::size_t i = 0; i < std::min<std::size_t>(pal.size(), 256); ++i) {
            map[3 * i] = pal[i].b;
            map[3 * i + 1] = pal[i].g;
            map[3 * i + 2] = pal[i].r;
        }
        stream.WriteBuffer(map, sizeof map);
    }

    const std::size_t rowBytes = width * static_cast<std::size_t>(a);
    TTargaRLEDecoder encoder(a * 8);
    std::vector<std::uint8_t> packed(compressed ? TTargaRLEDecoder::MaxEncodedSize(width, a * 8) : 0);
    for (int y = 0; y < src->Height(); ++y) {
        const std::uint8_t* row = src->ScanLineRead(y);
        if (compressed) {
            std::uint8_t* out = packed.data();
            std::size_t stored = 0;
            encoder.EncodeBlock(row, out, stored, width);
            stream.WriteBuffer(packed.data(), stored);
        } else {
            stream.WriteBuffer(row, rowBytes);
        }
    }
}

}  // namespace velmaro
