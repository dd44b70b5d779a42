// The report of a run: one JSON object a line per source, written as each
// file ends, so a script or a later run can read it.
#pragma once

#include <string>
#include <vector>

#include "engine/host.h"

namespace velmaro::cli {

class TReportFile {
public:
    TReportFile() = default;
    ~TReportFile();
    TReportFile(const TReportFile&) = delete;
    TReportFile& operator=(const TReportFile&) = delete;

    // "-" is standard output. Returns false with the reason in `error`.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return fd_ >= 0; }
    // One complete line in one write, so a run cut short leaves whole lines.
    void Write(const FileReport& report, const std::vector<std::string>& warnings = {});
    // The reason the first line could not be written ("" while none was lost).
    const std::string& Lost() const { return lost_; }

private:
    int fd_ = -1;
    std::string lost_;
    bool own_ = false;
};

// The line of one file (without its line end): index, source, output,
// status, reason, warnings, source and target sizes, milliseconds.
std::string ReportLine(const FileReport& report, const std::vector<std::string>& warnings = {});
// A JSON string of arbitrary bytes: UTF-8 kept, control characters escaped,
// each byte that is no part of valid UTF-8 written as \u00XX.
std::string JsonString(const std::string& bytes);

}  // namespace velmaro::cli
