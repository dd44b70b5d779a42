/*
 * Turns failed checks into the caller's own error, and fills a buffer from a stream once the
 * requested count is known to fit.
 */
#include "platform/byte_reader.h"

#include "platform/stream.h"

namespace velmaro {

void RaiseWith(Raiser raise) {
    if (raise) raise();
    throw EInvalidGraphic("Invalid or damaged picture data");
}

StreamWindow::StreamWindow(TStream& stream, std::uint64_t n, Raiser truncated) : raise_(truncated) {
    if (n > static_cast<std::uint64_t>(stream.Remaining())) RaiseWith(raise_);
    buf_.resize(static_cast<std::size_t>(n));
    std::size_t done = 0;
    // Read may return fewer bytes than asked for, so the loop continues until the buffer is full.
    while (done < buf_.size()) {
        const std::size_t got = stream.Read(buf_.data() + done, buf_.size() - done);
        if (got == 0) RaiseWith(raise_);  // the stream shrank under us
        done += got;
    }
}

StreamWindow StreamWindow::Rest(TStream& stream, Raiser truncated) {
    return StreamWindow(stream, static_cast<std::uint64_t>(stream.Remaining()), truncated);
}

}  // namespace velmaro
