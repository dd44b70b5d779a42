// Internals shared by the batch steps.
#pragma once

#include <filesystem>
#include <string>

#include "engine/codecs.h"
#include "engine/job_options.h"
#include "platform/warnings.h"
#include "resample/filters.h"

namespace velmaro {

class TBitmap;
class TStream;

// Runs the row's loader, or throws ENotInBuild naming the extension.
void RunReader(const ReaderRow& row, const std::string& ext, const std::filesystem::path& path, TBitmap& bmp);

// Upper-cases the ASCII letters only, the same under every locale.
std::string UpperCaseExt(const std::string& ext);
// The extension of a path's name part, from its last dot ("" without one).
std::string ExtensionOf(const std::string& path);

// The size step's rule for a W x H source: the target size, or the step's
// error thrown (CheckSizeFiles records it as the file's failure).
struct TargetSize;
TargetSize CheckedTargetSize(const JobOptions& options, int W, int H, bool noReader);
// True when only shrinking is asked and the (already limited) target is the
// source's own size: the picture is then written as it is, not resampled.
bool KeepsOwnSize(const JobOptions& options, int W, int H, const TargetSize& t);

// The load, size and resample steps of a JPEG source in one go, the picture
// decoded in strips that go straight into the resampler's horizontal pass,
// so the whole source is never held. Used for the commonest case: a JPEG
// source, no logo, a size rule that resizes, the built-in JPEG loader and
// resampler. The host sees exactly what the separate steps would show (the
// same messages, warnings, failures and window-event calls in the same
// order), and the target gets the same bytes. Returns false, having done
// nothing the host can see, when the case does not apply or the header or the
// size rule fails; the file then takes the usual steps, which report it.
bool LoadAndResampleJpegStreamed(BatchHost& host, FileJob& job, const JobOptions& options, int threads,
                                 const TCodecTable& codecs);

// Turns a loaded source upright by its EXIF orientation; a failure (no
// memory) fails the file.
struct FileJob;
void TurnUprightStep(FileJob& job);

// The sink the batch installed for the current file (per thread).
extern thread_local WarningSink* tlsFileWarningSink;
void EmitWarningUpstream(const std::string& text);

}  // namespace velmaro
