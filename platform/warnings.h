// The one channel for codec warnings (corrupt data that did not stop a
// decode). Codecs call EmitWarning; whoever runs the decode installs a sink
// for the current thread (the batch engine forwards to its host). With no
// sink installed, warnings are dropped: the codecs never print or log.
#pragma once

#include <functional>
#include <string>

namespace velmaro {

using WarningSink = std::function<void(const std::string&)>;

void EmitWarning(const std::string& text);

// Installs a sink for the current thread for the lifetime of the object.
class ScopedWarningSink {
public:
    explicit ScopedWarningSink(WarningSink sink);
    ~ScopedWarningSink();
    ScopedWarningSink(const ScopedWarningSink&) = delete;
    ScopedWarningSink& operator=(const ScopedWarningSink&) = delete;

private:
    WarningSink previous_;
};

}  // namespace velmaro
