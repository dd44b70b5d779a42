// JPEG-compressed TIFF strips over libjpeg (libjpeg-turbo).
//
// libjpeg reports errors by a long jump out of its own frames, so every call
// into it runs inside Protected(), which holds the recovery point; nothing in
// those frames throws or owns resources. Messages the library (or our memory
// source) gives while decoding are queued and sent to the warning channel once
// the call has returned; errors are raised after the jump came back.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/decoders.h"
#include "platform/errors.h"
#include "platform/warnings.h"

namespace velmaro {

struct TTIFFJPEGDecoder::State {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_source_mgr src{};
    std::jmp_buf jump{};
    bool created = false;
    int errorCode = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::vector<std::string> messages;
    int samplingH = 1, samplingV = 1;

    void Queue(const char* text) noexcept {
        try {
            messages.emplace_back(text);
        } catch (...) {
            // Out of memory while queueing a warning: drop it.
        }
    }
};

namespace {

using State = TTIFFJPEGDecoder::State;

const JOCTET kEndOfImage[2] = {0xFF, 0xD9};

State& StateOf(j_common_ptr cinfo) { return *static_cast<State*>(cinfo->client_data); }

void ErrorExit(j_common_ptr cinfo) {
    State& s = StateOf(cinfo);
    s.errorCode = cinfo->err->msg_code;
    std::longjmp(s.jump, 1);
}

void OutputMessage(j_common_ptr cinfo) {
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    StateOf(cinfo).Queue(buffer);
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

// The block is all the data there is: at its end, say so and supply an end
// of image marker, so the decoder finishes as if the image had ended.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
    StateOf(reinterpret_cast<j_common_ptr>(cinfo)).Queue(gesJPEGEndOfInput);
    cinfo->src->next_input_byte = kEndOfImage;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    if (static_cast<unsigned long>(count) > src->bytes_in_buffer) {
        FillInputBuffer(cinfo);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

// Runs f (libjpeg calls only) with the recovery point set; false when the
// library raised an error. Never inlined, so the recovery point has a frame
// of its own and the caller's variables are not subject to the jump.
template <class F>
[[gnu::noinline]] bool Protected(State& s, F&& f) noexcept {
    if (setjmp(s.jump)) return false;
    f();
    return true;
}

void SetData(State& s, const std::uint8_t* data, std::size_t size) {
    s.data = data;
    s.size = size;
    s.src.next_input_byte = data;
    s.src.bytes_in_buffer = size;
}

}  // namespace

TTIFFJPEGDecoder::TTIFFJPEGDecoder(TImageProperties& properties)
    : props_(properties), state_(std::make_unique<State>()) {}

TTIFFJPEGDecoder::~TTIFFJPEGDecoder() {
    if (state_->created) {
        State& s = *state_;
        Protected(s, [&] { jpeg_destroy_decompress(&s.cinfo); });
    }
}

namespace {
// Sends the queued messages to the warning channel.
void Flush(State& s) {
    std::vector<std::string> messages;
    messages.swap(s.messages);
    for (const std::string& m : messages) EmitWarning(m);
}

[[noreturn]] void RaiseLibraryError(State& s) {
    Flush(s);
    throw EInvalidGraphic(Format("JPEG error #%d", std::to_string(s.errorCode)));
}
}  // namespace

void TTIFFJPEGDecoder::StartDecoding() {
    State& s = *state_;
    if (s.created) FinishDecoding();
    s.cinfo.err = jpeg_std_error(&s.err);
    s.err.error_exit = ErrorExit;
    s.err.output_message = OutputMessage;
    s.cinfo.client_data = &s;
    if (!Protected(s, [&] { jpeg_create_decompress(&s.cinfo); })) RaiseLibraryError(s);
    s.created = true;
    const TByteArray& sub = props_.ChromaSubsampling;
    s.samplingH = sub.size() > 0 ? sub[0] : 1;
    s.samplingV = sub.size() > 1 ? sub[1] : 1;

    s.src.init_source = InitSource;
    s.src.fill_input_buffer = FillInputBuffer;
    s.src.skip_input_data = SkipInputData;
    s.src.resync_to_restart = jpeg_resync_to_restart;
    s.src.term_source = TermSource;
    s.cinfo.src = &s.src;

    if (!props_.JpegTableData.empty()) {
        SetData(s, props_.JpegTableData.data(), props_.JpegTableData.size());
        int result = 0;
        if (!Protected(s, [&] { result = jpeg_read_header(&s.cinfo, FALSE); })) RaiseLibraryError(s);
        Flush(s);
        if (result != JPEG_HEADER_TABLES_ONLY) throw EGraphicCompression(gesJPEGBogusTables);
    }
    SetData(s, nullptr, 0);
}

void TTIFFJPEGDecoder::FinishDecoding() {
    State& s = *state_;
    if (!s.created) return;
    s.created = false;
    const bool ok = Protected(s, [&] { jpeg_destroy_decompress(&s.cinfo); });
    Flush(s);
    if (!ok) RaiseLibraryError(s);
}

void TTIFFJPEGDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                   std::size_t unpackedSize) {
    if (!state_->created) StartDecoding();
    State& s = *state_;
    j_decompress_ptr cinfo = &s.cinfo;
    auto abort = [&] { Protected(s, [&] { jpeg_abort_decompress(cinfo); }); };
    auto fail = [&](const char* text) {
        abort();
        Flush(s);
        throw EGraphicCompression(text);
    };
    auto libraryError = [&] {
        const int code = s.errorCode;
        abort();
        s.errorCode = code;
        RaiseLibraryError(s);
    };

    abort();  // any previous image
    SetData(s, source, packedSize);
    if (!Protected(s, [&] { jpeg_read_header(cinfo, TRUE); })) libraryError();

    // The strip must match what the tags say.
    const std::int64_t rowsLeft = std::max<std::int64_t>(0, std::int64_t(props_.PixelHeight) - props_.RowCursor);
    const std::int64_t stripRows = props_.StripRows.empty() ? props_.PixelHeight : props_.StripRows[0];
    const std::int64_t height = std::min(stripRows, rowsLeft);
    if (std::int64_t(cinfo->image_width) != props_.PixelWidth || std::int64_t(cinfo->image_height) != height)
        fail(gesJPEGStripSize);
    const int components = props_.PlaneLayout == 1 ? props_.SampleCount : 1;
    if (cinfo->num_components != components) fail(gesJPEGComponentCount);
    if (cinfo->data_precision != props_.SampleBits) fail(gesJPEGDataPrecision);
    if (props_.PlaneLayout == 1) {
        if (cinfo->comp_info[0].h_samp_factor != s.samplingH || cinfo->comp_info[0].v_samp_factor != s.samplingV)
            fail(gesJPEGSamplingFactors);
        for (int c = 1; c < cinfo->num_components; ++c)
            if (cinfo->comp_info[c].h_samp_factor != 1 || cinfo->comp_info[c].v_samp_factor != 1)
                fail(gesJPEGSamplingFactors);
    } else if (cinfo->comp_info[0].h_samp_factor != 1 || cinfo->comp_info[0].v_samp_factor != 1) {
        fail(gesJPEGSamplingFactors);
    }

    if (props_.Scheme == SchemeYCbCr) cinfo->jpeg_color_space = JCS_YCbCr;
    // Three components come out blue, green, red: the bitmap's own order.
    if (cinfo->num_components == 3) cinfo->out_color_space = JCS_EXT_BGR;
    if (!Protected(s, [&] { jpeg_start_decompress(cinfo); })) libraryError();

    const std::size_t lineBytes = props_.LineBytes;
    if (lineBytes == 0 || unpackedSize % lineBytes != 0) fail(gesJPEGFractionalLine);
    const std::size_t rows = unpackedSize / lineBytes;
    const std::size_t rowBytes = std::size_t(cinfo->output_width) * std::size_t(cinfo->output_components);
    // A decoded row longer than a stored row goes through a buffer and is cut.
    std::vector<std::uint8_t> bounce(rowBytes > lineBytes ? rowBytes : 0);

    bool ok = Protected(s, [&] {
        for (std::size_t r = 0; r < rows && cinfo->output_scanline < cinfo->output_height; ++r) {
            std::uint8_t* dst = target + r * lineBytes;
            JSAMPROW row = bounce.empty() ? dst : bounce.data();
            if (jpeg_read_scanlines(cinfo, &row, 1) == 0) break;
            if (!bounce.empty()) std::memcpy(dst, bounce.data(), lineBytes);
        }
        if (cinfo->output_scanline >= cinfo->output_height) jpeg_finish_decompress(cinfo);
        else jpeg_abort_decompress(cinfo);
    });
    if (!ok) libraryError();
    Flush(s);
}

}  // namespace velmaro
