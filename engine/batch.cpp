// The batch loop over the per-file steps, on one thread or with workers.
#include "engine/batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/orient.h"
#include "engine/budget.h"
#include "engine/steps.h"
#include "platform/cancel.h"
#include "platform/limits.h"
#include "platform/stream.h"
#include "platform/warnings.h"
#include "resample/resample.h"

namespace velmaro {

FileJob::FileJob(std::string path) : Path(std::move(path)) {
    CurrentName = BareName(Path);
    const auto dot = CurrentName.rfind('.');
    if (dot != std::string::npos) CurrentExt = CurrentName.substr(dot);
}

void FileJob::Fail(const std::string& reason) {
    FileFailed = true;
    if (Reason.empty()) Reason = reason;
}

void ResampleStep(BatchHost& host, FileJob& job, int threads, const TCodecTable& codecs) {
    // No filter selected (a damaged settings file): Lanczos 3.
    const FilterEntry& filter = FilterForIndex(host.Options().filterIndex);
    codecs.resample(job.SourceBitmap, job.TargetBitmap, filter.Kernel, filter.Support, threads);
}

void TurnUprightStep(FileJob& job) {
    try {
        TurnUpright(job.SourceBitmap, job.Metadata.orientation);
    } catch (const ECancelled&) {
        throw;
    } catch (const std::exception& e) {
        job.SourceBitmap = TBitmap();
        job.Fail(e.what());
    }
}

void CopyStep(FileJob& job) {
    // An empty picture is never written as a file.
    if (job.SourceBitmap.Empty()) {
        job.Fail(job.NoReader ? "no reader for this file type" : "the picture is empty");
        return;
    }
    job.TargetBitmap = TBitmap();
    job.TargetBitmap.Assign(job.SourceBitmap);
}

namespace {

// Forwards the codec warnings of one file to a sink for as long as it lives.
class FileWarnings {
public:
    explicit FileWarnings(WarningSink sink) : sink_(std::move(sink)), scoped_(sink_), previous_(tlsFileWarningSink) {
        tlsFileWarningSink = &sink_;
    }
    ~FileWarnings() { tlsFileWarningSink = previous_; }
    FileWarnings(const FileWarnings&) = delete;
    FileWarnings& operator=(const FileWarnings&) = delete;

private:
    WarningSink sink_;
    ScopedWarningSink scoped_;
    WarningSink* previous_;
};

// One file between its steps and its commit.
struct Slot {
    explicit Slot(const std::string& path) : job(path) {}
    FileJob job;
    std::optional<EncodedOutput> output;
    bool fatal = false;            // an error that ends the batch
    std::string fatalText;
    bool cancelled = false;        // stopped on request: neither written nor failed
    // Messages and warnings a worker recorded, replayed in list order.
    std::vector<std::pair<bool, std::string>> events;  // (is warning, text)
    bool done = false;
    std::int64_t produceMs = 0;    // time the steps before the write took
    std::uint64_t heldBytes = 0;   // of the memory budget: the output held until its commit
};

// Steps 2 to 6 and the encoding half of the writing step. `optionsFixed`:
// the host's options cannot change while the file is produced (a parallel
// batch, whose workers see the options of its start); only then may the
// load, size and resample steps be done as one.
// True when the file will go the streamed JPEG way of Produce.
bool WillStream(const JobOptions& options, const std::string& path, bool optionsFixed, const TCodecTable& codecs) {
    const std::string ext = UpperCaseExt(ExtensionOf(path));
    return optionsFixed && codecs.resample == ResampleBitmap && !options.logo && options.size != SizeRule::NoSize &&
           (ext == ".JPG" || ext == ".JPEG");
}

// `estimate` is the file's estimated peak, `limit` the memory limit (0: none).
void Produce(BatchHost& host, Slot& slot, int threads, bool optionsFixed, const TCodecTable& codecs,
             std::uint64_t estimate, std::uint64_t limit) {
    FileJob& job = slot.job;
    const auto started = std::chrono::steady_clock::now();
    FileWarnings warnings([&host](const std::string& text) { host.Warning(text); });
    if (limit > 0 && estimate > limit) {
        // Refused before anything is allocated, as a file that cannot be loaded.
        job.Fail(OverBudgetText(estimate, limit));
        host.Message(kLoadFailedText + job.CurrentName + "!");
        host.ProcessEvents();
        return;
    }
    // A header the estimate misread still cannot make libjpeg take more.
    const ScopedDecoderMemoryCap cap(limit);
    try {
        ThrowIfCancelled();
        auto ok = [&] { return !job.FileFailed && !job.LogoFailed; };
        ReadSourceMetadata(job, host.Options(), codecs);
        // A JPEG that is only resized goes through the resampler in strips
        // as it decodes (steps 2, 4 and 5 in one, with the same effects);
        // everything else, and the tests' own resamplers, the usual way. A
        // batch whose options may change between the steps (a dialog opened
        // at a window-event point applies to the next step) takes the usual
        // way too: the steps as one read the options once.
        // A picture to be turned upright is decoded whole; when it is only
        // resized, its upright rows go to the resampler a strip at a time.
        const bool streamed = optionsFixed && !job.Metadata.turned &&
                              LoadAndResampleJpegStreamed(host, job, host.Options(), threads, codecs);
        if (!streamed) {
            CheckAndLoadFromFile(host, job, codecs);
            bool resampled = false;
            if (!job.FileFailed && job.Metadata.turned) {
                resampled = optionsFixed && codecs.resample == ResampleBitmap &&
                            ResampleTurnedInStrips(job, host.Options(), threads);
                if (!resampled) TurnUprightStep(job);
            }
            if (!resampled) {
                job.SourceWidth = job.SourceBitmap.Width();
                job.SourceHeight = job.SourceBitmap.Height();
            }
            if (!job.FileFailed && host.Options().logo) OperationWishLogotip(host, job, codecs);
            if (ok() && host.Options().size != SizeRule::NoSize && !resampled) CheckSizeFiles(host, job);
            host.ProcessEvents();
            if (ok() && host.Options().size != SizeRule::NoSize && !job.KeepOwnSize && !resampled) {
                ResampleStep(host, job, threads, codecs);
                host.ProcessEvents();
            }
        }
        if (ok() && (host.Options().size == SizeRule::NoSize || job.KeepOwnSize)) CopyStep(job);
        job.SourceBitmap = TBitmap();
        job.TargetWidth = job.TargetBitmap.Width();
        job.TargetHeight = job.TargetBitmap.Height();
        if (ok()) {
            ScopedOutputMetadata metadata(&job.Metadata);
            slot.output = EncodeTarget(host, job, codecs);
        }
    } catch (const ECancelled&) {
        slot.cancelled = true;
    } catch (const std::bad_alloc&) {
        // Memory ran out anyway: this file fails, the batch goes on.
        job.Fail("Out of system resources");
    } catch (const EOutOfResources& e) {
        job.Fail(e.what());
    } catch (const std::exception& e) {
        slot.fatal = true;
        slot.fatalText = e.what();
    }
    job.SourceBitmap = TBitmap();
    job.TargetBitmap = TBitmap();
    slot.produceMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// The host a worker talks to: the options of the start, and a record of
// what it would have shown.
class RecordingHost : public BatchHost {
public:
    RecordingHost(const JobOptions& options, Slot& slot) : options_(options), slot_(slot) {}
    JobOptions Options() override { return options_; }
    void Message(const std::string& text) override { slot_.events.emplace_back(false, text); }
    bool Question(const std::string&) override { return false; }
    void Error(const std::string& text) override { slot_.events.emplace_back(false, text); }
    void Warning(const std::string& text) override { slot_.events.emplace_back(true, text); }
    void ProcessEvents() override {}
    void Progress(int) override {}

private:
    const JobOptions& options_;
    Slot& slot_;
};

// The front end's host with the options fixed at the start of a parallel
// batch, so the names formed on the commit side match what the workers did.
class SnapshotHost : public BatchHost {
public:
    SnapshotHost(BatchHost& inner, JobOptions options) : inner_(inner), options_(std::move(options)) {}
    JobOptions Options() override { return options_; }
    void Message(const std::string& t) override { inner_.Message(t); }
    bool Question(const std::string& t) override { return inner_.Question(t); }
    void Error(const std::string& t) override { inner_.Error(t); }
    void Warning(const std::string& t) override { inner_.Warning(t); }
    void ProcessEvents() override { inner_.ProcessEvents(); }
    void Progress(int p) override { inner_.Progress(p); }
    void Report(const FileReport& r) override { inner_.Report(r); }
    void Notice(const std::string& t) override { inner_.Notice(t); }
    bool AskOverwrite(const std::string& path, const std::string& t) override { return inner_.AskOverwrite(path, t); }
    bool AskContinue(const std::string& t) override { return inner_.AskContinue(t); }
    bool ContinueAfterError(const std::string& t) override { return inner_.ContinueAfterError(t); }
    bool Cancelled() override { return inner_.Cancelled(); }

private:
    BatchHost& inner_;
    JobOptions options_;
};

// Next: go on; End: the batch ends after this file; Cancelled: the batch
// ends and this file counts as not processed.
enum class After { Next, End, Cancelled };

}  // namespace

namespace {
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

void TBatch::PlanJob(FileJob& job, std::size_t index) const {
    if (index < plan_.subfolders.size()) job.OutputSubfolder = plan_.subfolders[index];
    if (index < plan_.positions.size()) job.Position = plan_.positions[index];
}

TBatch::TBatch(BatchHost& host, TCodecTable codecs)
    : host_(host), codecs_(std::move(codecs)), memoryLimit_(DefaultMemoryLimit()) {}

void TBatch::SweepFolder(const TOutputFolder& folder) {
    try {
        const int removed = SweepTemporaryFiles(folder);
        if (removed > 0)
            host_.Notice("removed " + std::to_string(removed) +
                         (removed == 1 ? " temporary file" : " temporary files") + " left by an interrupted run in '" +
                         folder.Path() + "'");
    } catch (const Exception&) {
        // A folder that cannot be read is no reason to stop the run.
    }
}

void TBatch::SweepOutputFolder(const JobOptions& options, OutputFolders& folders) {
    if (!sweep_) return;
    // The sub-folders of a recursive run are swept as they are first
    // written into: a killed run may have left files there as well.
    folders.onFirstOpen = [this](const TOutputFolder& sub) { SweepFolder(sub); };
    if (options.outputFolder.empty()) return;
    try {
        const TOutputFolder folder(options.outputFolder);
        SweepFolder(folder);
    } catch (const Exception&) {
        // A folder that cannot be opened fails each file when it is written.
    }
}

bool TBatch::StartCounter(std::size_t fileCount) {
    fileCount = std::max(fileCount, plan_.fullCount);
    nameCounter_ = 1;
    const JobOptions options = host_.Options();
    if (options.naming != NamingRule::NumFrom) return true;
    try {
        const std::int32_t start = StrToInt(options.newCifr);
        // The last file's number must still be a 32-bit number.
        const std::int64_t last = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(fileCount) - 1;
        if (fileCount > 0 && last > std::numeric_limits<std::int32_t>::max())
            throw EConvertError("'" + options.newCifr + "' is not a valid integer value");
        nameCounter_ = start;
        return true;
    } catch (const std::exception& e) {
        host_.Error(e.what());
        return false;
    }
}

namespace {

// The commit half of one file: replayed messages, the write, the flags, the
// continue question, progress and numbering. Returns End when the batch ends.
struct Committer {
    Committer(BatchHost& h, std::int64_t& c, std::size_t n) : host(h), counter(c), start(c), total(n) {}
    BatchHost& host;
    std::int64_t& counter;
    const std::int64_t start;  // the first number, for files that carry their position
    std::size_t total;
    std::size_t processed = 0;
    BatchResult result;
    bool draining = false;  // the batch has ended; running files finish quietly
    OutputFolders folders;  // the output folder, held open for the run

    After Commit(Slot& slot) {
        if (slot.cancelled) return After::Cancelled;
        for (const auto& [warning, text] : slot.events) {
            if (warning)
                host.Warning(text);
            else
                host.Message(text);
        }
        FileJob& job = slot.job;
        const auto started = std::chrono::steady_clock::now();
        FileReport report{job.Path, "", FileOutcome::Failed, ""};
        report.position = job.Position;
        report.sourceWidth = job.SourceWidth;
        report.sourceHeight = job.SourceHeight;
        auto finish = [&] {
            const auto spent = std::chrono::steady_clock::now() - started;
            report.milliseconds = slot.produceMs + std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
            if (report.outcome == FileOutcome::Written) {
                report.targetWidth = job.TargetWidth;
                report.targetHeight = job.TargetHeight;
            }
        };
        const std::int64_t number = job.Position >= 0 ? start + job.Position : counter;
        bool fatal = slot.fatal;
        std::string fatalText = slot.fatalText;
        if (!fatal && !job.FileFailed && !job.LogoFailed) {
            if (!slot.output) {
                report.outcome = FileOutcome::Skipped;
                report.reason = "no output format is chosen";
            } else {
                try {
                    report.outcome = WriteOutput(host, job, *slot.output, number, &report.output, &folders);
                    report.reason = job.Reason;
                } catch (const ECancelled&) {
                    return After::Cancelled;
                } catch (const std::exception& e) {
                    fatal = true;
                    fatalText = e.what();
                }
            }
            slot.output.reset();
        }
        if (fatal) {
            report.outcome = FileOutcome::Failed;
            report.reason = fatalText;
            ++result.failed;
            finish();
            host.Report(report);
            if (draining || !host.ContinueAfterError(fatalText)) {
                result.endedEarly = true;
                return After::End;
            }
        } else if (job.FileFailed || job.LogoFailed) {
            report.outcome = FileOutcome::Failed;
            report.reason = job.Reason;
            ++result.failed;
            finish();
            host.Report(report);
            if (job.LogoFailed || total < 2 || draining || !host.AskContinue(kContinueText)) {
                result.endedEarly = true;
                return After::End;
            }
        } else {
            if (report.outcome == FileOutcome::Written) ++result.written;
            else ++result.skipped;
            finish();
            host.Report(report);
        }
        ++processed;
        host.Progress(static_cast<int>(static_cast<std::uint64_t>(processed) * 100 / total));
        if (NamingAdvancesCounter(host.Options().naming)) ++counter;
        return After::Next;
    }
};

}  // namespace

BatchResult TBatch::ResizeImage(const std::vector<std::string>& files) {
    BatchResult none;
    if (!StartCounter(files.size())) {
        none.endedEarly = true;
        none.notProcessed = static_cast<int>(files.size());
        return none;
    }
    Committer committer{host_, nameCounter_, files.size()};
    SweepOutputFolder(host_.Options(), committer.folders);
    std::size_t i = 0;
    for (; i < files.size(); ++i) {
        if (host_.Cancelled()) {
            committer.result.endedEarly = true;
            break;
        }
        Slot slot(files[i]);
        PlanJob(slot.job, i);
        host_.ProcessEvents();
        std::uint64_t estimate = 0;
        if (memoryLimit_ > 0) {
            bool turned = false;
            const std::uint64_t turnedCopy = TurnedCopyBytes(files[i], host_.Options(), codecs_, turned);
            estimate = SaturatingAdd(EstimateFilePeak(files[i], host_.Options(), false), turnedCopy);
        }
        Produce(host_, slot, resampleThreads_, false, codecs_, estimate, memoryLimit_);
        const After after = host_.Cancelled() ? After::Cancelled : committer.Commit(slot);
        if (after == After::Cancelled) {
            committer.result.endedEarly = true;
            break;
        }
        if (after == After::End) {
            ++i;
            break;
        }
    }
    committer.result.notProcessed = static_cast<int>(files.size() - i);
    return committer.result;
}

BatchResult TBatch::ResizeImageParallel(const std::vector<std::string>& files, int jobs) {
    BatchResult none;
    const std::size_t n = files.size();
    if (!StartCounter(n)) {
        none.endedEarly = true;
        none.notProcessed = static_cast<int>(n);
        return none;
    }
    if (n == 0) return none;
    if (jobs <= 0) jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(jobs), n);
    const int resampleThreads = n == 1 ? 0 : 1;
    const JobOptions snapshot = host_.Options();

    // A file whose source (or the logo) is the output of an earlier file
    // must not be read before that output is written, as in a run on one
    // thread. deps[i] is the last earlier file it waits for (-1: none).
    std::vector<std::int64_t> deps(n, -1);
    {
        auto canon = [](const std::string& p) {
            std::error_code ec;
            const auto c = std::filesystem::weakly_canonical(p, ec);
            return ec ? p : c.string();
        };
        const std::string ext = OutputExtension(snapshot.format);
        const std::string logo = snapshot.logo && !snapshot.logoFile.empty() ? canon(snapshot.logoFile) : "";
        std::unordered_map<std::string, std::int64_t> lastWriter;
        for (std::size_t i = 0; i < n; ++i) {
            auto dep = [&](const std::string& key) {
                const auto it = lastWriter.find(key);
                if (it != lastWriter.end()) deps[i] = std::max(deps[i], it->second);
            };
            dep(canon(files[i]));
            if (!logo.empty()) dep(logo);
            if (ext.empty() || snapshot.outputFolder.empty()) continue;
            FileJob job(files[i]);
            PlanJob(job, i);
            const std::int64_t place = job.Position >= 0 ? job.Position : static_cast<std::int64_t>(i);
            const std::int64_t number = nameCounter_ + (NamingAdvancesCounter(snapshot.naming) ? place : 0);
            lastWriter[canon(OutputPathFor(snapshot, job, number, ext))] = static_cast<std::int64_t>(i);
        }
    }

    std::mutex m;
    std::condition_variable cvWork, cvDone, cvMemory;
    std::vector<std::unique_ptr<Slot>> slots(n);
    std::size_t next = 0, committed = 0;
    bool stop = false;
    // The estimated peaks of the files being produced and the outputs
    // waiting for their commit: a file starts only while they and its own
    // fit the limit, or when nothing else is held. Files are admitted in
    // list order, so a file admitted ahead of an earlier one can never hold
    // the memory the earlier one, which must commit first, waits for.
    std::uint64_t inFlight = 0;
    std::size_t nextAdmitted = 0;
    const std::uint64_t limit = memoryLimit_;
    // At most this many files are held between their start and their commit.
    const std::size_t window = 2 * workers;

    auto work = [&] {
        for (;;) {
            Slot* slot = nullptr;
            std::size_t index = 0;
            {
                std::unique_lock lock(m);
                cvWork.wait(lock, [&] {
                    return stop || next >= n ||
                           (next < committed + window && deps[next] < static_cast<std::int64_t>(committed));
                });
                if (stop || next >= n) return;
                // A stop request: no new file starts, and the commit side,
                // which may be waiting for this one, learns that none will.
                if (CancelRequested()) {
                    stop = true;
                    cvDone.notify_all();
                    cvWork.notify_all();
                    return;
                }
                slots[next] = std::make_unique<Slot>(files[next]);
                slot = slots[next].get();
                PlanJob(slot->job, next);
                index = next;
                ++next;
            }
            std::uint64_t estimate = 0, held = 0;
            if (limit > 0) {
                bool turned = false;
                const std::uint64_t turnedCopy = TurnedCopyBytes(slot->job.Path, snapshot, codecs_, turned);
                const bool streamed = !turned && WillStream(snapshot, slot->job.Path, true, codecs_);
                estimate = SaturatingAdd(EstimateFilePeak(slot->job.Path, snapshot, streamed), turnedCopy);
                {
                    // A file over the limit alone is refused at once, but in its turn.
                    std::unique_lock lock(m);
                    cvMemory.wait(lock, [&] {
                        return stop || (index == nextAdmitted &&
                                        (estimate > limit || inFlight == 0 || inFlight + estimate <= limit));
                    });
                    if (index == nextAdmitted) ++nextAdmitted;
                    if (estimate <= limit) {
                        held = estimate;
                        inFlight += held;
                    }
                }
                cvMemory.notify_all();
            }
            RecordingHost recorder(snapshot, *slot);
            Produce(recorder, *slot, resampleThreads, true, codecs_, estimate, limit);
            {
                std::lock_guard lock(m);
                slot->done = true;
                inFlight -= held;
                if (limit > 0 && slot->output) {
                    slot->heldBytes = slot->output->bytes.size();
                    inFlight += slot->heldBytes;
                }
            }
            cvDone.notify_all();
            cvMemory.notify_all();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(work);

    SnapshotHost fixedHost(host_, snapshot);
    Committer committer{fixedHost, nameCounter_, n};
    SweepOutputFolder(snapshot, committer.folders);
    bool logoEnded = false;
    std::size_t i = 0;
    for (; i < n; ++i) {
        Slot* slot = nullptr;
        {
            std::unique_lock lock(m);
            cvDone.wait(lock, [&] { return (slots[i] && slots[i]->done) || (stop && i >= next); });
            if (!slots[i]) {  // never started: the batch has ended
                committer.result.endedEarly = true;
                break;
            }
            slot = slots[i].get();
        }
        host_.ProcessEvents();
        if (!committer.draining && host_.Cancelled()) {
            committer.result.endedEarly = true;
            break;
        }
        const bool wasDraining = committer.draining;
        const After after = committer.Commit(*slot);
        if (after == After::Cancelled) {
            committer.result.endedEarly = true;
            break;
        }
        const bool logoFailed = slot->job.LogoFailed;
        {
            std::lock_guard lock(m);
            inFlight -= slots[i]->heldBytes;
            slots[i].reset();
            committed = i + 1;
            if (after == After::End && !wasDraining) {
                stop = true;
                // After a logo failure the files already running finish and
                // are written; after any other end they are dropped.
                logoEnded = logoFailed;
            }
        }
        cvWork.notify_all();
        cvMemory.notify_all();
        if (after == After::End && !wasDraining) {
            if (!logoEnded) {
                ++i;
                break;
            }
            committer.draining = true;
        }
    }
    {
        std::lock_guard lock(m);
        stop = true;
    }
    cvWork.notify_all();
    cvMemory.notify_all();
    for (auto& t : pool) t.join();
    committer.result.notProcessed = static_cast<int>(n - std::min(n, i));
    if (logoEnded) committer.result.endedEarly = true;
    return committer.result;
}

}  // namespace velmaro
