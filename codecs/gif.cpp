/*
 * Turns GIF data into an image of frames and back again. Loading walks the blocks of the stream,
 * keeps each frame's LZW data as stored, and decodes a frame to a bitmap when its picture is first
 * asked for; the first frame is decoded during the load itself. Frames made from bitmaps go the
 * other way: they hold no data until saving encodes them. The LZW data, the frame's colour table
 * and the image-wide data sit behind shared pointers, so assigned images share them while each
 * frame owns its bitmap. Saving must encode before it updates the graphic control extensions,
 * because the transparent index is looked up in the encoded colour table.
 */
#include "codecs/gif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/colour_reduction.h"
#include "codecs/lzw.h"
#include "platform/atomic_file.h"
#include "platform/byte_reader.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/stream.h"
#include "platform/warnings.h"

namespace velmaro {

// While true, a sub-block running past the end, an odd LZW code size or an overlong code chain
// does not raise an error by itself; the picture is decoded as far as possible. While false, each
// of these three raises.
bool AcceptDamagedGif = true;

namespace {

[[noreturn]] void GifError(const char* text) { throw EInvalidGraphicOperation(text); }
// Kept as a plain function because LoadFromStream also hands its address to StreamWindow::Rest.
[[noreturn]] void ReadError() { RaiseEndedEarly(); }

constexpr std::uint8_t kExtensionIntroducer = 0x21;  // '!'
constexpr std::uint8_t kImageIntroducer = 0x2C;      // ','
constexpr std::uint8_t kTrailer = 0x3B;              // ';'

// Compares exactly bytes.size() characters, so `text` must hold at least that many; anything after
// them in `text` is ignored.
bool SameIgnoringCase(std::span<const std::uint8_t> bytes, const char* text) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto lower = [](int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
        if (lower(bytes[i]) != lower(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// `bits` is the file's 3-bit size field plus one, so 1 to 8: with 3, the table has 8 entries and
// 24 bytes are read. The table is replaced first so that no entries of an earlier one remain.
void ReadColourTable(ByteReader& in, GifColourTable& table, int bits) {
    table = GifColourTable{};
    table.Count = 1u << bits;
    const auto bytes = in.bytes(table.Count * 3);
    std::copy(bytes.begin(), bytes.end(), table.Entries.begin());
}

// The next block introducer: zero bytes are skipped; at the end of the data
// the answer is `atEnd`.
std::uint8_t NextIntroducer(ByteReader& in, std::uint8_t atEnd) {
    // Callers choose 0 or the trailer as `atEnd`; both stop the block loop in LoadFromStream. The
    // byte found is not checked here, so the caller must deal with unknown introducers.
    while (!in.atEnd()) {
        const std::uint8_t b = in.u8();
        if (b != 0) return b;
    }
    return atEnd;
}

// Data sub-blocks into strings, up to a zero length or the end of the data.
std::vector<std::string> ReadSubBlocks(ByteReader& in) {
    // Each sub-block becomes one string, which keeps the block boundaries; PutLines can then write
    // the same blocks again.
    std::vector<std::string> lines;
    while (!in.atEnd()) {
        const std::uint8_t n = in.u8();
        if (n == 0) break;
        const auto bytes = in.bytes(n);
        lines.emplace_back(bytes.begin(), bytes.end());
    }
    return lines;
}

// One extension after its introducer.
TExtension ReadExtension(ByteReader& in) {
    TExtension ext;
    const std::uint8_t label = in.u8();
    // Number of bytes copied to Header, with the block size byte at index 0 included: 13 is that
    // byte plus 12 of plain text settings, 12 is that byte plus an 11-byte application identifier.
    std::size_t fixed = 0;
    bool blocks = true;
    switch (label) {
        case 0xF9:
            ext.Kind = gekGraphicControl;
            fixed = 6;  // block size, packed, delay, transparent index, terminator
            // The terminator is already among the six fixed bytes. Reading sub-blocks as well
            // would swallow the start of the next block.
            blocks = false;
            break;
        case 0xFE:
            ext.Kind = gekComment;
            break;
        case 0x01:
            ext.Kind = gekPlainText;
            fixed = 13;
            break;
        case 0xFF:
            ext.Kind = gekApplication;
            fixed = 12;
            break;
        // An unknown label ends the whole load: LoadFromStream resets the image and passes the
        // exception on.
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "Unrecognized extension block: %.2x", label);
            throw EInvalidGraphicOperation(text);
        }
    }
    const auto header = in.bytes(fixed);
    std::copy(header.begin(), header.end(), ext.Header.begin());
    if (blocks) ext.Data = ReadSubBlocks(in);
    return ext;
}

// True for the loop extension of the animation programs. The identifier
// is compared over the length its block size byte gives.
bool IsLoopExtension(const TExtension& ext) {
    // The cap of 11 keeps the comparison inside the identifiers even when the file gives a larger
    // block size.
    const std::size_t idLength = std::min<std::size_t>(ext.Header[0], 11);
    bool known = false;
    for (const char* id : kGifLoopIdentifiers) known = known || std::memcmp(ext.Header.data() + 1, id, idLength) == 0;
    // The first sub-block must be a 1 followed by two count bytes; the size test is what lets
    // LoadFromStream read bytes 1 and 2 without a check of its own.
    return known && !ext.Data.empty() && ext.Data[0].size() >= 3 && ext.Data[0][0] == 1;
}

}  // namespace

// The exact inverse of 2^bits: 2 gives 1 and 256 gives 8, while 0, 3 or 512 raise an error.
// BitsReaching is the variant that rounds up.
int GifBitsForCount(std::uint32_t count) {
    for (int bits = 1; bits <= 8; ++bits)
        if (count == (1u << bits)) return bits;
    GifError(gesGifWrongColors);
}

// ---------------------------------------------------------------------------
// Frames

TGIFFrame::TGIFFrame(TGIFImage* owner) : Owner(owner), Item(std::make_shared<TGIFItem>()) {}

namespace {

// The picture of a frame: colour indices decoded from the frame's data, then
// a bitmap of 1, 4 or 8 bits with the frame's table (entries past the
// table's count are grey 128), then the display's format unless 1-bit.
std::unique_ptr<TBitmap> DecodeFrame(const TGIFItem& item, bool interlaced, bool& corrupted) {
    auto bmp = std::make_unique<TBitmap>();
    // A frame without data yields an empty bitmap, not an error. `corrupted` is only ever set
    // here, so damage noted while reading stays noted.
    if (!item.HasData || item.Data.empty()) return bmp;
    const int bits = item.BitsPerPixel;
    if (bits < 1 || bits > 8) GifError(gesGifWrongColors);
    // The first data byte is the LZW code size, ahead of the sub-blocks.
    if (!AcceptDamagedGif && (item.Data[0] < 2 || item.Data[0] > 9)) GifError(gesGifCodeSize);
    // Bitmaps come in 1, 4 or 8 bits only, so a 3-bit table is treated as 4 bits and a 5-bit one
    // as 8.
    const int depth = bits == 1 ? 1 : (bits <= 4 ? 4 : 8);
    // The size is checked before w * h is computed and allocated, since both sides come straight
    // from the file.
    CheckPictureSize(item.Width, item.Height, "GIF", true);
    if (item.Width == 0 || item.Height == 0) return bmp;

    const std::size_t w = static_cast<std::size_t>(item.Width), h = static_cast<std::size_t>(item.Height);
    // Starts as index 0 throughout, so pixels the decoder does not reach in damaged data take the
    // first palette colour.
    std::vector<std::uint8_t> indices(w * h, 0);
    const TGifLzwOutcome outcome = DecodeGifLzw(item.Data, item.Width, item.Height, interlaced, bits, indices);
    // Only the chain error is fatal here, and only when damage is refused; other damage sets the
    // flag and gives a warning.
    if (outcome.chainTooLong && !AcceptDamagedGif) GifError(gesGifCorruptData);
    if (outcome.Corrupted()) {
        corrupted = true;
        EmitWarning(outcome.dataEnded ? gesGifDataEnded : gesGifCorruptData);
    }

    // Example: a 3-bit frame has depth 4, hence 16 entries, of which 8 come from the table and 8
    // stay grey.
    TPalette palette(std::size_t(1) << depth, TPaletteEntry{128, 128, 128});
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(item.ColourTable.Count, palette.size()); ++i)
        palette[i] = {item.ColourTable.Entries[i * 3], item.ColourTable.Entries[i * 3 + 1],
                      item.ColourTable.Entries[i * 3 + 2]};

    if (depth == 1) {
        bmp->SetPixelFormat(TPixelFormat::pf1bit);
        bmp->SetSize(item.Width, item.Height);
        bmp->SetPalette(palette);
        for (std::size_t y = 0; y < h; ++y) {
            std::uint8_t* row = bmp->ScanLine(static_cast<int>(y));
            const std::uint8_t* src = indices.data() + y * w;
            // The row must be zeroed first because the loop only sets bits. The leftmost pixel is
            // the top bit: x = 10 sets 0x20 in byte 1.
            std::memset(row, 0, (w + 7) / 8);
            for (std::size_t x = 0; x < w; ++x)
                if (src[x]) row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        }
        return bmp;
    }
    // Every index is below 2^bits <= 2^depth, so each has its palette entry:
    // the display's format straight from the indices is the indexed picture
    // converted.
    bmp->SetPixelFormat(TPixelFormat::pf32bit);
    bmp->SetSize(item.Width, item.Height);
    // Packs each entry once as 0x00RRGGBB so that the pixel loop is a plain lookup. Pure red
    // becomes 0x00FF0000, stored as the bytes 0, 0, 255, 0.
    std::array<std::uint32_t, 256> bgr0{};
    for (std::size_t i = 0; i < palette.size(); ++i)
        bgr0[i] = palette[i].b | (std::uint32_t(palette[i].g) << 8) | (std::uint32_t(palette[i].r) << 16);
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* row = bmp->ScanLine(static_cast<int>(y));
        const std::uint8_t* src = indices.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint32_t v = bgr0[src[x]];
            std::memcpy(row + 4 * x, &v, 4);  // blue, green, red, 0 (little-endian)
        }
    }
    return bmp;
}

}  // namespace

// Decodes on the first call and keeps the result. If decoding throws, bitmap_ is left as it was,
// so a later call tries again. The reference lasts until the frame is given another bitmap or
// destroyed.
const TBitmap& TGIFFrame::Bitmap() {
    if (!HasBitmap()) bitmap_ = DecodeFrame(*Item, Interlaced, Corrupted);
    return *bitmap_;
}

void TGIFFrame::AssignTo(TBitmap& dest) {
    dest.Assign(Bitmap());
    // The transparent colour is mapped with NearestDisplayColor, as UpdateGraphicControl does
    // before it searches the colour table.
    if (TransparentColor != clNone) {
        dest.SetTransparentColor(TBitmap::NearestDisplayColor(TransparentColor));
        dest.SetTransparent(true);
    }
}

// ---------------------------------------------------------------------------
// The image

TGIFImage::TGIFImage() : Data(std::make_shared<TGIFData>()) {}
TGIFImage::~TGIFImage() = default;

void TGIFImage::Reset() {
    // A new object rather than a cleared one: Assign lets several images share Data, and clearing
    // it in place would wipe the others too.
    Data = std::make_shared<TGIFData>();
    Frames.clear();
    CurrentFrame = -1;
    Background = clNone;
    RepeatCount = 1;
    Looping = false;
    Version = 0;
}

namespace {

// One image after its introducer; `gathered` are the extensions before it.
std::unique_ptr<TGIFFrame> ReadFrame(ByteReader& in, TGIFImage& image, std::vector<TExtension> gathered) {
    // Reads the descriptor, an optional local colour table and the LZW data, then applies the
    // gathered extensions. Nothing is decoded here; the frame joins the image only if this returns
    // normally.
    auto frame = std::make_unique<TGIFFrame>(&image);
    TGIFItem& item = *frame->Item;
    const GifColourTable& global = image.Data->GlobalColourTable;
    // The depth follows the global table at first; a local table below overrides it.
    if (global.Count > 0) item.BitsPerPixel = static_cast<std::uint8_t>(GifBitsForCount(global.Count));
    frame->Extensions = std::move(gathered);

    const int left = in.u16le(), top = in.u16le();
    int width = in.u16le(), height = in.u16le();
    const std::uint8_t packed = in.u8();
    frame->Interlaced = packed & 0x40;
    // Bit 7 announces a local table and the low three bits hold its size less one: 0x82 means 3
    // bits, so 8 colours.
    if (packed & 0x80) {
        item.BitsPerPixel = static_cast<std::uint8_t>((packed & 7) + 1);
        ReadColourTable(in, item.ColourTable, item.BitsPerPixel);
        frame->HasLocalTable = true;
    }

    // The encoded data as stored: code size byte, then the sub-blocks up to
    // the terminator. A length that runs past the end of the file marks the
    // frame damaged and is not kept; what came before it is.
    item.Data.push_back(in.u8());
    item.HasData = true;
    while (!in.atEnd()) {
        const std::uint8_t n = in.u8();
        // The length is tested before it is stored, so item.Data never holds a length byte without
        // its bytes. Seeking to the end also stops the block loop in LoadFromStream.
        if (n > in.remaining()) {
            frame->Corrupted = true;
            in.seek(in.size());
            break;
        }
        // The zero terminator is stored as well, which lets SaveToStream copy item.Data out
        // unchanged.
        item.Data.push_back(n);
        const auto bytes = in.bytes(n);
        item.Data.insert(item.Data.end(), bytes.begin(), bytes.end());
        if (n == 0) break;
    }
    if (frame->Corrupted && !AcceptDamagedGif) ReadError();

    // A zero side means the full screen size; this must happen before the item records its size.
    if (width == 0) width = image.ScreenWidth;
    if (height == 0) height = image.ScreenHeight;
    frame->Left = left;
    frame->Top = top;
    item.Width = width;
    item.Height = height;
    // The item takes a copy of the global table, so decoding and transparency look in one place.
    // HasLocalTable stays false, so saving does not write it as a local table.
    if (!frame->HasLocalTable) item.ColourTable = global;

    // With several graphic controls the longest delay wins, but the last one decides the disposal.
    // An index beyond the table leaves the transparent colour as it was.
    for (const TExtension& ext : frame->Extensions) {
        if (ext.Kind != gekGraphicControl) continue;
        if (ext.Packed() & 1) {
            if (ext.TransparentIndex() < item.ColourTable.Count)
                frame->TransparentColor = item.ColourTable.Colour(ext.TransparentIndex());
        } else {
            frame->TransparentColor = clNone;
        }
        // The file counts hundredths of a second and Delay holds milliseconds: 5 becomes 50.
        // UpdateGraphicControl divides by 10 again.
        frame->Delay = static_cast<std::uint16_t>(std::max<int>(frame->Delay, 10 * ext.Delay()));
        // Disposal is bits 2 to 4: a packed byte of 0x09 means disposal 2 with the transparency
        // bit set.
        frame->Disposal = static_cast<std::uint8_t>((ext.Packed() >> 2) & 7);
    }
    return frame;
}

}  // namespace

void TGIFImage::LoadFromStream(TStream& stream) {
    Reset();
    const StreamWindow window = StreamWindow::Rest(stream, &ReadError);
    // An empty stream is not an error; it leaves an image without frames.
    if (window.size() == 0) return;
    ByteReader in = window.reader();

    if (!SameIgnoringCase(in.bytes(3), "GIF")) GifError(gesGifUnknownVersion);
    const auto version = in.bytes(3);
    // Version is an index into kGifVersions; 0 means none chosen yet. The signature and version
    // are checked before the try block, when the image is still as Reset left it.
    if (SameIgnoringCase(version, kGifVersions[1])) Version = 1;
    else if (SameIgnoringCase(version, kGifVersions[2])) Version = 2;
    else GifError(gesGifUnknownVersion);

    // Any error up to the end of the blocks resets the image, so a failed read never leaves some
    // of the frames behind.
    try {
        ScreenWidth = in.u16le();
        ScreenHeight = in.u16le();
        const std::uint8_t packed = in.u8();
        const std::uint8_t background = in.u8();
        Data->AspectRatio = in.u8();
        Data->BitsPerPixel = static_cast<std::uint8_t>((packed & 7) + 1);
        if (packed & 0x80) {
            ReadColourTable(in, Data->GlobalColourTable, Data->BitsPerPixel);
            // The background is an index into the global table, so it is ignored without one or
            // when it lies beyond its end.
            if (background < Data->GlobalColourTable.Count) Background = Data->GlobalColourTable.Colour(background);
        }

        // At the top of each round `intro` holds a block introducer already consumed from the
        // data. Every path must replace it or leave the loop, or else leave it for the next round
        // to judge.
        std::uint8_t intro = NextIntroducer(in, 0);
        while (intro != 0 && intro != kTrailer && !in.atEnd()) {
            // Collected afresh for each image, so extensions apply only to the image that follows
            // them.
            std::vector<TExtension> gathered;
            while (intro == kExtensionIntroducer) {
                TExtension ext = ReadExtension(in);
                // A plain text block uses up the graphic control before it, so what was gathered
                // must not pass to the next image. The text block itself is not kept.
                if (ext.Kind == gekPlainText) gathered.clear();
                if (ext.Kind == gekApplication && IsLoopExtension(ext)) {
                    Looping = true;
                    const auto& s = ext.Data[0];
                    // The count is stored low byte first: 0xE8, 0x03 gives 1000. Values above
                    // 30000 are cut to 30000.
                    const int count = static_cast<std::uint8_t>(s[1]) | (static_cast<std::uint8_t>(s[2]) << 8);
                    RepeatCount = static_cast<std::uint16_t>(std::min(30000, count));
                }
                if (ext.Kind == gekGraphicControl || ext.Kind == gekComment) gathered.push_back(std::move(ext));
                intro = NextIntroducer(in, kTrailer);
            }
            if (intro == kImageIntroducer) {
                Frames.push_back(ReadFrame(in, *this, std::move(gathered)));
                // Reaching the limit ends the load with a warning, and the frames read so far are
                // kept.
                if (Frames.size() >= kMaxGifFrames) {
                    EmitWarning(gesGifTooManyFrames);
                    break;
                }
                intro = in.atEnd() ? kTrailer : NextIntroducer(in, 0);
                // An unknown byte after a complete image ends the load quietly and keeps the
                // frames. An unknown byte in front of an image raises an error further down
                // instead.
                if (intro != kExtensionIntroducer && intro != kImageIntroducer && intro != kTrailer) break;
            } else if (Data->Comment.empty() && !gathered.empty()) {
                // These extensions have no image after them, so their comments belong to the file.
                // The separator is an entry of its own: two comments of one block each give three
                // strings. `intro` is unchanged, so an unknown one raises in the next round, when
                // nothing is gathered.
                int comments = 0;
                for (const TExtension& ext : gathered) {
                    if (ext.Kind != gekComment) continue;
                    if (comments++ > 0) Data->Comment.push_back("\r\n\r\n");
                    Data->Comment.insert(Data->Comment.end(), ext.Data.begin(), ext.Data.end());
                }
            } else if (intro != 0 && intro != kTrailer) {
                ReadError();
            }
        }
    } catch (...) {
        Reset();
        throw;
    }

    if (!Frames.empty()) {
        CurrentFrame = 0;
        // Decoding now makes a bad first picture an error of the load itself; later frames are
        // decoded on demand and may fail then.
        try {
            (void)Frames[0]->Bitmap();
        } catch (...) {
            // Only the failing frame is removed. The exception still reaches the caller, but the
            // remaining frames stay usable, with the next one current.
            Frames.erase(Frames.begin());
            CurrentFrame = Frames.empty() ? -1 : 0;
            throw;
        }
    }
}

void TGIFImage::LoadFromFile(const std::filesystem::path& path) {
    TFileStream stream(path, TFileMode::fmOpenRead);
    LoadFromStream(stream);
}

void TGIFImage::Assign(const TGIFImage& other) {
    // Without this test Reset would destroy the frames about to be copied.
    if (&other == this) return;
    Reset();
    // Data, and each frame's Item below, are shared rather than copied, so a change made through
    // one image shows in the other. Bitmaps are copied because each frame owns its own.
    Data = other.Data;
    Version = other.Version;
    CurrentFrame = other.CurrentFrame;
    ScreenWidth = other.ScreenWidth;
    ScreenHeight = other.ScreenHeight;
    Background = other.Background;
    Looping = other.Looping;
    RepeatCount = other.RepeatCount;
    Transparent = other.Transparent;
    for (const auto& f : other.Frames) {
        auto copy = std::make_unique<TGIFFrame>(this);
        copy->Item = f->Item;
        copy->Extensions = f->Extensions;
        copy->Left = f->Left;
        copy->Top = f->Top;
        copy->Interlaced = f->Interlaced;
        copy->Corrupted = f->Corrupted;
        copy->TransparentColor = f->TransparentColor;
        copy->Delay = f->Delay;
        copy->Disposal = f->Disposal;
        copy->HasLocalTable = f->HasLocalTable;
        if (f->bitmap_) copy->bitmap_ = std::make_unique<TBitmap>(*f->bitmap_);
        Frames.push_back(std::move(copy));
    }
}

bool TGIFImage::Empty() const {
    if (Frames.empty()) return true;
    // A CurrentFrame of -1 is judged by frame 0, while an index past the last frame counts as
    // empty.
    const std::size_t i = static_cast<std::size_t>(std::max(CurrentFrame, 0));
    return i >= Frames.size() || Frames[i]->Empty();
}

void TGIFImage::AssignTo(TBitmap& dest) {
    if (Empty()) {
        dest.Assign(TBitmap());
        return;
    }
    // With frames but none current, the first picture is given without its transparency; a current
    // frame passes it on through its own AssignTo.
    if (CurrentFrame < 0) {
        dest.Assign(Frames[0]->Bitmap());
        return;
    }
    Frames[static_cast<std::size_t>(CurrentFrame)]->AssignTo(dest);
}

// May decode the current frame to learn its size, and so may throw. Without a current frame the
// answer is 0, even if there are frames.
int TGIFImage::Width() {
    if (Empty() || CurrentFrame < 0) return 0;
    return Frames[static_cast<std::size_t>(CurrentFrame)]->Bitmap().Width();
}

int TGIFImage::Height() {
    if (Empty() || CurrentFrame < 0) return 0;
    return Frames[static_cast<std::size_t>(CurrentFrame)]->Bitmap().Height();
}

void TGIFImage::SetWidth(int) { GifError(gesGifSetSize); }
void TGIFImage::SetHeight(int) { GifError(gesGifSetSize); }

// ---------------------------------------------------------------------------
// Writing

namespace {

// Resetting at 4094 keeps the last code assigned below 4096, so the width never grows past 12
// bits.
constexpr unsigned kEncoderClearAt = 4094;

// The LZW encoder of GIF output: greedy LZW over a string table of 4096
// codes, the width growing when the last code assigned reaches 2^width;
// when code 4094 has been assigned the pending pixel is written as a literal
// and a clear code starts the table afresh. Codes are packed least
// significant bit first into sub-blocks of 255 bytes.
//
// A string is found by its (prefix code, pixel) pair in an open-addressed
// table. The codes written depend only on which pairs the table holds, not
// on where they are kept, so any exact lookup gives the same bytes (the
// tests compare it with the classic 17777-slot string hash).
class GifLzwEncoder {
public:
    explicit GifLzwEncoder(std::vector<std::uint8_t>& out) : out_(out) { acc_.fill(0); }

    // Example with 8-bit pixels 7, 7, 7, 7: the codes written are 256 (clear), 7, 258, 7 and 257
    // (end). The second pixel creates string 258 for the pair 7, 7; the third matches it; the
    // fourth ends it.
    void Encode(const TIndexedImage& img) {
        // 1-bit pictures still use a code size of 2, the smallest the format allows, so codes
        // start at 3 bits. For 8 bits the start width is 9, clear is 256 and end is 257.
        const unsigned initWidth = img.Bits == 1 ? 3 : static_cast<unsigned>(img.Bits) + 1;
        const unsigned minCode = initWidth - 1;
        out_.push_back(static_cast<std::uint8_t>(minCode));
        const unsigned clear = 1u << minCode, end = clear + 1;
        // `next` is the last code assigned, not the next free one, so the first string gets end +
        // 1.
        unsigned width = initWidth, limit = 1u << width, next = end;
        ClearTable();
        Put(clear, width);

        unsigned prefix = 0;
        bool started = false;  // a string is under way
        for (int y = 0; y < img.Height; ++y) {
            // Rows are stored bottom first while GIF runs from the top, hence the reversed row
            // number.
            const std::uint8_t* row = img.Rows.data() + static_cast<std::size_t>(img.Height - 1 - y) * img.Stride;
            for (int x = 0; x < img.Width; ++x) {
                const unsigned c = Pixel(row, x, img.Bits);
                if (!started) {
                    prefix = c;
                    started = true;
                    continue;
                }
                // The prefix takes the bits above the 8-bit pixel, so different pairs never share
                // a key: prefix 5 and pixel 3 give 1283, plus one is 1284.
                const std::uint32_t key = (prefix << 8 | c) + 1;  // 0 marks an empty slot
                // The top 13 bits of the product choose the slot. The search then steps on,
                // wrapping at the end, to the key or an empty slot, which exists because the table
                // is never full.
                std::size_t slot = (key * 2654435761u) >> (32 - kSlotBits);
                while (keys_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & (kSlots - 1);
                if (keys_[slot] == key) {
                    // The longer string is known, so nothing is written and the match goes on from
                    // its code.
                    prefix = codes_[slot];
                    continue;
                }
                Put(prefix, width);
                ++next;
                keys_[slot] = key;
                codes_[slot] = static_cast<std::uint16_t>(next);
                prefix = c;
                // The change applies to the next code written: with 8-bit pixels, assigning 512
                // makes the following code 10 bits wide. Changing at any other moment would put
                // decoders out of step.
                if (next == limit) {
                    ++width;
                    limit <<= 1;
                } else if (next == kEncoderClearAt) {
                    // The table is full: the pending pixel goes out as a
                    // literal and the table starts afresh.
                    Put(c, width);
                    // The clear code must go out at the old width, before the width is reset. The
                    // pending pixel has been written already, so the next one starts a new string.
                    Put(clear, width);
                    started = false;
                    next = end;
                    width = initWidth;
                    limit = 1u << width;
                    ClearTable();
                }
            }
        }
        Put(prefix, width);
        Put(end, width);
        Flush();
    }

private:
    // At most 4094 - 258 strings live at once: a table of 8192 slots stays
    // under half full.
    static constexpr unsigned kSlotBits = 13;
    static constexpr std::size_t kSlots = std::size_t(1) << kSlotBits;

    // codes_ needs no clearing, since it is read only where the key matches.
    void ClearTable() { keys_.fill(0); }

    // The leftmost pixel sits in the highest bits: the byte 0xA3 holds the 4-bit pixels 10 and 3.
    static unsigned Pixel(const std::uint8_t* row, int x, int bits) {
        switch (bits) {
            case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
            case 4: return (x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4;
            default: return row[x];
        }
    }

    void Put(unsigned code, unsigned width) {
        // At most 2039 + 12 bits are pending: within the 260 bytes.
        for (unsigned i = 0; i < width; ++i, ++bits_)
            if (code & (1u << i)) acc_[bits_ >> 3] |= static_cast<std::uint8_t>(1u << (bits_ & 7));
        // 2040 bits fill a 255-byte sub-block. At most 11 bits are left over, so they lie in bytes
        // 255 and 256 and move to the front. The rest must be zeroed because codes are merged in
        // by setting bits only.
        if (bits_ >= 2040) {
            out_.push_back(255);
            out_.insert(out_.end(), acc_.begin(), acc_.begin() + 255);
            acc_[0] = acc_[255];
            acc_[1] = acc_[256];
            std::fill(acc_.begin() + 2, acc_.end(), 0);
            bits_ -= 2040;
        }
    }

    void Flush() {
        // Put leaves fewer than 2040 bits, so the remainder is at most 255 bytes and fits one
        // length byte. The closing zero ends the data in the same form ReadFrame keeps.
        const std::size_t n = (bits_ + 7) / 8;
        if (n > 0) {
            out_.push_back(static_cast<std::uint8_t>(n));
            out_.insert(out_.end(), acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        out_.push_back(0);
    }

    std::vector<std::uint8_t>& out_;
    // An entry is the pair's key, or 0 for an empty slot; codes_ holds the string's code at the
    // same index.
    std::array<std::uint32_t, kSlots> keys_{};
    std::array<std::uint16_t, kSlots> codes_{};
    std::array<std::uint8_t, 260> acc_{};
    // Bits waiting in acc_, also the position where the next code starts.
    std::size_t bits_ = 0;
};

// A 1-, 4- or 8-bit bitmap in its stored form: bottom row first, its palette
// filled up with black to 2^bits entries.
TIndexedImage StoredForm(const TBitmap& bmp) {
    // Yields the row order the encoder expects. The stride is the bitmap's own, so row padding is
    // copied along and never read as pixels.
    TIndexedImage img;
    img.Width = bmp.Width();
    img.Height = bmp.Height();
    img.Bits = bmp.BitsPerPixel();
    img.Palette = bmp.Palette();
    img.Palette.resize(std::size_t(1) << img.Bits, TPaletteEntry{});
    img.Stride = bmp.Stride();
    img.Rows.resize(img.Stride * static_cast<std::size_t>(img.Height));
    for (int y = 0; y < img.Height; ++y)
        std::memcpy(img.Rows.data() + static_cast<std::size_t>(img.Height - 1 - y) * img.Stride, bmp.ScanLineRead(y),
                    img.Stride);
    return img;
}

// Takes a long long so that a sum such as left plus width can be tested without overflowing first.
void CheckSide(long long v) {
    if (v < 0 || v > 65535) GifError(gesGifTooLarge);
}

// Low byte first: 320 is written as 0x40, 0x01. Bits above 16 are dropped, so callers check the
// range beforehand.
void PutU16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutLines(std::vector<std::uint8_t>& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const std::size_t n = std::min<std::size_t>(line.size(), 255);
        // An empty line must be skipped, because a zero length would end the list early. Lines
        // longer than 255 bytes are cut to what one sub-block holds.
        if (n == 0) continue;
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(n));
    }
    out.push_back(0);
}

void PutTable(std::vector<std::uint8_t>& out, const GifColourTable& table) {
    out.insert(out.end(), table.Entries.begin(), table.Entries.begin() + table.Count * 3);
}

// The smallest b from 1 up for which 2^b reaches `count`.
int BitsReaching(std::uint32_t count) {
    // Accepts counts that are not powers of two: 200 and 256 both give 8, and 1 gives 1.
    int b = 1;
    while ((1u << b) < count) ++b;
    return b;
}

}  // namespace

void TGIFFrame::Assign(const TBitmap& source) {
    // A fresh item, since the old one may be shared with a frame of another image. Its empty Data
    // is what makes SaveToStream encode the frame.
    Item = std::make_shared<TGIFItem>();
    Extensions.clear();
    Left = Top = 0;
    Interlaced = false;
    Corrupted = false;
    TransparentColor = clNone;
    Delay = 0;
    Disposal = 0;
    HasLocalTable = false;
    bitmap_.reset();
    if (!source.Empty()) {
        bitmap_ = std::make_unique<TBitmap>(source);
        if (source.Transparent()) TransparentColor = source.TransparentColor();
    }
    // A frame without an owner is accepted here, but Encode needs one.
    if (Owner) Owner->RecomputeScreen();
}

// Needs a bitmap and raises without one. Fills the item from it and may also set the image's
// global colour table, so the order in which frames are encoded matters.
void TGIFFrame::Encode() {
    if (!HasBitmap()) GifError(gesGifNoData);
    const TBitmap& bmp = *bitmap_;
    CheckSide(bmp.Width());
    CheckSide(bmp.Height());
    // Indexed bitmaps keep their own palette and depth; others are reduced to a palette first.
    const TIndexedImage img = IsIndexed(bmp.PixelFormat()) ? StoredForm(bmp) : ReduceToPalette(bmp, 8);
    if (img.Bits != 1 && img.Bits != 4 && img.Bits != 8) GifError(gesGifEncodingError);
    const std::uint32_t count = 1u << img.Bits;

    // The encoder writes the rows in plain order from the top, so an earlier interlace flag would
    // no longer be true.
    Interlaced = false;
    GifColourTable& table = Item->ColourTable;
    table = GifColourTable{};
    table.Count = std::min<std::uint32_t>(256, count);
    for (std::uint32_t i = 0; i < table.Count; ++i) {
        const TPaletteEntry e = i < img.Palette.size() ? img.Palette[i] : TPaletteEntry{};
        table.Entries[i * 3] = e.r;
        table.Entries[i * 3 + 1] = e.g;
        table.Entries[i * 3 + 2] = e.b;
    }
    Item->Data.clear();
    GifLzwEncoder(Item->Data).Encode(img);
    Item->HasData = true;
    Item->BitsPerPixel = static_cast<std::uint8_t>(BitsReaching(count));

    TGIFData& data = *Owner->Data;
    // The first frame encoded without a global table supplies it; frames encoded after that carry
    // local tables.
    if (data.GlobalColourTable.Count == 0) {
        data.GlobalColourTable = table;
        data.BitsPerPixel = Item->BitsPerPixel;
        HasLocalTable = false;
    } else {
        HasLocalTable = true;
    }
    Item->Width = bmp.Width();
    Item->Height = bmp.Height();
    Owner->RecomputeScreen();
}

// Brings the extensions into line with Delay, TransparentColor and Disposal. The last graphic
// control is the one changed; a new one is made only when a setting differs from its default. Item
// must already hold its colour table.
void TGIFFrame::UpdateGraphicControl() {
    TExtension* gce = nullptr;
    for (auto& ext : Extensions)
        if (ext.Kind == gekGraphicControl) gce = &ext;
    if (!gce && (Delay != 0 || TransparentColor != clNone || Disposal != 0)) {
        TExtension ext;
        ext.Kind = gekGraphicControl;
        // The 4 is the block size byte and the final 0 the terminator, the layout ReadExtension
        // also keeps.
        ext.Header = {4, 0, 0, 0, 0, 0};
        Extensions.push_back(ext);
        gce = &Extensions.back();
    }
    if (gce) {
        // Back to hundredths of a second, rounding down: 250 becomes 25, and 9 becomes 0.
        const unsigned delay = Delay / 10u;
        gce->Header[2] = static_cast<std::uint8_t>(delay);
        gce->Header[3] = static_cast<std::uint8_t>(delay >> 8);
        std::uint8_t packed = gce->Header[1];
        // The transparency bit is cleared first and set again only if the colour is found in the
        // table, so a stale index is never left switched on.
        packed &= static_cast<std::uint8_t>(~1u);
        if (TransparentColor != clNone) {
            const GifColourTable& table = Item->ColourTable;
            const TColor wanted = TBitmap::NearestDisplayColor(TransparentColor) & 0xFFFFFF;
            for (std::uint32_t i = 0; i < table.Count; ++i)
                if (table.Colour(i) == wanted) {
                    gce->Header[4] = static_cast<std::uint8_t>(i);
                    packed |= 1;
                    break;
                }
        }
        // Replaces only the disposal bits and keeps the others: disposal 2 is stored as 0x08.
        packed = static_cast<std::uint8_t>((packed & ~0x1Cu) | ((Disposal & 7u) << 2));
        gce->Header[1] = packed;
    }
    // Done last, since erasing can move the elements that `gce` points into.
    Extensions.erase(std::remove_if(Extensions.begin(), Extensions.end(),
                                    [](const TExtension& e) { return e.Kind == gekComment && e.Data.empty(); }),
                     Extensions.end());
    if (!Extensions.empty()) Owner->Version = 2;
}

void TGIFImage::Assign(const TBitmap& bitmap) {
    Reset();
    AddFrame(bitmap);
}

int TGIFImage::AddFrame(const TBitmap& bitmap) {
    // The frame joins the list before it gets its bitmap, because its Assign recomputes the screen
    // size from the frames in the list.
    Frames.push_back(std::make_unique<TGIFFrame>(this));
    CurrentFrame = static_cast<int>(Frames.size()) - 1;
    Frames.back()->Assign(bitmap);
    if (Version == 0) Version = 1;
    // A second frame calls for the later version, which also has the extensions that animation
    // uses.
    if (Frames.size() > 1) Version = 2;
    return CurrentFrame;
}

// The screen is the smallest size, measured from the origin, that holds every frame: a frame 100
// wide at left 10 needs 110. A bitmap's size takes precedence over the stored item's.
void TGIFImage::RecomputeScreen() {
    long long w = 0, h = 0;
    for (const auto& f : Frames) {
        long long fw = 0, fh = 0;
        if (f->HasBitmap()) {
            fw = f->bitmap_->Width();
            fh = f->bitmap_->Height();
        } else if (f->Item && !f->Item->Data.empty()) {
            fw = f->Item->Width;
            fh = f->Item->Height;
        }
        w = std::max(w, fw + f->Left);
        h = std::max(h, fh + f->Top);
    }
    // Sizes beyond 16 bits are refused when the file is written.
    ScreenWidth = static_cast<std::uint16_t>(std::min<long long>(w, 65535));
    ScreenHeight = static_cast<std::uint16_t>(std::min<long long>(h, 65535));
}

void TGIFImage::SaveToStream(TStream& stream) {
    if (Frames.empty()) GifError(gesGifNoData);
    // Frames that already hold data are not encoded again, so a loaded picture is written with its
    // original LZW bytes. Encoding comes before UpdateGraphicControl, which searches the table it
    // fills.
    for (auto& f : Frames)
        if (!f->Item || f->Item->Data.empty()) f->Encode();
    for (auto& f : Frames) f->UpdateGraphicControl();
    if (!Data->Comment.empty()) Version = 2;

    // Every size and position must fit the file's 16 bits.
    for (const auto& f : Frames) {
        CheckSide(f->Left);
        CheckSide(f->Top);
        CheckSide(f->Item->Width);
        CheckSide(f->Item->Height);
        CheckSide(static_cast<long long>(f->Left) + f->Item->Width);
        CheckSide(static_cast<long long>(f->Top) + f->Item->Height);
    }

    // Everything is gathered here and written in one call at the end, so an error raised while
    // building writes nothing to the stream.
    std::vector<std::uint8_t> out;
    out.insert(out.end(), {'G', 'I', 'F'});
    const char* version = kGifVersions[Version == 2 ? 2 : 1];
    out.insert(out.end(), version, version + 3);

    RecomputeScreen();
    PutU16(out, ScreenWidth);
    PutU16(out, ScreenHeight);
    const GifColourTable& global = Data->GlobalColourTable;
    std::uint8_t packed = 0;
    if (global.Count > 0) {
        // Bit 7 marks the table and both 3-bit fields hold a size less one: 256 colours at 8 bits
        // give 0xF7.
        packed = static_cast<std::uint8_t>(0x80 | ((GifBitsForCount(global.Count) - 1) << 4) |
                                           ((Data->BitsPerPixel - 1) & 7));
    }
    out.push_back(packed);
    // Stays 0 when there is no background or its colour is not in the global table.
    std::uint8_t background = 0;
    if (Background != clNone)
        for (std::uint32_t i = 0; i < global.Count; ++i)
            if (global.Colour(i) == (Background & 0xFFFFFF)) {
                background = static_cast<std::uint8_t>(i);
                break;
            }
    out.push_back(background);
    out.push_back(Data->AspectRatio);
    PutTable(out, global);

    // The 0x0B is the identifier's length of 11. A sub-block of three bytes follows, a 1 and the
    // count with its low byte first, in the form IsLoopExtension accepts.
    if (Looping && Frames.size() > 1) {
        out.insert(out.end(), {0x21, 0xFF, 0x0B});
        out.insert(out.end(), kGifLoopIdentifiers[0], kGifLoopIdentifiers[0] + 11);
        out.insert(out.end(), {0x03, 0x01, static_cast<std::uint8_t>(RepeatCount),
                               static_cast<std::uint8_t>(RepeatCount >> 8), 0x00});
    }

    for (const auto& f : Frames) {
        for (const TExtension& ext : f->Extensions) {
            out.push_back(0x21);
            out.push_back(kGifExtensionLabels[ext.Kind]);
            switch (ext.Kind) {
                case gekGraphicControl:
                    // These six bytes already end with the terminator, so no sub-blocks follow,
                    // unlike the other kinds.
                    out.insert(out.end(), ext.Header.begin(), ext.Header.begin() + 6);
                    break;
                case gekPlainText:
                    out.insert(out.end(), ext.Header.begin(), ext.Header.begin() + 13);
                    PutLines(out, ext.Data);
                    break;
                case gekApplication:
                    out.insert(out.end(), ext.Header.begin(), ext.Header.begin() + 12);
                    PutLines(out, ext.Data);
                    break;
                case gekComment:
                    PutLines(out, ext.Data);
                    break;
            }
        }
        const TGIFItem& item = *f->Item;
        out.push_back(0x2C);
        PutU16(out, static_cast<unsigned>(f->Left));
        PutU16(out, static_cast<unsigned>(f->Top));
        PutU16(out, static_cast<unsigned>(item.Width));
        PutU16(out, static_cast<unsigned>(item.Height));
        std::uint8_t imagePacked = 0;
        if (f->HasLocalTable && item.ColourTable.Count > 0) {
            const int b = BitsReaching(item.ColourTable.Count);
            f->Item->BitsPerPixel = static_cast<std::uint8_t>(b);
            imagePacked = static_cast<std::uint8_t>(0x80 | (b - 1));
        }
        // Loaded data is copied as stored, so its interlace flag must go out with it.
        if (f->Interlaced) imagePacked |= 0x40;
        out.push_back(imagePacked);
        if (f->HasLocalTable) PutTable(out, item.ColourTable);
        out.insert(out.end(), item.Data.begin(), item.Data.end());
    }

    // Written after the last frame, so that LoadFromStream finds no image behind it and takes it
    // as the file's comment again.
    if (!Data->Comment.empty()) {
        out.insert(out.end(), {0x21, 0xFE});
        PutLines(out, Data->Comment);
    }
    out.push_back(kTrailer);
    stream.WriteBuffer(out.data(), out.size());
}

void TGIFImage::SaveToFile(const std::filesystem::path& path) {
    // The file is complete in memory before the temporary file is written.
    TMemoryStream built;
    SaveToStream(built);
    WriteFileAtomically(path, [&](TStream& s) { s.WriteBuffer(built.Data().data(), built.Data().size()); });
}

}  // namespace velmaro
