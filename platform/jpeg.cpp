#include "platform/jpeg.h"

// libjpeg's header needs FILE and size_t declared first.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <csetjmp>
#include <cstring>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>

#include "platform/atomic_file.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

// ---------------------------------------------------------------------------
// The boundary to libjpeg.
//
// libjpeg reports a fatal error by calling error_exit, which must not return.
// Ours long-jumps back to the recovery point set by the guarded function that
// made the libjpeg call. The guarded functions below are plain C-style code:
// they hold no C++ object with a destructor, call nothing that throws, and
// only return true or false; every C++ error is thrown by the caller after
// the guarded function has returned. All state a guarded function shares with
// its caller lives in a heap struct reached through a pointer, so nothing the
// caller reads after a long jump sits in a local variable of the jumping frame.
// ---------------------------------------------------------------------------

struct ErrorState {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer converts back to ours
    std::jmp_buf jump;
    int code;                             // libjpeg's message code of the error
    char message[JMSG_LENGTH_MAX];        // libjpeg's text of the error
    int warningCount;                     // all warnings, also those not kept
    char warnings[TJPEGImage::kMaxWarnings][JMSG_LENGTH_MAX];
    bool cancelled;                       // the error was a stop request
};

ErrorState* StateOf(j_common_ptr cinfo) { return reinterpret_cast<ErrorState*>(cinfo->err); }

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    ErrorState* state = StateOf(cinfo);
    state->code = cinfo->err->msg_code;
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
}

// Level < 0 is a warning (corrupt data that libjpeg works around); higher
// levels are trace messages, which we do not want. Warnings are kept in the
// fixed slots of the state: nothing here may allocate or throw.
void EmitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    ErrorState* state = StateOf(cinfo);
    if (state->warningCount < TJPEGImage::kMaxWarnings)
        (*cinfo->err->format_message)(cinfo, state->warnings[state->warningCount]);
    if (state->warningCount < 1'000'000'000) ++state->warningCount;
    ++cinfo->err->num_warnings;
}

// The program prints nothing: messages reach the user only as our errors.
void OutputMessage(j_common_ptr) {}

jpeg_error_mgr* InstallErrors(ErrorState* state) {
    jpeg_error_mgr* err = jpeg_std_error(&state->pub);
    err->error_exit = ErrorExit;
    err->emit_message = EmitMessage;
    err->output_message = OutputMessage;
    return err;
}

// Source: the whole file in memory. When libjpeg asks for more than the file
// holds, the file ended early: we warn (as libjpeg's own file source does) and
// hand over an end-of-image marker, so the rest of the picture is filled in
// by libjpeg and the decode completes.
struct MemorySource {
    jpeg_source_mgr pub;  // first
    const JOCTET* data;
    std::size_t size;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kEndOfImage;
    cinfo->src->bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    if (static_cast<unsigned long>(count) <= src->bytes_in_buffer) {
        src->next_input_byte += count;
        src->bytes_in_buffer -= static_cast<std::size_t>(count);
    } else {
        // Skipping past the end: the next read finds the end of the file.
        src->next_input_byte += src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
    }
}

void TermSource(j_decompress_ptr) {}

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
    jpeg_decompress_struct cinfo;  // first: the progress monitor gets back here
    ErrorState err;
    MemorySource src;
    jpeg_progress_mgr progress;
    bool scanLimitReached;
    bool created;
    bool cmyk;      // libjpeg delivers CMYK; we convert to blue-green-red
    bool inverted;  // the CMYK values are stored inverted (Adobe files)
};

// A progressive file stops being read after this many scans (as djpeg's
// -maxscans and TurboJPEG's scan limit do): each scan costs a pass over the
// whole picture, so a small file of empty scans could take minutes.
constexpr int kMaxScans = 1000;

// Called by libjpeg between rows and, while a progressive file's scans are
// read, between rows of blocks. A stop request ends the decode through the
// error path; past the scan limit the rest of the file is dropped, so that
// libjpeg finds its end (with its "premature end" warning) and the picture
// is finished from the scans read, as a file that ended early.
void MonitorProgress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<Decompressor*>(cinfo);
    if (CancelRequested()) {
        d->err.cancelled = true;
        ERREXIT(cinfo, JERR_NOT_COMPILED);
    }
    if (d->scanLimitReached || d->cinfo.input_scan_number <= kMaxScans) return;
    d->scanLimitReached = true;
    // Kept even when the warning slots are full (in the last one): it says
    // why the picture is unfinished.
    ErrorState& e = d->err;
    const int slot = e.warningCount < TJPEGImage::kMaxWarnings ? e.warningCount : TJPEGImage::kMaxWarnings - 1;
    std::snprintf(e.warnings[slot], JMSG_LENGTH_MAX, "The JPEG file has more than %d scans; the rest were not read.",
                  kMaxScans);
    ++e.warningCount;
    d->src.pub.next_input_byte += d->src.pub.bytes_in_buffer;
    d->src.pub.bytes_in_buffer = 0;
}

// Reads the header and chooses the decoding settings.
bool ReadHeaderGuarded(Decompressor* d, const unsigned char* data, std::size_t size) {
    if (setjmp(d->err.jump)) return false;
    d->created = true;  // destroying a zeroed, half-created object is safe
    jpeg_create_decompress(&d->cinfo);
    d->src.pub.init_source = InitSource;
    d->src.pub.fill_input_buffer = FillInput;
    d->src.pub.skip_input_data = SkipInput;
    d->src.pub.resync_to_restart = jpeg_resync_to_restart;
    d->src.pub.term_source = TermSource;
    d->src.pub.next_input_byte = data;
    d->src.pub.bytes_in_buffer = size;
    d->src.data = data;
    d->src.size = size;
    d->cinfo.src = &d->src.pub;
    d->progress.progress_monitor = MonitorProgress;
    d->cinfo.progress = &d->progress;
    if (const std::uint64_t cap = DecoderMemoryCap())
        d->cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(cap, LONG_MAX));

    jpeg_read_header(&d->cinfo, TRUE);

    // CMYK comes out as CMYK (YCCK converted to CMYK by libjpeg); everything
    // else (grey, YCbCr, RGB) as blue-green-red rows. A colour space libjpeg
    // cannot convert fails in jpeg_start_decompress with its own message.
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
    return true;
}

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

// Decodes all rows. `rows` holds one pointer per output row into the
// picture; `cmykRows` holds kCmykBatch pointers to rows of 4 * width bytes
// (CMYK path only).
bool DecodePixelsGuarded(Decompressor* d, JSAMPROW* rows, JSAMPROW* cmykRows) {
    if (setjmp(d->err.jump)) return false;
    jpeg_start_decompress(&d->cinfo);
    const JDIMENSION height = d->cinfo.output_height;
    while (d->cinfo.output_scanline < height) {
        const JDIMENSION first = d->cinfo.output_scanline;
        if (!d->cmyk) {
            // Straight into the picture, as many rows per call as libjpeg gives.
            if (jpeg_read_scanlines(&d->cinfo, rows + first, height - first) == 0) break;
            continue;
        }
        const JDIMENSION want = height - first < kCmykBatch ? height - first : kCmykBatch;
        const JDIMENSION got = jpeg_read_scanlines(&d->cinfo, cmykRows, want);
        if (got == 0) break;
        for (JDIMENSION i = 0; i < got; ++i)
            CmykToBgr(cmykRows[i], rows[first + i], d->cinfo.output_width, d->inverted);
    }
    if (d->cinfo.output_scanline < height) {
        // Our source never suspends, so this does not happen; the rows not
        // delivered stay black.
        jpeg_abort_decompress(&d->cinfo);
        return true;
    }
    jpeg_finish_decompress(&d->cinfo);
    return true;
}

// The strip reader's steps: the loop of DecodePixelsGuarded cut into pieces,
// each guarded alike, with the same calls in the same order.
bool StartGuarded(Decompressor* d) {
    if (setjmp(d->err.jump)) return false;
    jpeg_start_decompress(&d->cinfo);
    return true;
}

// Reads up to `count` rows into rows[0..count) and stores the number read
// in *got; fewer only when libjpeg gives no more (which our source, never
// suspending, does not cause).
bool ReadRowsGuarded(Decompressor* d, JSAMPROW* rows, JDIMENSION count, JSAMPROW* cmykRows, JDIMENSION* got) {
    if (setjmp(d->err.jump)) return false;
    *got = 0;
    while (*got < count) {
        const JDIMENSION first = *got;
        if (!d->cmyk) {
            const JDIMENSION n = jpeg_read_scanlines(&d->cinfo, rows + first, count - first);
            if (n == 0) break;
            *got = first + n;
            continue;
        }
        const JDIMENSION want = count - first < kCmykBatch ? count - first : kCmykBatch;
        const JDIMENSION n = jpeg_read_scanlines(&d->cinfo, cmykRows, want);
        if (n == 0) break;
        for (JDIMENSION i = 0; i < n; ++i) CmykToBgr(cmykRows[i], rows[first + i], d->cinfo.output_width, d->inverted);
        *got = first + n;
    }
    return true;
}

bool FinishGuarded(Decompressor* d) {
    if (setjmp(d->err.jump)) return false;
    if (d->cinfo.output_scanline < d->cinfo.output_height)
        jpeg_abort_decompress(&d->cinfo);
    else
        jpeg_finish_decompress(&d->cinfo);
    return true;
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
    d->cinfo.err = InstallErrors(&d->err);
    return d;
}

[[noreturn]] void ThrowDecodeError(const ErrorState& err) {
    if (err.cancelled) throw ECancelled();
    if (err.code == JERR_OUT_OF_MEMORY) throw EOutOfResources(err.message);
    throw EInvalidGraphic(err.message);
}

// ---- encoding ----

struct Compressor {
    jpeg_compress_struct cinfo;
    ErrorState err;
    GrowingDestination dest;
    bool created;
};

bool CompressGuarded(Compressor* c, JSAMPROW* rows, JDIMENSION width, JDIMENSION height, int quality) {
    if (setjmp(c->err.jump)) return false;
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
    c->cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&c->cinfo, TRUE);
    // Sixteen rows at a time, so that a stop request is seen between them
    // (the bytes do not depend on how the rows are handed over).
    while (c->cinfo.next_scanline < height) {
        if (CancelRequested()) {
            c->err.cancelled = true;
            return false;
        }
        const JDIMENSION first = c->cinfo.next_scanline;
        const JDIMENSION count = height - first < 16 ? height - first : 16;
        if (jpeg_write_scanlines(&c->cinfo, rows + first, count) == 0) break;
    }
    jpeg_finish_compress(&c->cinfo);
    return true;
}

struct CompressorDeleter {
    void operator()(Compressor* c) const {
        if (c->created) jpeg_destroy_compress(&c->cinfo);
        std::free(c->dest.buffer);
        delete c;
    }
};
using CompressorPtr = std::unique_ptr<Compressor, CompressorDeleter>;

}  // namespace

TJPEGImage::TJPEGImage() = default;
TJPEGImage::~TJPEGImage() = default;

void TJPEGImage::LoadFromFile(const std::filesystem::path& path) {
    TFileStream f(path, TFileMode::fmOpenRead);
    LoadFromStream(f);
}

void TJPEGImage::LoadFromStream(TStream& stream) {
    // The whole compressed file in memory: it is small beside the picture,
    // and libjpeg then reads it without any callback that could fail.
    const std::int64_t left = stream.Remaining();
    if (static_cast<std::uint64_t>(left) > SIZE_MAX) throw EOutOfResources("Out of system resources");
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(left));
    } catch (const std::bad_alloc&) {
        throw EOutOfResources("Out of system resources");
    }
    if (!bytes.empty()) stream.ReadBuffer(bytes.data(), bytes.size());
    Decode(std::move(bytes));
}

void TJPEGImage::Decode(std::vector<unsigned char> bytes) {
    DecompressorPtr d = NewDecompressor();
    if (!ReadHeaderGuarded(d.get(), bytes.data(), bytes.size())) ThrowDecodeError(d->err);

    const JDIMENSION width = d->cinfo.output_width;
    const JDIMENSION height = d->cinfo.output_height;
    CheckPictureSize(width, height, "JPEG");
    if (static_cast<std::uint64_t>(width) * height > pixelLimit_)
        throw EInvalidGraphic("JPEG picture of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels is larger than the limit of " + std::to_string(pixelLimit_) +
                              " pixels.");
    const int expected = d->cmyk ? 4 : 3;
    if (d->cinfo.output_components != expected)
        throw EInvalidGraphic(Format("Cannot load image. Invalid or unexpected %s image format.", "JPEG"));

    TBitmap picture;
    picture.SetPixelFormat(TPixelFormat::pf24bit);
    picture.SetSize(static_cast<int>(width), static_cast<int>(height));
    std::uint8_t* bits = picture.Bits();
    const std::size_t stride = picture.Stride();
    std::vector<JSAMPROW> rows(height);
    for (JDIMENSION y = 0; y < height; ++y) rows[y] = bits + static_cast<std::size_t>(y) * stride;

    std::vector<unsigned char> cmykBuffer;
    std::vector<JSAMPROW> cmykRows;
    if (d->cmyk) {
        const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
        cmykBuffer.resize(rowBytes * kCmykBatch);
        for (int i = 0; i < kCmykBatch; ++i) cmykRows.push_back(cmykBuffer.data() + rowBytes * i);
    }

    if (!DecodePixelsGuarded(d.get(), rows.data(), cmykRows.data())) ThrowDecodeError(d->err);

    std::vector<std::string> warnings;
    const int kept = d->err.warningCount < kMaxWarnings ? d->err.warningCount : kMaxWarnings;
    for (int i = 0; i < kept; ++i) warnings.emplace_back(d->err.warnings[i]);

    bitmap_ = std::move(picture);
    warnings_ = std::move(warnings);
    data_ = std::move(bytes);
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
    // The same steps as LoadFromFile and Decode, up to the first row.
    auto state = std::make_unique<State>();
    {
        TFileStream f(path, TFileMode::fmOpenRead);
        const std::int64_t left = f.Remaining();
        if (static_cast<std::uint64_t>(left) > SIZE_MAX) throw EOutOfResources("Out of system resources");
        try {
            state->bytes.resize(static_cast<std::size_t>(left));
        } catch (const std::bad_alloc&) {
            throw EOutOfResources("Out of system resources");
        }
        if (!state->bytes.empty()) f.ReadBuffer(state->bytes.data(), state->bytes.size());
    }
    state->d = NewDecompressor();
    Decompressor* d = state->d.get();
    if (!ReadHeaderGuarded(d, state->bytes.data(), state->bytes.size())) ThrowDecodeError(d->err);

    const JDIMENSION width = d->cinfo.output_width;
    const JDIMENSION height = d->cinfo.output_height;
    CheckPictureSize(width, height, "JPEG");
    const int expected = d->cmyk ? 4 : 3;
    if (d->cinfo.output_components != expected)
        throw EInvalidGraphic(Format("Cannot load image. Invalid or unexpected %s image format.", "JPEG"));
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
    const int count = s.d->err.warningCount;
    const int kept = count < TJPEGImage::kMaxWarnings ? count : TJPEGImage::kMaxWarnings;
    warnings_.clear();
    for (int i = 0; i < kept; ++i) warnings_.emplace_back(s.d->err.warnings[i]);
}

void TJPEGImage::Assign(const TBitmap& bmp) {
    TBitmap copy(bmp);
    if (copy.PixelFormat() != TPixelFormat::pf24bit) copy.SetPixelFormat(TPixelFormat::pf24bit);
    bitmap_ = std::move(copy);
    warnings_.clear();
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
    c->cinfo.err = InstallErrors(&c->err);
    c->dest.buffer = static_cast<unsigned char*>(std::malloc(kInitialOutput));
    if (!c->dest.buffer) throw EOutOfResources("Out of system resources");
    c->dest.capacity = kInitialOutput;

    if (!CompressGuarded(c.get(), rows.data(), static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height),
                         quality_)) {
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

}  // namespace velmaro
