/*
 * Supplies the callbacks through which libjpeg reports errors and messages, reads its input and
 * shows progress. Each callback casts the pointer libjpeg hands it back to the larger struct whose
 * first member it is, so the decode state needs no globals. Errors, warnings and stop requests all
 * gather in one TJpegErrors, which the source and progress structs also point to, so it must
 * outlive the decode.
 */
#include "platform/jpeg_boundary.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include <jerror.h>

#include "platform/cancel.h"
#include "platform/limits.h"

namespace velmaro {

namespace {

TJpegErrors* ErrorsOf(j_common_ptr cinfo) { return reinterpret_cast<TJpegErrors*>(cinfo->err); }

// Code and text are stored before the jump, because the jump abandons this call. The setjmp in
// JpegGuarded then returns 1 and the guard answers false.
[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    TJpegErrors* e = ErrorsOf(cinfo);
    e->code = cinfo->err->msg_code;
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

void Queue(TJpegErrors* e, j_common_ptr cinfo) {
    if (e->queued < kMaxJpegWarnings) (*cinfo->err->format_message)(cinfo, e->warnings[e->queued++]);
}

// Level < 0 is a warning; higher levels are trace messages.
void EmitMessage(j_common_ptr cinfo, int level) {
    TJpegErrors* e = ErrorsOf(cinfo);
    jpeg_error_mgr* err = cinfo->err;
    if (level < 0) {
        // Tests num_warnings before it is raised below; under the standard rule only the first
        // warning finds it at 0.
        if (e->rule == TJpegMessages::AllWarnings || err->num_warnings == 0) Queue(e, cinfo);
        // Stops at a billion, so a badly damaged file cannot overflow the int.
        if (e->warningCount < 1'000'000'000) ++e->warningCount;
        ++err->num_warnings;
    } else if (e->rule == TJpegMessages::Standard && err->trace_level >= level) {
        Queue(e, cinfo);
    }
}

// The program prints nothing: messages reach the user only through the queue.
void OutputMessage(j_common_ptr cinfo) { Queue(ErrorsOf(cinfo), cinfo); }

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

// Hands out the same two bytes on each call, so libjpeg finds an end marker however often it asks.
// TRUE says that data is there, so the decode does not suspend. WARNMS passes through EmitMessage
// and is counted; endText goes straight to the queue.
boolean FillInput(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<TJpegMemorySource*>(cinfo->src);
    if (src->endText) {
        QueueJpegWarning(*src->errors, src->endText);
    } else {
        WARNMS(cinfo, JWRN_JPEG_EOF);
    }
    cinfo->src->next_input_byte = kEndOfImage;
    cinfo->src->bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    // With 10 bytes left, skipping 10 just empties the buffer and the next read calls FillInput;
    // skipping 11 calls it at once.
    if (static_cast<unsigned long>(count) > src->bytes_in_buffer) {
        FillInput(cinfo);  // skipping past the end: the data ended early
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void MonitorProgress(j_common_ptr cinfo) {
    auto* p = reinterpret_cast<TJpegProgress*>(cinfo->progress);
    if (CancelRequested()) {
        // Set before ERREXIT, which does not return. The flag, not the borrowed message code,
        // tells a stop request from a real error.
        p->errors->cancelled = true;
        ERREXIT(cinfo, JERR_NOT_COMPILED);
    }
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // Scan 1000 is still read; scan 1001 triggers the limit, and the flag keeps the warning to
    // one.
    if (p->scanLimitReached || d->input_scan_number <= kMaxJpegScans) return;
    p->scanLimitReached = true;
    TJpegErrors& e = *p->errors;
    // With 16 texts queued, this drops to 15, so the new text overwrites the last slot.
    if (e.queued >= kMaxJpegWarnings) e.queued = kMaxJpegWarnings - 1;  // it says why the picture is unfinished
    char text[JMSG_LENGTH_MAX];
    std::snprintf(text, sizeof text, "The JPEG file has more than %d scans; the rest were not read.", kMaxJpegScans);
    QueueJpegWarning(e, text);
    if (e.warningCount < 1'000'000'000) ++e.warningCount;
    // An empty buffer makes the next read call FillInput, which delivers the end marker.
    p->source->pub.next_input_byte += p->source->pub.bytes_in_buffer;
    p->source->pub.bytes_in_buffer = 0;
}

}  // namespace

void InstallJpegProgress(j_decompress_ptr cinfo, TJpegProgress* progress, TJpegErrors* errors,
                         TJpegMemorySource* source) {
    progress->pub.progress_monitor = MonitorProgress;
    progress->errors = errors;
    progress->source = source;
    progress->scanLimitReached = false;
    cinfo->progress = &progress->pub;
    // A cap of 0 leaves libjpeg's own setting alone; the minimum keeps the value within a long,
    // which has 32 bits on some platforms.
    if (const std::uint64_t cap = DecoderMemoryCap())
        cinfo->mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(cap, LONG_MAX));
}

jpeg_error_mgr* InstallJpegErrors(TJpegErrors* errors, TJpegMessages rule) {
    jpeg_error_mgr* err = jpeg_std_error(&errors->pub);
    err->error_exit = ErrorExit;
    err->emit_message = EmitMessage;
    err->output_message = OutputMessage;
    errors->rule = rule;
    errors->code = 0;
    errors->message[0] = 0;
    errors->warningCount = 0;
    errors->queued = 0;
    errors->cancelled = false;
    return err;
}

void QueueJpegWarning(TJpegErrors& errors, const char* text) {
    if (errors.queued >= kMaxJpegWarnings) return;
    char* slot = errors.warnings[errors.queued++];
    std::strncpy(slot, text, JMSG_LENGTH_MAX - 1);
    // strncpy writes no terminator when the text fills the slot.
    slot[JMSG_LENGTH_MAX - 1] = 0;
}

std::vector<std::string> TakeJpegWarnings(TJpegErrors& errors) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(errors.queued));
    for (int i = 0; i < errors.queued; ++i) out.emplace_back(errors.warnings[i]);
    // Only the slots are freed; warningCount keeps its total.
    errors.queued = 0;
    return out;
}

void InstallJpegSource(j_decompress_ptr cinfo, TJpegMemorySource* source, TJpegErrors* errors, const char* endText) {
    source->pub.init_source = InitSource;
    source->pub.fill_input_buffer = FillInput;
    source->pub.skip_input_data = SkipInput;
    source->pub.resync_to_restart = jpeg_resync_to_restart;
    source->pub.term_source = TermSource;
    source->pub.next_input_byte = nullptr;
    source->pub.bytes_in_buffer = 0;
    source->errors = errors;
    source->endText = endText;
    cinfo->src = &source->pub;
}

void SetJpegSourceData(TJpegMemorySource* source, const std::uint8_t* data, std::size_t size) {
    source->pub.next_input_byte = data;
    source->pub.bytes_in_buffer = size;
}

}  // namespace velmaro
