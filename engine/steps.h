// Internals shared by the batch steps.
#pragma once

#include <filesystem>
#include <string>

#include "platform/warnings.h"

namespace velmaro {

class TBitmap;

// One row of a reader table: one or two upper-case extensions and the
// loader, or no loader when this build lacks the reader.
struct ReaderRow {
    const char* ext;
    const char* ext2;
    void (*load)(const std::filesystem::path& path, TBitmap& bmp);
};

const ReaderRow* FindSourceReader(const std::string& upperExt);
const ReaderRow* FindLogoReader(const std::string& upperExt);
// Runs the row's loader, or throws ENotInBuild naming the extension.
void RunReader(const ReaderRow& row, const std::string& ext, const std::filesystem::path& path, TBitmap& bmp);

std::string UpperCaseExt(const std::string& ext);
// The extension of a path's name part, from its last dot ("" without one).
std::string ExtensionOf(const std::string& path);

// The sink the batch installed for the current file (per thread).
extern thread_local WarningSink* tlsFileWarningSink;
void EmitWarningUpstream(const std::string& text);

}  // namespace velmaro
