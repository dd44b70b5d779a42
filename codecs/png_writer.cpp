// The PNG writer.
//
// File: signature 89 50 4E 47 0D 0A 1A 0A, then chunks, each
//   length (32-bit big-endian) | type (4 ASCII bytes) | data | CRC-32 of type and data
// in the order IHDR, PLTE (colour type 3), tRNS (transparent sources), the
// IDAT run, IEND. The IDAT run carries one zlib stream (level 7, 15-bit
// window, memory level 8, default strategy) cut into chunks of exactly 65535
// bytes, the last one shorter, without regard to row boundaries. Each row in
// the stream is the filter type 1 (Sub) followed by the filtered row.
#include "codecs/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

constexpr char kNoImage[] = "Cannot write a PNG file: no picture was assigned";
constexpr char kDeflateFailed[] = "PNG compression failed";
constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

constexpr std::uint8_t kColorPalette = 3;
constexpr std::uint8_t kColorRgb = 2;
constexpr std::uint8_t kFilterSub = 1;

}  // namespace

namespace png_writer_internal {
class TChunk;
class TChunkIHDR;
}  // namespace png_writer_internal

// The object's settings and its chunks in file order.
struct TPNGObject::Impl {
    Impl() { ResetGamma(); }
    void ResetGamma() {
        for (int i = 0; i < 256; ++i) inGamma[i] = outGamma[i] = static_cast<std::uint8_t>(i);
    }
    void Clear();
    const png_writer_internal::TChunkIHDR* Header() const;

    std::array<std::uint8_t, 256> inGamma{};
    std::array<std::uint8_t, 256> outGamma{};
    // Set of filter types (bit 0 None ... bit 4 Paeth): Sub only. The
    // encoder computes just the filters in the set.
    std::uint8_t filters = 1u << kFilterSub;
    int deflateLevel = kDeflateLevel;
    unsigned maxIdatSize = kMaxIdatSize;
    std::uint8_t interlace = 0;
    std::vector<std::unique_ptr<png_writer_internal::TChunk>> chunks;
};

namespace {

// ---- chunk writing helpers

void PutU32BE(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes one chunk: length, type, data and the CRC over type and data.
void WriteChunkBytes(TStream& s, const char (&type)[5], const std::uint8_t* data, std::uint32_t size) {
    std::uint8_t head[8];
    PutU32BE(head, size);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, head + 4, 4);
    if (size) crc = crc32(crc, data, size);
    std::uint8_t tail[4];
    PutU32BE(tail, static_cast<std::uint32_t>(crc));
    s.WriteBuffer(head, 8);
    if (size) s.WriteBuffer(data, size);
    s.WriteBuffer(tail, 4);
}

}  // namespace

namespace png_writer_internal {

// Base of all chunks: the type name and the chunk's data.
class TChunk {
public:
    explicit TChunk(const char (&name)[5]) { std::memcpy(name_, name, 5); }
    virtual ~TChunk() = default;
    TChunk(const TChunk&) = default;
    TChunk& operator=(const TChunk&) = delete;

    std::string ChunkTypeName() const { return std::string(name_, 4); }
    virtual std::unique_ptr<TChunk> Clone() const = 0;
    // Takes name and data of another chunk.
    void CopyChunk(const TChunk& other) {
        std::memcpy(name_, other.name_, 5);
        data_ = other.data_;
    }
    virtual void WriteChunk(TStream& s, const TPNGObject::Impl& owner) const {
        (void)owner;
        WriteChunkBytes(s, name_, data_.data(), static_cast<std::uint32_t>(data_.size()));
    }

protected:
    char name_[5];
    std::vector<std::uint8_t> data_;
};

// The header, with the pixel store: the picture at its PNG depth (1, 4 or
// 8 bits with its palette, or 24 / 32 bits read as red, green, blue).
class TChunkIHDR final : public TChunk {
public:
    TChunkIHDR() : TChunk("IHDR") {}
    std::unique_ptr<TChunk> Clone() const override { return std::make_unique<TChunkIHDR>(*this); }

    void WriteChunk(TStream& s, const TPNGObject::Impl& owner) const override {
        std::uint8_t d[13];
        PutU32BE(d, width);
        PutU32BE(d + 4, height);
        d[8] = bitDepth;
        d[9] = colorType;
        d[10] = compressionMethod;
        d[11] = filterMethod;
        d[12] = owner.interlace;
        WriteChunkBytes(s, name_, d, sizeof d);
    }

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 8;
    std::uint8_t colorType = kColorRgb;
    std::uint8_t compressionMethod = 0;
    std::uint8_t filterMethod = 0;
    std::uint8_t interlace = 0;
    TBitmap store;
    std::size_t bytesPerRow = 0;  // of a PNG row, without the filter byte
};

// The palette: 2^depth entries, those past the bitmap's own palette black.
class TChunkPLTE final : public TChunk {
public:
    TChunkPLTE() : TChunk("PLTE") {}
    std::unique_ptr<TChunk> Clone() const override { return std::make_unique<TChunkPLTE>(*this); }

    void WriteChunk(TStream& s, const TPNGObject::Impl& owner) const override {
        const TChunkIHDR* h = owner.Header();
        const TPalette& pal = h->store.Palette();
        std::vector<std::uint8_t> d(3 * static_cast<std::size_t>(count), 0);
        for (std::size_t i = 0; i < count; ++i) {
            const TPaletteEntry e = i < pal.size() ? pal[i] : TPaletteEntry{};
            d[3 * i] = owner.outGamma[e.r];
            d[3 * i + 1] = owner.outGamma[e.g];
            d[3 * i + 2] = owner.outGamma[e.b];
        }
        WriteChunkBytes(s, name_, d.data(), static_cast<std::uint32_t>(d.size()));
    }

    std::size_t count = 0;
};

// Transparency: six bytes of a colour for RGB, or one alpha byte per palette
// entry up to the transparent one.
class TChunktRNS final : public TChunk {
public:
    TChunktRNS() : TChunk("tRNS") {}
    std::unique_ptr<TChunk> Clone() const override { return std::make_unique<TChunktRNS>(*this); }

    void WriteChunk(TStream& s, const TPNGObject::Impl&) const override {
        WriteChunkBytes(s, name_, bytes.data(), size);
    }

    bool singleColor = false;
    std::array<std::uint8_t, 256> bytes{};
    std::uint32_t size = 0;
};

// An embedded ICC profile: its name, a NUL, compression method 0 and the
// profile as one zlib stream.
class TChunkiCCP final : public TChunk {
public:
    explicit TChunkiCCP(std::vector<std::uint8_t> data) : TChunk("iCCP") { data_ = std::move(data); }
    std::unique_ptr<TChunk> Clone() const override { return std::make_unique<TChunkiCCP>(*this); }
};

// The image data: rows filtered and deflated as they are written.
class TChunkIDAT final : public TChunk {
public:
    TChunkIDAT() : TChunk("IDAT") {}
    std::unique_ptr<TChunk> Clone() const override { return std::make_unique<TChunkIDAT>(*this); }
    void WriteChunk(TStream& s, const TPNGObject::Impl& owner) const override;
};

class TChunkIEND final : public TChunk {
public:
    TChunkIEND() : TChunk("IEND") {}
    std::unique_ptr<TChunk> Clone() const override { return std::make_unique<TChunkIEND>(*this); }
};

}  // namespace png_writer_internal

using namespace png_writer_internal;

void TPNGObject::Impl::Clear() {
    chunks.clear();
    ResetGamma();
}

const TChunkIHDR* TPNGObject::Impl::Header() const {
    return chunks.empty() ? nullptr : dynamic_cast<const TChunkIHDR*>(chunks.front().get());
}

namespace {

// Owns a deflate stream; ends it however the writing ends.
class TDeflater {
public:
    explicit TDeflater(int level) {
        const int rc = deflateInit2(&z_, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        if (rc == Z_MEM_ERROR) RaiseOutOfResources();
        if (rc != Z_OK) throw EPngError(kDeflateFailed);
    }
    ~TDeflater() { deflateEnd(&z_); }
    TDeflater(const TDeflater&) = delete;
    TDeflater& operator=(const TDeflater&) = delete;
    z_stream& Z() { return z_; }

private:
    z_stream z_{};
};

// Collects the zlib stream and writes it as IDAT chunks of `size` bytes.
class TIdatWriter {
public:
    TIdatWriter(TStream& s, int level, unsigned size) : s_(s), def_(level), buf_(size) { Reset(); }

    // Compresses `n` bytes without flushing.
    void Feed(const std::uint8_t* data, std::size_t n) {
        z_stream& z = def_.Z();
        while (n > 0) {
            // zlib counts input in 32 bits; larger rows go in pieces.
            const std::size_t piece = std::min<std::size_t>(n, std::size_t{1} << 30);
            z.next_in = const_cast<Bytef*>(data);
            z.avail_in = static_cast<uInt>(piece);
            while (z.avail_in > 0) {
                const int rc = deflate(&z, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_BUF_ERROR) throw EPngError(kDeflateFailed);
                if (z.avail_out == 0) Emit();
            }
            data += piece;
            n -= piece;
        }
    }

    // Ends the stream; a full buffer is written as it fills, the rest (when
    // not empty) as the last, shorter chunk.
    void Finish() {
        z_stream& z = def_.Z();
        z.next_in = nullptr;
        z.avail_in = 0;
        for (;;) {
            const int rc = deflate(&z, Z_FINISH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EPngError(kDeflateFailed);
            if (z.avail_out == 0) Emit();
            if (rc == Z_STREAM_END) break;
        }
        const std::size_t used = buf_.size() - def_.Z().avail_out;
        if (used) WriteChunkBytes(s_, "IDAT", buf_.data(), static_cast<std::uint32_t>(used));
    }

private:
    void Emit() {
        WriteChunkBytes(s_, "IDAT", buf_.data(), static_cast<std::uint32_t>(buf_.size()));
        Reset();
    }
    void Reset() {
        def_.Z().next_out = buf_.data();
        def_.Z().avail_out = static_cast<uInt>(buf_.size());
    }

    TStream& s_;
    TDeflater def_;
    std::vector<std::uint8_t> buf_;
};

// One RGB row: blue, green, red (and a fourth byte, skipped) through the
// output gamma table to red, green, blue, Sub filtered with the left
// neighbour three bytes back (0 left of the first pixel).
void FilterRgbRow(const std::uint8_t* src, int width, int step, const std::uint8_t* gamma, std::uint8_t* out) {
    std::uint8_t pr = 0, pg = 0, pb = 0;
    for (int x = 0; x < width; ++x, src += step, out += 3) {
        const std::uint8_t r = gamma[src[2]], g = gamma[src[1]], b = gamma[src[0]];
        out[0] = static_cast<std::uint8_t>(r - pr);
        out[1] = static_cast<std::uint8_t>(g - pg);
        out[2] = static_cast<std::uint8_t>(b - pb);
        pr = r;
        pg = g;
        pb = b;
    }
}

// One palette row: the stored bytes as they are, Sub filtered with the
// byte before (pixel distance 1).
void FilterIndexedRow(const std::uint8_t* src, std::size_t n, std::uint8_t* out) {
    std::uint8_t prev = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(src[i] - prev);
        prev = src[i];
    }
}

}  // namespace

void TChunkIDAT::WriteChunk(TStream& s, const TPNGObject::Impl& owner) const {
    const TChunkIHDR* h = owner.Header();
    const TBitmap& store = h->store;
    TIdatWriter idat(s, owner.deflateLevel, owner.maxIdatSize);
    // The filter type byte and the filtered row, fed to deflate together.
    std::vector<std::uint8_t> line(1 + h->bytesPerRow);
    line[0] = kFilterSub;
    const int step = store.PixelFormat() == TPixelFormat::pf32bit ? 4 : 3;
    for (std::uint32_t y = 0; y < h->height; ++y) {
        const std::uint8_t* src = store.ScanLineRead(static_cast<int>(y));
        if (h->colorType == kColorRgb)
            FilterRgbRow(src, store.Width(), step, owner.outGamma.data(), line.data() + 1);
        else
            FilterIndexedRow(src, h->bytesPerRow, line.data() + 1);
        idat.Feed(line.data(), line.size());
    }
    idat.Finish();
}

TPNGObject::TPNGObject() : impl_(std::make_unique<Impl>()) {}
TPNGObject::~TPNGObject() = default;

bool TPNGObject::Empty() const { return impl_->Header() == nullptr; }

void TPNGObject::Assign(const TBitmap& bitmap) {
    impl_->Clear();
    if (bitmap.Empty() || !bitmap.BitsRead()) return;

    // 15-bit pixels take 16 bits, and both count as 16.
    const int b = StorageBits(bitmap.PixelFormat());
    const bool palette = b < 16;

    auto header = std::make_unique<TChunkIHDR>();
    header->width = static_cast<std::uint32_t>(bitmap.Width());
    header->height = static_cast<std::uint32_t>(bitmap.Height());
    header->bitDepth = static_cast<std::uint8_t>(palette ? b : 8);
    header->colorType = palette ? kColorPalette : kColorRgb;
    header->interlace = impl_->interlace;
    // The store shares the bitmap's pixels; 16-bit ones are expanded to 24
    // by bit replication, 32-bit ones are read in place.
    header->store = bitmap;
    if (b == 16) header->store.SetPixelFormat(TPixelFormat::pf24bit);
    header->bytesPerRow = palette ? (static_cast<std::size_t>(header->width) * b + 7) / 8
                                  : static_cast<std::size_t>(header->width) * 3;

    const TPalette ownPalette = palette ? bitmap.Palette() : TPalette{};
    impl_->chunks.push_back(std::move(header));

    if (palette) {
        auto plte = std::make_unique<TChunkPLTE>();
        plte->count = std::size_t{1} << b;
        impl_->chunks.push_back(std::move(plte));
    }

    if (bitmap.Transparent()) {
        const TColor c = bitmap.TransparentColor() & 0xFFFFFF;
        auto trns = std::make_unique<TChunktRNS>();
        if (!palette) {
            trns->singleColor = true;
            const std::uint8_t rgb[3] = {GetRValue(c), GetGValue(c), GetBValue(c)};
            for (int i = 0; i < 3; ++i) {
                trns->bytes[2 * i] = 0;
                trns->bytes[2 * i + 1] = rgb[i];
            }
            trns->size = 6;
        } else {
            // Only the bitmap's own entries are searched; the padding
            // entries of PLTE are not colours of the picture.
            const std::size_t n = std::min(ownPalette.size(), std::size_t{1} << b);
            const TPaletteEntry key{GetRValue(c), GetGValue(c), GetBValue(c)};
            for (std::size_t i = 0; i < n; ++i) {
                if (ownPalette[i] == key) {
                    std::fill(trns->bytes.begin(), trns->bytes.begin() + static_cast<std::ptrdiff_t>(i), 255);
                    trns->bytes[i] = 0;
                    trns->size = static_cast<std::uint32_t>(i + 1);
                    break;
                }
            }
        }
        // A colour that is not among the entries makes nothing transparent.
        if (trns->size > 0) impl_->chunks.push_back(std::move(trns));
    }

    impl_->chunks.push_back(std::make_unique<TChunkIDAT>());
    impl_->chunks.push_back(std::make_unique<TChunkIEND>());
}

void TPNGObject::SetIccProfile(const std::vector<std::uint8_t>& profile) {
    if (Empty() || profile.empty()) return;
    static const char kName[] = "ICC profile";
    uLongf packed = compressBound(static_cast<uLong>(profile.size()));
    std::vector<std::uint8_t> data(sizeof kName + 1 + packed);
    std::memcpy(data.data(), kName, sizeof kName);  // with its NUL
    data[sizeof kName] = 0;                         // compression method: zlib
    if (compress2(data.data() + sizeof kName + 1, &packed, profile.data(), static_cast<uLong>(profile.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw EPngError("Cannot compress the ICC profile");
    data.resize(sizeof kName + 1 + packed);
    // Right after the header, before the palette and the image data.
    auto& chunks = impl_->chunks;
    chunks.erase(std::remove_if(chunks.begin(), chunks.end(),
                                [](const auto& c) { return c->ChunkTypeName() == "iCCP"; }),
                 chunks.end());
    chunks.insert(chunks.begin() + 1, std::make_unique<png_writer_internal::TChunkiCCP>(std::move(data)));
}

void TPNGObject::Assign(const TPNGObject& other) {
    if (this == &other) return;
    auto copy = std::make_unique<Impl>();
    copy->inGamma = other.impl_->inGamma;
    copy->outGamma = other.impl_->outGamma;
    copy->filters = other.impl_->filters;
    copy->deflateLevel = other.impl_->deflateLevel;
    copy->maxIdatSize = other.impl_->maxIdatSize;
    copy->interlace = other.impl_->interlace;
    for (const auto& c : other.impl_->chunks) copy->chunks.push_back(c->Clone());
    impl_ = std::move(copy);
}

void TPNGObject::SaveToStream(TStream& stream) const {
    if (Empty()) throw EPngError(kNoImage);
    stream.WriteBuffer(kSignature, sizeof kSignature);
    for (const auto& chunk : impl_->chunks) chunk->WriteChunk(stream, *impl_);
}

void TPNGObject::SaveToFile(const std::filesystem::path& path) const {
    if (Empty()) throw EPngError(kNoImage);
    TAtomicFile file(path);
    SaveToStream(file.Stream());
    file.Commit();
}

}  // namespace velmaro
