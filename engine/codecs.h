// The codec table of a batch: the reader tables of sources and logos, the
// writer table and the resampler. A batch is handed its table when it is
// made and its worker threads only read it; nothing process-wide is swapped.
// Tests copy the default table and replace a loader, an encoder or the
// resampler in their copy.
//
// A table row is one format: its extensions (or output format) and its
// function, nullptr when this build lacks that reader or writer, and whether
// pending window events are handled after the row has been tested (the
// window program expects them at fixed points of the tests).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/job_options.h"
#include "resample/filters.h"

namespace velmaro {

class TBitmap;
class TStream;

using LoaderFunction = void (*)(const std::filesystem::path& path, TBitmap& bmp);
using EncoderFunction = void (*)(const TBitmap& bmp, const JobOptions& options, TStream& out);
using ResamplerFunction = void (*)(TBitmap& src, TBitmap& dst, KernelFunction kernel, float support, int threads);

// Marks the rows after whose test window events are handled.
inline constexpr bool kEventsAfter = true;

// One row of a reader table: one or two upper-case extensions and the
// loader, or no loader when this build lacks the reader.
struct ReaderRow {
    const char* ext;
    const char* ext2;
    LoaderFunction load;
    bool eventsAfter = false;

    bool Matches(const std::string& upperExt) const { return upperExt == ext || (ext2 && upperExt == ext2); }
};

// One row of the writer table.
struct WriterRow {
    OutputFormat format;
    const char* extension;
    EncoderFunction encode;  // nullptr: this build has no writer for the format
    bool eventsAfter = false;
};

struct TCodecTable {
    std::vector<ReaderRow> sources;  // in the order the extensions are tested
    std::vector<ReaderRow> logos;
    std::vector<WriterRow> writers;  // in the order the formats are tested
    ResamplerFunction resample = nullptr;

    // The program's own readers, writers and resampler.
    static const TCodecTable& Default();

    const ReaderRow* FindSource(const std::string& upperExt) const;
    const ReaderRow* FindLogo(const std::string& upperExt) const;

    // Replacing a function in this table; each returns the previous one.
    LoaderFunction SetSourceLoader(const std::string& upperExt, LoaderFunction load);
    LoaderFunction SetLogoLoader(const std::string& upperExt, LoaderFunction load);
    EncoderFunction SetEncoder(OutputFormat format, EncoderFunction encode);
    ResamplerFunction SetResampler(ResamplerFunction resample);
};

// The built-in rows (engine/load.cpp, engine/save.cpp).
std::vector<ReaderRow> BuiltInSourceReaders();
std::vector<ReaderRow> BuiltInLogoReaders();
std::vector<WriterRow> BuiltInWriters();

}  // namespace velmaro
