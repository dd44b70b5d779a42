// The batch: for each source file, load, stamp the logo, size, resample,
// name and save, talking to the user only through the host.
//
// The steps work on one FileJob per file, never on shared state, so files
// can be processed on several threads while the effects the user sees
// (messages, questions, names, writes, progress) happen in list order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/codecs.h"
#include "engine/host.h"
#include "engine/metadata.h"
#include "platform/atomic_file.h"
#include "platform/bitmap.h"
#include "platform/errors.h"

namespace velmaro {

// A reader or writer that this build does not have: the file fails with
// this reason ("no reader for .psp in this build"), never the batch.
class ENotInBuild : public EInvalidGraphic { using EInvalidGraphic::EInvalidGraphic; };

// The messages and questions of the batch, as the user sees them.
inline constexpr const char* kLoadFailedText = "Невозможно загрузить файл ";  // + name + "!"
inline constexpr const char* kLogoFailedText = "Невозможно загрузить файл логотипа!";
inline constexpr const char* kContinueText = "Продолжить обработку других файлов?";
inline constexpr const char* kReplaceText = "Файл существует! Заменить?";

// The state of one file of the batch.
struct FileJob {
    explicit FileJob(std::string path);

    std::string Path;         // full path, as given (the bytes the system gave)
    std::string CurrentExt;   // from the last dot of the name part, dot included; "" without one
    std::string CurrentName;  // the name part: everything after the last '/'
    bool FileFailed = false;  // loading, sizing or writing this file failed
    bool LogoFailed = false;  // loading the logo failed on this file
    bool NoReader = false;    // the extension is in no row of the reader table
    std::string Reason;       // why the file failed (the error's own text)
    TBitmap SourceBitmap;
    TBitmap TargetBitmap;

    // Set by the batch from its plan (see TBatch::SetPlan).
    std::string OutputSubfolder;  // below the output folder ("" for the folder itself)
    std::int64_t Position = -1;   // place in the full list, for the numbering (-1: the counter)
    // Found on the way.
    SourceMetadata Metadata;      // EXIF orientation and the blocks the output carries
    bool KeepOwnSize = false;     // only-shrink: the picture is within the target size
    int SourceWidth = 0, SourceHeight = 0;  // the upright source picture
    int TargetWidth = 0, TargetHeight = 0;  // the written picture

    // Sets FileFailed with its reason (the first reason is kept).
    void Fail(const std::string& reason);
};

// The output folders of a run, each held open while it is the one chosen.
class OutputFolders {
public:
    // The held folder of that path, opened when it is not the one held
    // (EFCreateError naming `target`, the file to be written, when it cannot be).
    const TOutputFolder& For(const std::string& path, const std::string& target);
    // The sub-folder `sub` ("a/b") of the held folder `root`, each level made
    // when missing and opened below the one above it (the last one is held
    // until another is asked for). Throws EFCreateError with the reason.
    const TOutputFolder& Below(const TOutputFolder& root, const std::string& sub);
    // Called with each sub-folder the first time Below opens it in a run
    // (the sweep of temporary files a killed run left there); none when unset.
    std::function<void(const TOutputFolder&)> onFirstOpen;

private:
    std::unique_ptr<TOutputFolder> current_;
    std::unique_ptr<TOutputFolder> below_;
    std::string belowName_;
    std::set<std::string> opened_;  // the sub-folders handed to onFirstOpen
};

// The output file's bytes, made before the name is formed.
struct EncodedOutput {
    std::string extension;            // ".jpg" and so on
    std::vector<std::uint8_t> bytes;
};

// ---- The steps. Each reads the options from the host when it runs.

// Reads the source by the reader its extension names. On failure shows the
// load message with the bare name and sets FileFailed; an extension in no
// row leaves SourceBitmap empty and NoReader set.
void CheckAndLoadFromFile(BatchHost& host, FileJob& job, const TCodecTable& codecs = TCodecTable::Default());
// Reads the logo anew and draws it into the chosen corner of SourceBitmap.
// On failure shows the logo message and sets LogoFailed.
void OperationWishLogotip(BatchHost& host, FileJob& job, const TCodecTable& codecs = TCodecTable::Default());
// Gives TargetBitmap the target size, or sets FileFailed (also for a side of 0).
void CheckSizeFiles(BatchHost& host, FileJob& job);
// Fills TargetBitmap from SourceBitmap with the chosen filter (no item
// selected: Lanczos 3). `threads` as for ResampleBitmap. Errors end the batch.
void ResampleStep(BatchHost& host, FileJob& job, int threads = 0, const TCodecTable& codecs = TCodecTable::Default());
// The no-resize rule: TargetBitmap becomes a copy of SourceBitmap in its own
// format; an empty picture fails the file.
void CopyStep(FileJob& job);
// The writing step, done in two halves: EncodeTarget makes the output bytes
// of the chosen format (nothing when no format is chosen; a writer this
// build lacks fails the file); WriteOutput forms the name and the path, asks
// before replacing when the warning is on, and writes the file through a
// temporary file, in the folder held by `folders` (by a handle of its own
// when null). Writer errors are thrown (they end the batch).
std::optional<EncodedOutput> EncodeTarget(BatchHost& host, FileJob& job,
                                          const TCodecTable& codecs = TCodecTable::Default());
FileOutcome WriteOutput(BatchHost& host, FileJob& job, const EncodedOutput& output, std::int64_t nameCounter,
                        std::string* outputPath = nullptr, OutputFolders* folders = nullptr);
// Both halves, as one step.
FileOutcome SaveResizeFiles(BatchHost& host, FileJob& job, std::int64_t nameCounter, std::string* outputPath = nullptr,
                            const TCodecTable& codecs = TCodecTable::Default());

// ---- Pure rules, for the front ends and the tests.

struct TargetSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
// The target size of a W x H source under the size rule (no rule checked:
// 0 x 0). Throws EConvertError for a field that holds no integer and
// EInvalidGraphic when the rule cannot scale this source (an empty one).
TargetSize ComputeTargetSize(const JobOptions& options, int width, int height);
// Integer value of a text: decimal, an optional sign; EConvertError
// "'TEXT' is not a valid integer value" otherwise or beyond 32 bits.
std::int32_t StrToInt(const std::string& text);
// The full path an output of `job` named by the naming rule takes: the
// output folder, the job's sub-folder and the name.
std::string OutputPathFor(const JobOptions& options, const FileJob& job, std::int64_t nameCounter,
                          const std::string& extension);
// The output extension of a format (".jpg"), "" for none.
std::string OutputExtension(OutputFormat format);
// The output name of a source named `currentName` under the naming rule.
std::string OutputName(const JobOptions& options, const std::string& currentName, std::int64_t nameCounter,
                       const std::string& extension);
// The top-left corner of a logo of logoW x logoH on a W x H picture; false
// when no corner is chosen.
bool LogoPosition(LogoCorner corner, int width, int height, int logoW, int logoH, int& x, int& y);
// True when the numbering rules advance the counter after a file.
inline bool NamingAdvancesCounter(NamingRule rule) {
    return rule == NamingRule::NumAuto || rule == NamingRule::NumFrom || rule == NamingRule::Prefix;
}

struct BatchResult {
    int written = 0;
    int skipped = 0;
    int failed = 0;
    int notProcessed = 0;      // files never started because the batch ended
    bool endedEarly = false;   // ended by an error, a No answer or a logo failure
};

class TBatch {
public:
    // The batch reads and writes through `codecs` (the program's own by
    // default); its worker threads only read the table.
    explicit TBatch(BatchHost& host, TCodecTable codecs = TCodecTable::Default());
    // Runs the batch over the files (full paths, in order) on this thread,
    // reading the options at every point of use.
    BatchResult ResizeImage(const std::vector<std::string>& files);
    // The same batch with up to `jobs` files decoded, resampled and encoded
    // at once on worker threads (each with a one-thread resampler; a single
    // file gets every core). The options are read once, at the start, and
    // hold for the whole batch. Names,
    // questions, writes, messages and progress happen on this thread in
    // list order, so the files written are those of ResizeImage. A file
    // whose source or logo an earlier file's output replaces waits for that
    // write. After a logo failure no new file starts; running ones finish.
    BatchResult ResizeImageParallel(const std::vector<std::string>& files, int jobs);
    // Where each file of the next batch stands: its output sub-folder and its
    // position in a full list of `fullCount` files of which the batch runs a
    // part (numbers follow that position). Empty vectors: every file in the
    // output folder itself, numbered by its place in the batch.
    struct SourcePlan {
        std::vector<std::string> subfolders;
        std::vector<std::int64_t> positions;
        std::size_t fullCount = 0;
    };
    void SetPlan(SourcePlan plan) { plan_ = std::move(plan); }
    // The numbering counter; keeps its last value between batches.
    int NameCounter() const { return static_cast<int>(nameCounter_); }
    // Threads of the resampler in ResizeImage (0: every core).
    void SetResampleThreads(int threads) { resampleThreads_ = threads; }
    // At the start of a batch, remove from the output folder the temporary
    // files of ours that no writer holds and that are over an hour old (on by
    // default; off where other machines may be writing into the folder).
    void SetSweepTemporaryFiles(bool sweep) { sweep_ = sweep; }
    // The memory limit of a batch in bytes (0: none; by default half of the
    // physical memory or of the control group's limit). Each file's peak is
    // estimated from its header; a file whose estimate exceeds the limit
    // fails before anything is allocated ("needs about N MB, more than the
    // memory limit of M MB"), and a parallel batch starts a file only while
    // the estimates of the files in flight and its own fit.
    void SetMemoryLimit(std::uint64_t bytes) { memoryLimit_ = bytes; }
    std::uint64_t MemoryLimit() const { return memoryLimit_; }

private:
    bool StartCounter(std::size_t fileCount);
    void PlanJob(FileJob& job, std::size_t index) const;
    // Sweeps the output folder now, and has `folders` sweep each sub-folder
    // when the run first writes into it.
    void SweepOutputFolder(const JobOptions& options, OutputFolders& folders);
    void SweepFolder(const TOutputFolder& folder);
    BatchHost& host_;
    SourcePlan plan_;
    const TCodecTable codecs_;
    bool sweep_ = true;
    std::uint64_t memoryLimit_ = 0;
    std::int64_t nameCounter_ = 1;
    int resampleThreads_ = 0;
};

}  // namespace velmaro
