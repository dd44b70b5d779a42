#include "platform/jpeg.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jerror.h>

#include "platform/jpeg_boundary.h"

#include "platform/atomic_file.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

// Everything that touches libjpeg's error handling goes through
// platform/jpeg_boundary.h: the error manager, the recovery point of the long
// jump (JpegGuarded) and the warning queue.

// Destination: a buffer from malloc that doubles when full. It is freed by
// the owner of the Compressor (also after an error), never by libjpeg.
struct GrowingDestination {
    jpeg_destination_mgr pub;  // first
    unsigned char* buffer;
    std::size_t capacity;
    std::size_t used;  // set when the compression finishes
};

constexpr std::size_t kInitialOutput = 64 * 1024;

void InitDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = dest->capacity;
}

boolean EmptyOutput(j_compress_ptr cinfo) {
    // Called with the whole buffer full.
    auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
    const std::size_t old = dest->capacity;
    if (old > SIZE_MAX / 2) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    void* grown = std::realloc(dest->buffer, old * 2);
    if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
    dest->buffer = static_cast<unsigned char*>(grown);
    dest->capacity = old * 2;
    dest->pub.next_output_byte = dest->buffer + old;
    dest->pub.free_in_buffer = dest->capacity - old;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
    dest->used = dest->capacity - dest->pub.free_in_buffer;
}

// ---- decoding ----

struct Decompressor {
    jpeg_decompress_struct cinfo;
    TJpegErrors err;
    TJpegMemorySource src;
    TJpegProgress progress;  // the scan limit and the stop request
    bool created;
    bool cmyk;      // libjpeg delivers CMYK; we convert to blue-green-red
    bool inverted;  // the CMYK values are stored inverted (Adobe files)
};

// Reads the header and chooses the decoding settings.
bool ReadHeaderGuarded(Decompressor* d, const unsigned char* data, std::size_t size) {
    return JpegGuarded(d->err, [d, data, size] {
        d->created = true;  // destroying a zeroed, half-created object is safe
        jpeg_create_decompress(&d->cinfo);
        InstallJpegSource(&d->cinfo, &d->src, &d->err, nullptr);
        SetJpegSourceData(&d->src, data, size);
        InstallJpegProgress(&d->cinfo, &d->progress, &d->err, &d->src);

        jpeg_read_header(&d->cinfo, TRUE);

        // CMYK comes out as CMYK (YCCK converted to CMYK by libjpeg);
        // everything else (grey, YCbCr, RGB) as blue-green-red rows. A colour
        // space libjpeg cannot convert fails in jpeg_start_decompress with its
        // own message.
        if (d->cinfo.jpeg_color_space == JCS_CMYK || d->cinfo.jpeg_color_space == JCS_YCCK) {
            d->cinfo.out_color_space = JCS_CMYK;
            d->cmyk = true;
            d->inverted = d->cinfo.saw_Adobe_marker != 0;
        } else {
            d->cinfo.out_color_space = JCS_EXT_BGR;
        }
        d->cinfo.scale_num = 1;
        d->cinfo.scale_denom = 1;
        d->cinfo.dct_method = JDCT_ISLOW;
        d->cinfo.do_fancy_upsampling = TRUE;
        d->cinfo.do_block_smoothing = TRUE;
        d->cinfo.quantize_colors = FALSE;
        jpeg_calc_output_dimensions(&d->cinfo);
    });
}

static_assert(TJPEGImage::kMaxWarnings == kMaxJpegWarnings);

// Rows taken from libjpeg per call in the CMYK path.
constexpr int kCmykBatch = 16;

// a * b / 255 rounded to nearest (an exact half cannot occur: 255 is odd).
inline unsigned char Scale255(unsigned a, unsigned b) {
    return static_cast<unsigned char>((a * b + 127) / 255);
}

// CMYK to blue-green-red.
// Inverted (Adobe) form, as Photoshop writes it: each stored value is 255
// minus the ink, i.e. proportional to the light the ink lets through, so
//     R = C * K / 255,  G = M * K / 255,  B = Y * K / 255.
// Plain form (no Adobe marker): the stored values are the inks, so
//     R = (255 - C) * (255 - K) / 255, and alike for G (M) and B (Y).
// Both rounded to nearest.
void CmykToBgr(const unsigned char* src, unsigned char* dst, unsigned width, bool inverted) {
    if (inverted) {
        for (unsigned x = 0; x < width; ++x, src += 4, dst += 3) {
            const unsigned k = src[3];
            dst[0] = Scale255(src[2], k);
            dst[1] = Scale255(src[1], k);
            dst[2] = Scale255(src[0], k);
        }
    } else {
        for (unsigned x = 0; x < width; ++x, src += 4, dst += 3) {
            const unsigned k = 255u - src[3];
            dst[0] = Scale255(255u - src[2], k);
            dst[1] = Scale255(255u - src[1], k);
            dst[2] = Scale255(255u - src[0], k);
        }
    }
}

// The strip reader's steps, each guarded.
bool StartGuarded(Decompressor* d) {
    return JpegGuarded(d->err, [d] { jpeg_start_decompress(&d->cinfo); });
}

// Reads up to `count` rows into rows[0..count) and stores the number read
// in *got; fewer only when libjpeg gives no more (which our source, never
// suspending, does not cause).
bool ReadRowsGuarded(Decompressor* d, JSAMPROW* rows, JDIMENSION count, JSAMPROW* cmykRows, JDIMENSION* got) {
    return JpegGuarded(d->err, [=] {
        *got = 0;
        while (*got < count) {
            const JDIMENSION first = *got;
            if (!d->cmyk) {
                // Straight into the rows, as many per call as libjpeg gives.
                const JDIMENSION n = jpeg_read_scanlines(&d->cinfo, rows + first, count - first);
                if (n == 0) break;
                *got = first + n;
                continue;
            }
            const JDIMENSION want = count - first < kCmykBatch ? count - first : kCmykBatch;
            const JDIMENSION n = jpeg_read_scanlines(&d->cinfo, cmykRows, want);
            if (n == 0) break;
            for (JDIMENSION i = 0; i < n; ++i)
                CmykToBgr(cmykRows[i], rows[first + i], d->cinfo.output_width, d->inverted);
            *got = first + n;
        }
    });
}

bool FinishGuarded(Decompressor* d) {
    return JpegGuarded(d->err, [d] {
        if (d->cinfo.output_scanline < d->cinfo.output_height)
            jpeg_abort_decompress(&d->cinfo);
        else
            jpeg_finish_decompress(&d->cinfo);
    });
}

struct DecompressorDeleter {
    void operator()(Decompressor* d) const {
        if (d->created) jpeg_destroy_decompress(&d->cinfo);
        delete d;
    }
};
using DecompressorPtr = std::unique_ptr<Decompressor, DecompressorDeleter>;

DecompressorPtr NewDecompressor() {
    DecompressorPtr d(new Decompressor{});  // zeroed: libjpeg may destroy a half-made one
    d->cinfo.err = InstallJpegErrors(&d->err, TJpegMessages::AllWarnings);
    return d;
}

[[noreturn]] void ThrowDecodeError(const TJpegErrors& err) {
    if (err.cancelled) throw ECancelled();
    if (err.code == JERR_OUT_OF_MEMORY) throw EOutOfResources(err.message);
    throw EInvalidGraphic(err.message);
}

// ---- encoding ----

struct Compressor {
    jpeg_compress_struct cinfo;
    TJpegErrors err;
    GrowingDestination dest;
    bool created;
};

bool CompressGuarded(Compressor* c, JSAMPROW* rows, JDIMENSION width, JDIMENSION height, int quality,
                     const TJPEGMarkers* markers) {
    return JpegGuarded(c->err, [=] {
        c->created = true;
        jpeg_create_compress(&c->cinfo);
        c->dest.pub.init_destination = InitDestination;
        c->dest.pub.empty_output_buffer = EmptyOutput;
        c->dest.pub.term_destination = TermDestination;
        c->cinfo.dest = &c->dest.pub;

        c->cinfo.image_width = width;
        c->cinfo.image_height = height;
        c->cinfo.input_components = 3;
        c->cinfo.in_color_space = JCS_EXT_BGR;
        // Defaults: YCbCr with 4:2:0 chroma, JFIF header, sequential.
        jpeg_set_defaults(&c->cinfo);
        jpeg_set_quality(&c->cinfo, quality, TRUE);
        c->cinfo.dct_method = JDCT_ISLOW;
        // libjpeg's standard Huffman tables, as its defaults have them: a
        // second pass to fit the tables to the picture makes the files a
        // few per cent smaller but costs about as much as the entropy
        // coding itself, which a batch pays on every file.
        c->cinfo.optimize_coding = FALSE;
        jpeg_start_compress(&c->cinfo, TRUE);
        if (markers) {
            if (!markers->exif.empty())
                jpeg_write_marker(&c->cinfo, JPEG_APP0 + 1, markers->exif.data(),
                                  static_cast<unsigned>(markers->exif.size()));
            if (!markers->xmp.empty())
                jpeg_write_marker(&c->cinfo, JPEG_APP0 + 1, markers->xmp.data(),
                                  static_cast<unsigned>(markers->xmp.size()));
            if (!markers->icc.empty())
                jpeg_write_icc_profile(&c->cinfo, markers->icc.data(), static_cast<unsigned>(markers->icc.size()));
        }
        // Sixteen rows at a time, so that a stop request is seen between
        // them (the bytes do not depend on how the rows are handed over).
        while (c->cinfo.next_scanline < height) {
            if (CancelRequested()) {
                c->err.cancelled = true;
                ERREXIT(&c->cinfo, JERR_NOT_COMPILED);
            }
            const JDIMENSION first = c->cinfo.next_scanline;
            const JDIMENSION count = height - first < 16 ? height - first : 16;
            if (jpeg_write_scanlines(&c->cinfo, rows + first, count) == 0) break;
        }
        jpeg_finish_compress(&c->cinfo);
    });
}

struct CompressorDeleter {
    void operator()(Compressor* c) const {
        if (c->created) jpeg_destroy_compress(&c->cinfo);
        std::free(c->dest.buffer);
        delete c;
    }
};
using CompressorPtr = std::unique_ptr<Compressor, CompressorDeleter>;

// The whole compressed file in memory: it is small beside the picture, and
// libjpeg then reads it without any callback that could fail.
std::vector<unsigned char> ReadAll(TStream& stream) {
    const std::int64_t left = stream.Remaining();
    if (static_cast<std::uint64_t>(left) > SIZE_MAX) RaiseOutOfResources();
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(left));
    } catch (const std::bad_alloc&) {
        RaiseOutOfResources();
    }
    if (!bytes.empty()) stream.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

TJPEGImage::TJPEGImage() = default;
TJPEGImage::~TJPEGImage() = default;

void TJPEGImage::LoadFromFile(const std::filesystem::path& path) {
    TFileStream f(path, TFileMode::fmOpenRead);
    LoadFromStream(f);
}

void TJPEGImage::LoadFromStream(TStream& stream) { Decode(ReadAll(stream)); }

// The whole picture is the strip reader's rows, all at once: the two paths
// cannot decode differently.
void TJPEGImage::Decode(std::vector<unsigned char> bytes) {
    TJPEGRowReader reader;
    reader.SetPixelLimit(pixelLimit_);
    reader.Open(std::move(bytes));
    TBitmap picture;
    picture.SetPixelFormat(TPixelFormat::pf24bit);
    picture.SetSize(reader.Width(), reader.Height());
    reader.ReadRows(picture.Bits(), picture.Stride(), reader.Height());
    reader.Finish();

    bitmap_ = std::move(picture);
    warnings_ = reader.Warnings();
    data_ = reader.ReleaseData();
}

// ---- the strip reader ----

struct TJPEGRowReader::State {
    DecompressorPtr d;
    std::vector<unsigned char> bytes;  // the compressed file, read by libjpeg in place
    std::vector<unsigned char> cmykBuffer;
    std::vector<JSAMPROW> cmykRows;
    std::vector<JSAMPROW> rows;  // pointers into the caller's strip
    int next = 0;                // rows given so far
    bool ended = false;          // libjpeg gave no more rows: the rest are black
    bool finished = false;
};

TJPEGRowReader::TJPEGRowReader() = default;
TJPEGRowReader::~TJPEGRowReader() = default;

void TJPEGRowReader::Open(const std::filesystem::path& path) {
    TFileStream f(path, TFileMode::fmOpenRead);
    Open(ReadAll(f));
}

void TJPEGRowReader::Open(std::vector<unsigned char> bytes) {
    auto state = std::make_unique<State>();
    state->bytes = std::move(bytes);
    state->d = NewDecompressor();
    Decompressor* d = state->d.get();
    if (!ReadHeaderGuarded(d, state->bytes.data(), state->bytes.size())) ThrowDecodeError(d->err);

    const JDIMENSION width = d->cinfo.output_width;
    const JDIMENSION height = d->cinfo.output_height;
    CheckPictureSize(width, height, "JPEG");
    if (static_cast<std::uint64_t>(width) * height > pixelLimit_)
        throw EInvalidGraphic("JPEG picture of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels is larger than the limit of " + std::to_string(pixelLimit_) +
                              " pixels.");
    const int expected = d->cmyk ? 4 : 3;
    if (d->cinfo.output_components != expected) RaiseMalformed("JPEG");
    if (d->cmyk) {
        const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
        state->cmykBuffer.resize(rowBytes * kCmykBatch);
        for (int i = 0; i < kCmykBatch; ++i) state->cmykRows.push_back(state->cmykBuffer.data() + rowBytes * i);
    }
    if (!StartGuarded(d)) ThrowDecodeError(d->err);
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    warnings_.clear();
    state_ = std::move(state);
}

std::vector<unsigned char> TJPEGRowReader::ReleaseData() {
    if (!state_) return {};
    return std::move(state_->bytes);
}

int TJPEGRowReader::ReadRows(std::uint8_t* dst, std::size_t stride, int count) {
    if (!state_ || state_->finished) throw EInvalidGraphic("JPEG rows read out of order");
    State& s = *state_;
    if (count > height_ - s.next) count = height_ - s.next;
    if (count <= 0) return 0;
    const auto n = static_cast<std::size_t>(count);
    s.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.rows[i] = dst + i * stride;
    JDIMENSION got = 0;
    if (!s.ended) {
        if (!ReadRowsGuarded(s.d.get(), s.rows.data(), static_cast<JDIMENSION>(n), s.cmykRows.data(), &got))
            ThrowDecodeError(s.d->err);
        if (got < n) s.ended = true;
    }
    // Rows libjpeg did not give stay black, as in a whole decode.
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
    for (std::size_t i = got; i < n; ++i) std::memset(s.rows[i], 0, rowBytes);
    s.next += count;
    return count;
}

void TJPEGRowReader::Finish() {
    if (!state_ || state_->finished) return;
    State& s = *state_;
    if (!FinishGuarded(s.d.get())) ThrowDecodeError(s.d->err);
    s.finished = true;
    warnings_ = TakeJpegWarnings(s.d->err);
}

void TJPEGImage::Assign(const TBitmap& bmp) {
    TBitmap copy(bmp);
    if (copy.PixelFormat() != TPixelFormat::pf24bit) copy.SetPixelFormat(TPixelFormat::pf24bit);
    bitmap_ = std::move(copy);
    warnings_.clear();
    data_.clear();
}

void TJPEGImage::SetMarkers(TJPEGMarkers markers) {
    // One marker holds at most 65533 bytes of payload.
    constexpr std::size_t kMaxPayload = 65533;
    if (markers.exif.size() > kMaxPayload) markers.exif.clear();
    if (markers.xmp.size() > kMaxPayload) markers.xmp.clear();
    // The ICC rules number the pieces in one byte: at most 255 of them.
    constexpr std::size_t kIccPiece = 65533 - 14;
    if (markers.icc.size() > 255 * kIccPiece) markers.icc.clear();
    markers_ = std::move(markers);
    data_.clear();
}

void TJPEGImage::SetCompressionQuality(int q) {
    q = q < 1 ? 1 : q > 100 ? 100 : q;
    if (q == quality_) return;
    quality_ = q;
    if (!bitmap_.Empty()) data_.clear();
}

void TJPEGImage::Compress() {
    const int width = bitmap_.Width();
    const int height = bitmap_.Height();
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(height));
    if (!bitmap_.Empty()) {
        // libjpeg only reads the rows it is given.
        auto* bits = const_cast<std::uint8_t*>(bitmap_.BitsRead());
        for (int y = 0; y < height; ++y) rows[static_cast<std::size_t>(y)] = bits + static_cast<std::size_t>(y) * bitmap_.Stride();
    }

    CompressorPtr c(new Compressor{});
    c->cinfo.err = InstallJpegErrors(&c->err, TJpegMessages::AllWarnings);
    c->dest.buffer = static_cast<unsigned char*>(std::malloc(kInitialOutput));
    if (!c->dest.buffer) RaiseOutOfResources();
    c->dest.capacity = kInitialOutput;

    if (!CompressGuarded(c.get(), rows.data(), static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height),
                         quality_, &markers_)) {
        if (c->err.cancelled) throw ECancelled();
        if (c->err.code == JERR_OUT_OF_MEMORY) throw EOutOfResources(c->err.message);
        throw EGraphicCompression(c->err.message);
    }
    data_.assign(c->dest.buffer, c->dest.buffer + c->dest.used);
}

void TJPEGImage::SaveToStream(TStream& stream) {
    if (data_.empty()) Compress();
    stream.WriteBuffer(data_.data(), data_.size());
}

void TJPEGImage::SaveToFile(const std::filesystem::path& path) {
    if (data_.empty()) Compress();
    TAtomicFile out(path);
    SaveToStream(out.Stream());
    out.Commit();
}

// ---- metadata markers ----

namespace {

struct MarkerReader {
    jpeg_decompress_struct cinfo;
    TJpegErrors err;
    bool created;
    JOCTET* icc;          // from jpeg_read_icc_profile (malloc), freed by the owner
    unsigned int iccLength;
    bool iccRead;
};

bool ReadMarkersGuarded(MarkerReader* r, std::FILE* file) {
    return JpegGuarded(r->err, [=] {
        r->created = true;
        jpeg_create_decompress(&r->cinfo);
        jpeg_stdio_src(&r->cinfo, file);
        jpeg_save_markers(&r->cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&r->cinfo, JPEG_APP0 + 2, 0xFFFF);
        jpeg_read_header(&r->cinfo, TRUE);
        r->iccRead = jpeg_read_icc_profile(&r->cinfo, &r->icc, &r->iccLength);
    });
}

bool StartsWith(const jpeg_saved_marker_ptr m, const char* tag, std::size_t tagSize) {
    return m->data_length >= tagSize && std::memcmp(m->data, tag, tagSize) == 0;
}

}  // namespace

TJPEGMarkers ReadJpegMarkers(const std::filesystem::path& path) {
    struct CloseFile {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw EInvalidGraphic("Cannot open file \"" + path.string() + "\"");
    struct ReaderDeleter {
        void operator()(MarkerReader* r) const {
            if (r->created) jpeg_destroy_decompress(&r->cinfo);
            std::free(r->icc);
            delete r;
        }
    };
    std::unique_ptr<MarkerReader, ReaderDeleter> r(new MarkerReader{});
    // The warnings of the header are those of the decode that follows: not kept here.
    r->cinfo.err = InstallJpegErrors(&r->err, TJpegMessages::AllWarnings);
    if (!ReadMarkersGuarded(r.get(), file.get())) throw EInvalidGraphic(r->err.message);

    TJPEGMarkers m;
    m.width = static_cast<int>(r->cinfo.image_width);
    m.height = static_cast<int>(r->cinfo.image_height);
    static const char kExif[] = "Exif\0";  // with the array's own NUL: six bytes
    static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL
    static const char kIcc[] = "ICC_PROFILE";
    bool iccPieces = false;
    for (jpeg_saved_marker_ptr p = r->cinfo.marker_list; p; p = p->next) {
        if (p->marker == JPEG_APP0 + 1 && m.exif.empty() && StartsWith(p, kExif, sizeof kExif))
            m.exif.assign(p->data, p->data + p->data_length);
        else if (p->marker == JPEG_APP0 + 1 && m.xmp.empty() && StartsWith(p, kXmp, sizeof kXmp))
            m.xmp.assign(p->data, p->data + p->data_length);
        else if (p->marker == JPEG_APP0 + 2 && StartsWith(p, kIcc, sizeof kIcc))
            iccPieces = true;
    }
    if (r->iccRead && r->icc) m.icc.assign(r->icc, r->icc + r->iccLength);
    m.iccDamaged = iccPieces && m.icc.empty();
    return m;
}

}  // namespace velmaro
