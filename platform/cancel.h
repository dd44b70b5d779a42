// The program-wide request to stop: set by a signal handler (one lock-free
// atomic store), looked at by every loop that can run long (decoders between
// rows or records, the resampler between row blocks, the writers), which then
// throw ECancelled. The batch ends, its temporary files are removed.
#pragma once

#include "platform/errors.h"

namespace velmaro {

// The work was stopped on request; not a fault of the file.
class ECancelled : public Exception {
public:
    ECancelled() : Exception("cancelled") {}
};

// Safe to call from a signal handler.
void RequestCancel() noexcept;
bool CancelRequested() noexcept;
// Clears the request (for a new run in the same process, and the tests).
void ResetCancel() noexcept;
// Throws ECancelled when a stop was requested.
inline void ThrowIfCancelled() {
    if (CancelRequested()) throw ECancelled();
}

}  // namespace velmaro
