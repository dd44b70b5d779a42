/*
 * Turns the outcome of each source into one line of JSON and puts it in a file or on standard
 * output. ReportLine builds the text and passes paths, reasons and warnings through JsonString,
 * which keeps valid UTF-8 and escapes the rest. TReportFile::Write adds the line end and sends the
 * line to the descriptor set by Open; without a successful Open it does nothing. A failed write
 * throws nothing: its reason is kept for Lost().
 */
#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/errors.h"

namespace velmaro::cli {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
    // A lead byte of 0xC0 or 0xC1 could start only an overlong form, and one above 0xF4 a code
    // point past U+10FFFF, so neither gets a length.
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // The second byte rules out what the length test lets through: overlong forms after 0xE0 and
    // 0xF0, surrogates after 0xED, values past U+10FFFF after 0xF4.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
        return 0;
    return len;
}

const char* Status(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Written: return "written";
        case FileOutcome::Skipped: return "skipped";
        case FileOutcome::Failed: break;
    }
    return "failed";
}

}  // namespace

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    char buf[8];
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t len = Utf8Length(s, i)) {
            out.append(s, i, len);
            i += len;
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        }
    }
    return out + "\"";
}

std::string ReportLine(const FileReport& r, const std::vector<std::string>& warnings) {
    std::string list = "[";
    for (std::size_t i = 0; i < warnings.size(); ++i) list += (i ? "," : "") + JsonString(warnings[i]);
    list += "]";
    auto size = [](int w, int h) { return w > 0 && h > 0 ? "[" + std::to_string(w) + "," + std::to_string(h) + "]" : std::string("null"); };
    return "{\"index\":" + std::to_string(r.position) + ",\"source\":" + JsonString(r.source) +
           ",\"output\":" + (r.output.empty() ? std::string("null") : JsonString(r.output)) + ",\"status\":\"" +
           Status(r.outcome) + "\",\"reason\":" + JsonString(r.reason) + ",\"warnings\":" + list +
           ",\"source_size\":" + size(r.sourceWidth, r.sourceHeight) +
           ",\"target_size\":" + size(r.targetWidth, r.targetHeight) + ",\"ms\":" + std::to_string(r.milliseconds) + "}";
}

TReportFile::~TReportFile() {
    // Standard output is borrowed, so own_ stays false for it and it is left open.
    if (own_ && fd_ >= 0) ::close(fd_);
}

bool TReportFile::Open(const std::string& path, std::string& error) {
    if (path == "-") {
        fd_ = 1;
        return true;
    }
    // O_TRUNC empties an existing file right here, before any line is written.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = SystemMessage(errno);
        return false;
    }
    own_ = true;
    return true;
}

void TReportFile::Write(const FileReport& report, const std::vector<std::string>& warnings) {
    if (fd_ < 0) return;
    const std::string line = ReportLine(report, warnings) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // a full disk loses report lines, never the outputs; the run says so
            // A result of 0 also ends the loop, which could otherwise spin forever; errno has a
            // meaning only for a negative result.
            if (lost_.empty()) lost_ = n < 0 ? SystemMessage(errno) : "nothing written";
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace velmaro::cli
