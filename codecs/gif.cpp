#include "codecs/gif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/lzw.h"
#include "platform/byte_reader.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/stream.h"
#include "platform/warnings.h"

namespace velmaro {

bool AcceptDamagedGif = true;

namespace {

[[noreturn]] void GifError(const char* text) { throw EInvalidGraphicOperation(text); }
[[noreturn]] void ReadError() { throw EReadError("Stream read error"); }

constexpr std::uint8_t kExtensionIntroducer = 0x21;  // '!'
constexpr std::uint8_t kImageIntroducer = 0x2C;      // ','
constexpr std::uint8_t kTrailer = 0x3B;              // ';'

bool SameIgnoringCase(std::span<const std::uint8_t> bytes, const char* text) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto lower = [](int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
        if (lower(bytes[i]) != lower(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

void ReadColourTable(ByteReader& in, GifColourTable& table, int bits) {
    table = GifColourTable{};
    table.Count = 1u << bits;
    const auto bytes = in.bytes(table.Count * 3);
    std::copy(bytes.begin(), bytes.end(), table.Entries.begin());
}

// The next block introducer: zero bytes are skipped; at the end of the data
// the answer is `atEnd`.
std::uint8_t NextIntroducer(ByteReader& in, std::uint8_t atEnd) {
    while (!in.atEnd()) {
        const std::uint8_t b = in.u8();
        if (b != 0) return b;
    }
    return atEnd;
}

// Data sub-blocks into strings, up to a zero length or the end of the data.
std::vector<std::string> ReadSubBlocks(ByteReader& in) {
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
    std::size_t fixed = 0;
    bool blocks = true;
    switch (label) {
        case 0xF9:
            ext.Kind = gekGraphicControl;
            fixed = 6;  // block size, packed, delay, transparent index, terminator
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

// True for the loop extension of the animation programs.
bool IsLoopExtension(const TExtension& ext) {
    const std::size_t idLength = std::min<std::size_t>(ext.Header[0], 11);
    bool known = false;
    for (const char* id : kGifLoopIdentifiers)
        known = known || (ext.Header[0] >= 1 && std::memcmp(ext.Header.data() + 1, id, idLength) == 0);
    return known && !ext.Data.empty() && ext.Data[0].size() >= 3 && ext.Data[0][0] == 1;
}

}  // namespace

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
    if (!item.HasData || item.Data.empty()) return bmp;
    const int bits = item.BitsPerPixel;
    if (bits < 1 || bits > 8) GifError(gesGifWrongColors);
    if (!AcceptDamagedGif && (item.Data[0] < 2 || item.Data[0] > 9)) GifError(gesGifCodeSize);
    const int depth = bits == 1 ? 1 : (bits <= 4 ? 4 : 8);
    CheckPictureSize(item.Width, item.Height, "GIF", true);
    if (item.Width == 0 || item.Height == 0) return bmp;

    const std::size_t w = static_cast<std::size_t>(item.Width), h = static_cast<std::size_t>(item.Height);
    std::vector<std::uint8_t> indices(w * h, 0);
    const TGifLzwOutcome outcome = DecodeGifLzw(item.Data, item.Width, item.Height, interlaced, bits, indices);
    if (outcome.chainTooLong && !AcceptDamagedGif) GifError(gesGifCorruptData);
    if (outcome.Corrupted()) {
        corrupted = true;
        EmitWarning(outcome.dataEnded ? gesGifDataEnded : gesGifCorruptData);
    }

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

const TBitmap& TGIFFrame::Bitmap() {
    if (!HasBitmap()) bitmap_ = DecodeFrame(*Item, Interlaced, Corrupted);
    return *bitmap_;
}

void TGIFFrame::AssignTo(TBitmap& dest) {
    dest.Assign(Bitmap());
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
    auto frame = std::make_unique<TGIFFrame>(&image);
    TGIFItem& item = *frame->Item;
    const GifColourTable& global = image.Data->GlobalColourTable;
    if (global.Count > 0) item.BitsPerPixel = static_cast<std::uint8_t>(GifBitsForCount(global.Count));
    frame->Extensions = std::move(gathered);

    const int left = in.u16le(), top = in.u16le();
    int width = in.u16le(), height = in.u16le();
    const std::uint8_t packed = in.u8();
    frame->Interlaced = packed & 0x40;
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
        if (n > in.remaining()) {
            frame->Corrupted = true;
            in.seek(in.size());
            break;
        }
        item.Data.push_back(n);
        const auto bytes = in.bytes(n);
        item.Data.insert(item.Data.end(), bytes.begin(), bytes.end());
        if (n == 0) break;
    }
    if (frame->Corrupted && !AcceptDamagedGif) ReadError();

    if (width == 0) width = image.ScreenWidth;
    if (height == 0) height = image.ScreenHeight;
    frame->Left = left;
    frame->Top = top;
    item.Width = width;
    item.Height = height;
    if (!frame->HasLocalTable) item.ColourTable = global;

    for (const TExtension& ext : frame->Extensions) {
        if (ext.Kind != gekGraphicControl) continue;
        if (ext.Packed() & 1) {
            if (ext.TransparentIndex() < item.ColourTable.Count)
                frame->TransparentColor = item.ColourTable.Colour(ext.TransparentIndex());
        } else {
            frame->TransparentColor = clNone;
        }
        frame->Delay = static_cast<std::uint16_t>(std::max<int>(frame->Delay, 10 * ext.Delay()));
        frame->Disposal = static_cast<std::uint8_t>((ext.Packed() >> 2) & 7);
    }
    return frame;
}

}  // namespace

void TGIFImage::LoadFromStream(TStream& stream) {
    Reset();
    const StreamWindow window = StreamWindow::Rest(stream, &ReadError);
    if (window.size() == 0) return;
    ByteReader in = window.reader();

    if (!SameIgnoringCase(in.bytes(3), "GIF")) GifError(gesGifUnknownVersion);
    const auto version = in.bytes(3);
    if (SameIgnoringCase(version, kGifVersions[1])) Version = 1;
    else if (SameIgnoringCase(version, kGifVersions[2])) Version = 2;
    else GifError(gesGifUnknownVersion);

    try {
        ScreenWidth = in.u16le();
        ScreenHeight = in.u16le();
        const std::uint8_t packed = in.u8();
        const std::uint8_t background = in.u8();
        Data->AspectRatio = in.u8();
        Data->BitsPerPixel = static_cast<std::uint8_t>((packed & 7) + 1);
        if (packed & 0x80) {
            ReadColourTable(in, Data->GlobalColourTable, Data->BitsPerPixel);
            if (background < Data->GlobalColourTable.Count) Background = Data->GlobalColourTable.Colour(background);
        }

        std::uint8_t intro = NextIntroducer(in, 0);
        while (intro != 0 && intro != kTrailer && !in.atEnd()) {
            std::vector<TExtension> gathered;
            while (intro == kExtensionIntroducer) {
                TExtension ext = ReadExtension(in);
                if (ext.Kind == gekPlainText) gathered.clear();
                if (ext.Kind == gekApplication && IsLoopExtension(ext)) {
                    Looping = true;
                    const auto& s = ext.Data[0];
                    const int count = static_cast<std::uint8_t>(s[1]) | (static_cast<std::uint8_t>(s[2]) << 8);
                    RepeatCount = static_cast<std::uint16_t>(std::min(30000, count));
                }
                if (ext.Kind == gekGraphicControl || ext.Kind == gekComment) gathered.push_back(std::move(ext));
                intro = NextIntroducer(in, kTrailer);
            }
            if (intro == kImageIntroducer) {
                Frames.push_back(ReadFrame(in, *this, std::move(gathered)));
                intro = in.atEnd() ? kTrailer : NextIntroducer(in, 0);
                if (intro != kExtensionIntroducer && intro != kImageIntroducer && intro != kTrailer) break;
            } else if (Data->Comment.empty() && !gathered.empty()) {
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
        try {
            (void)Frames[0]->Bitmap();
        } catch (...) {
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
    if (&other == this) return;
    Reset();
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
    const std::size_t i = static_cast<std::size_t>(std::max(CurrentFrame, 0));
    return i >= Frames.size() || Frames[i]->Empty();
}

void TGIFImage::AssignTo(TBitmap& dest) {
    if (Empty()) {
        dest.Assign(TBitmap());
        return;
    }
    if (CurrentFrame < 0) {
        dest.Assign(Frames[0]->Bitmap());
        return;
    }
    Frames[static_cast<std::size_t>(CurrentFrame)]->AssignTo(dest);
}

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

}  // namespace velmaro
