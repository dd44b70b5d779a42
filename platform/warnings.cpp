/*
 * Keeps one warning sink per thread; each scope restores the sink it replaced, so nested scopes
 * must end innermost first.
 */
#include "platform/warnings.h"

namespace velmaro {

namespace {
thread_local WarningSink currentSink;
}

void EmitWarning(const std::string& text) {
    if (currentSink) currentSink(text);
}

ScopedWarningSink::ScopedWarningSink(WarningSink sink) : previous_(std::move(currentSink)) {
    currentSink = std::move(sink);
}

ScopedWarningSink::~ScopedWarningSink() { currentSink = std::move(previous_); }

}  // namespace velmaro
