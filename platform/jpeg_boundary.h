// The one boundary to libjpeg, shared by the JPEG picture (TJPEGImage), the
// strip reader (TJPEGRowReader) and the decoder of JPEG strips inside TIFF
// files (TTIFFJPEGDecoder).
//
// libjpeg reports a fatal error by calling error_exit, which must not return.
// Ours long-jumps back to the recovery point that JpegGuarded set before it
// made the libjpeg calls. The code inside a guarded call is plain C-style
// code: it holds no C++ object with a destructor, calls nothing that throws,
// and the guard only answers true or false; every C++ error is thrown by the
// caller after the guard has returned. State the guarded code shares with the
// caller lives in memory reached through references or pointers (a heap
// struct, a variable whose address is taken), never in a register of the
// jumping frame.
//
// Warnings (and, under the standard rule, libjpeg's messages) are queued in
// fixed slots while libjpeg runs: nothing in a callback allocates or throws.
// The caller takes them once the guarded call has returned.
#pragma once

// libjpeg's header needs FILE and size_t declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace velmaro {

// Warnings kept per queue; later ones are counted, not kept.
inline constexpr int kMaxJpegWarnings = 16;

enum class TJpegMessages {
    // Every warning (corrupt data libjpeg works around) is queued; trace
    // messages are not.
    AllWarnings,
    // libjpeg's standard rule: the first warning, and the messages whose
    // level the trace level admits.
    Standard,
};

struct TJpegErrors {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer converts back to ours
    std::jmp_buf jump;
    TJpegMessages rule;
    int code;                       // libjpeg's message code of the error
    char message[JMSG_LENGTH_MAX];  // libjpeg's text of the error
    int warningCount;               // every warning, also those not kept
    int queued;                     // slots filled since the last take
    char warnings[kMaxJpegWarnings][JMSG_LENGTH_MAX];
    bool cancelled;                 // the error was a stop request (platform/cancel.h)
};

// Installs our handlers into `errors` (also resetting its queue and code)
// and returns the pointer to set as cinfo.err.
jpeg_error_mgr* InstallJpegErrors(TJpegErrors* errors, TJpegMessages rule);

// Queues a text of our own (the memory source's end-of-data message).
void QueueJpegWarning(TJpegErrors& errors, const char* text);

// The queued texts, in order; the queue is empty afterwards.
std::vector<std::string> TakeJpegWarnings(TJpegErrors& errors);

// Runs f (libjpeg calls only) with the recovery point set; false when
// libjpeg raised an error (its code and text are then in `errors`). Never
// inlined, so the recovery point has a frame of its own.
template <class F>
[[gnu::noinline]] bool JpegGuarded(TJpegErrors& errors, F&& f) noexcept {
    if (setjmp(errors.jump)) return false;
    f();
    return true;
}

// Source: bytes in memory, all the data there is. When libjpeg asks for more
// (or skips past the end) the data ended early: the source warns, with
// `endText` when given, else with libjpeg's own "premature end" warning, and
// hands over an end-of-image marker, so libjpeg fills in the rest and the
// decode completes.
struct TJpegMemorySource {
    jpeg_source_mgr pub;  // first
    TJpegErrors* errors;
    const char* endText;
};

// Sets up `source` over [data, data + size) and installs it into cinfo.
void InstallJpegSource(j_decompress_ptr cinfo, TJpegMemorySource* source, TJpegErrors* errors, const char* endText);
// Points the installed source at new bytes.
void SetJpegSourceData(TJpegMemorySource* source, const std::uint8_t* data, std::size_t size);

// A progressive file stops being read after this many scans (as djpeg's
// -maxscans and TurboJPEG's scan limit do): each scan is a pass over the
// whole picture, so a small file of empty scans could take minutes.
inline constexpr int kMaxJpegScans = 1000;

// The progress monitor of a decode, which libjpeg calls between rows and,
// while a progressive file's scans are read, between rows of blocks. A stop
// request ends the decode through the error path (`cancelled` set in the
// errors); past the scan limit the rest of the data is dropped with a
// warning (kept even when the queue is full), so that libjpeg finds the end
// and finishes the picture from the scans read, as a file that ended early.
// Installing it also caps libjpeg's own memory at DecoderMemoryCap().
struct TJpegProgress {
    jpeg_progress_mgr pub;  // first
    TJpegErrors* errors;
    TJpegMemorySource* source;
    bool scanLimitReached;
};
// After jpeg_create_decompress.
void InstallJpegProgress(j_decompress_ptr cinfo, TJpegProgress* progress, TJpegErrors* errors,
                         TJpegMemorySource* source);

}  // namespace velmaro
