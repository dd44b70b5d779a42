/*
 * Turns error causes into exceptions: the Raise helpers throw a documented text, fixed or filled
 * in through Format, and do not return to their caller.
 */
#include "platform/errors.h"

#include <cstring>

namespace velmaro {

namespace {
// Replaces the n-th "%s" or "%d" of the pattern, in order, with the arguments.
std::string FormatList(const char* pattern, const std::string* args, size_t count) {
    std::string out;
    size_t next = 0;
    for (const char* p = pattern; *p; ++p) {
        // Arguments go to the output and are not scanned again, so a "%s" inside one stays as it
        // is. Once they run out, a further "%s" is copied literally.
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && next < count) {
            out += args[next++];
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}
}  // namespace

// The single string is passed as an array of one.
std::string Format(const char* pattern, const std::string& a) { return FormatList(pattern, &a, 1); }

std::string Format(const char* pattern, const std::string& a, const std::string& b) {
    const std::string args[2] = {a, b};
    return FormatList(pattern, args, 2);
}

void RaiseMalformed(const std::string& format) { throw EInvalidGraphic(Format(gesInvalidImage, format)); }

void RaiseUnsupported(const std::string& feature, const std::string& format) {
    throw EInvalidGraphic(Format(gesUnsupportedFeature, feature, format));
}

void RaiseEndedEarly() { throw EReadError(kStreamReadError); }

void RaiseOutOfResources() { throw EOutOfResources(kOutOfResources); }

std::string SystemMessage(int err) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // Copied before returning, since the text may lie in buf, which ends with this call.
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace velmaro
