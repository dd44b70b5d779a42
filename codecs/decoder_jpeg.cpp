// JPEG-compressed TIFF strips over libjpeg (libjpeg-turbo).
//
// Every call into libjpeg goes through the shared boundary
// (platform/jpeg_boundary.h): it runs inside JpegGuarded, which holds the
// recovery point of libjpeg's long jump; nothing in those frames throws or
// owns resources. Messages the library (or the memory source) gives while
// decoding are queued and sent to the warning channel once the call has
// returned; errors are raised after the jump came back.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/decoders.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/jpeg_boundary.h"
#include "platform/warnings.h"

namespace velmaro {

struct TTIFFJPEGDecoder::State {
    jpeg_decompress_struct cinfo{};
    TJpegErrors errors{};
    TJpegMemorySource src{};
    TJpegProgress progress{};  // the scan limit and the stop request
    bool created = false;
    int samplingH = 1, samplingV = 1;
};

namespace {

using State = TTIFFJPEGDecoder::State;

}  // namespace

TTIFFJPEGDecoder::TTIFFJPEGDecoder(TImageProperties& properties)
    : props_(properties), state_(std::make_unique<State>()) {}

TTIFFJPEGDecoder::~TTIFFJPEGDecoder() {
    if (state_->created) {
        State& s = *state_;
        JpegGuarded(s.errors, [&] { jpeg_destroy_decompress(&s.cinfo); });
    }
}

namespace {
// Sends the queued messages to the warning channel.
void Flush(State& s) {
    for (const std::string& m : TakeJpegWarnings(s.errors)) EmitWarning(m);
}

[[noreturn]] void RaiseLibraryError(State& s) {
    Flush(s);
    if (s.errors.cancelled) throw ECancelled();
    throw EInvalidGraphic(Format("JPEG error #%d", std::to_string(s.errors.code)));
}
}  // namespace

void TTIFFJPEGDecoder::StartDecoding() {
    State& s = *state_;
    if (s.created) FinishDecoding();
    // Library warnings and messages under libjpeg's standard rule.
    s.cinfo.err = InstallJpegErrors(&s.errors, TJpegMessages::Standard);
    if (!JpegGuarded(s.errors, [&] { jpeg_create_decompress(&s.cinfo); })) RaiseLibraryError(s);
    s.created = true;
    const TByteArray& sub = props_.ChromaSubsampling;
    s.samplingH = sub.size() > 0 ? sub[0] : 1;
    s.samplingV = sub.size() > 1 ? sub[1] : 1;

    InstallJpegSource(&s.cinfo, &s.src, &s.errors, gesJPEGEndOfInput);
    InstallJpegProgress(&s.cinfo, &s.progress, &s.errors, &s.src);

    if (!props_.JpegTableData.empty()) {
        SetJpegSourceData(&s.src, props_.JpegTableData.data(), props_.JpegTableData.size());
        int result = 0;
        if (!JpegGuarded(s.errors, [&] { result = jpeg_read_header(&s.cinfo, FALSE); })) RaiseLibraryError(s);
        Flush(s);
        if (result != JPEG_HEADER_TABLES_ONLY) throw EGraphicCompression(gesJPEGBogusTables);
    }
    SetJpegSourceData(&s.src, nullptr, 0);
}

void TTIFFJPEGDecoder::FinishDecoding() {
    State& s = *state_;
    if (!s.created) return;
    s.created = false;
    const bool ok = JpegGuarded(s.errors, [&] { jpeg_destroy_decompress(&s.cinfo); });
    Flush(s);
    if (!ok) RaiseLibraryError(s);
}

void TTIFFJPEGDecoder::DecodeBlock(const std::uint8_t*& source, std::uint8_t*& target, std::size_t packedSize,
                                   std::size_t unpackedSize) {
    if (!state_->created) StartDecoding();
    State& s = *state_;
    j_decompress_ptr cinfo = &s.cinfo;
    auto abort = [&] { JpegGuarded(s.errors, [&] { jpeg_abort_decompress(cinfo); }); };
    auto fail = [&](const char* text) {
        abort();
        Flush(s);
        throw EGraphicCompression(text);
    };
    auto libraryError = [&] {
        const int code = s.errors.code;
        abort();
        s.errors.code = code;
        RaiseLibraryError(s);
    };

    abort();  // any previous image
    SetJpegSourceData(&s.src, source, packedSize);
    s.progress.scanLimitReached = false;  // each strip is a file of its own
    if (!JpegGuarded(s.errors, [&] { jpeg_read_header(cinfo, TRUE); })) libraryError();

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
    if (!JpegGuarded(s.errors, [&] { jpeg_start_decompress(cinfo); })) libraryError();

    const std::size_t lineBytes = props_.LineBytes;
    if (lineBytes == 0 || unpackedSize % lineBytes != 0) fail(gesJPEGFractionalLine);
    const std::size_t rows = unpackedSize / lineBytes;
    const std::size_t rowBytes = std::size_t(cinfo->output_width) * std::size_t(cinfo->output_components);
    // A decoded row longer than a stored row goes through a buffer and is cut.
    std::vector<std::uint8_t> bounce(rowBytes > lineBytes ? rowBytes : 0);

    bool ok = JpegGuarded(s.errors, [&] {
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
