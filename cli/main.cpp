// velmaro-batch: the batch engine on the command line. Files are processed
// by worker threads; names, overwrite decisions, writes and messages happen
// in list order, so the output is that of a run on one thread.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "cli/escape.h"
#include "cli/metafile_module.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/sources.h"
#include "engine/batch.h"
#include "platform/atomic_file.h"
#include "platform/cancel.h"
#include "platform/errors.h"

using namespace velmaro;
using namespace velmaro::cli;

namespace {

// The signal that asked the run to stop (0: none). The handler only stores
// it and sets the program-wide stop request, which the decoders, the
// resampler and the writers look at, so the run ends within moments and its
// temporary files are removed on the way out.
volatile std::sig_atomic_t gSignal = 0;

extern "C" void OnInterrupt(int sig) {
    gSignal = sig;
    RequestCancel();
}

constexpr const char* kProgram = "velmaro-batch";

// The host on a terminal: failures and warnings on stderr, the overwrite
// question on the terminal, a progress bar when stderr is one.
class CliHost : public BatchHost {
public:
    CliHost(const CommandLine& cl, std::size_t total, TReportFile* report = nullptr)
        : cl_(cl), total_(total), start_(std::chrono::steady_clock::now()), report_(report) {
        bar_ = cl.progress == ProgressMode::On || (cl.progress == ProgressMode::Auto && ::isatty(2));
        // Standard input that held the file list answers no questions.
        askOnTerminal_ = cl.overwrite == Overwrite::Ask && ::isatty(0) && !cl.listFromStdin;
        // With standard error sent to a file the question must still reach
        // the user who answers it: it goes to the terminal itself.
        if (askOnTerminal_ && !::isatty(2)) tty_.reset(std::fopen("/dev/tty", "w"));
    }

    JobOptions Options() override { return cl_.options; }
    // The window program's message boxes: the report of the file says the same.
    void Message(const std::string&) override {}
    bool Question(const std::string&) override { return true; }
    bool AskContinue(const std::string&) override { return true; }
    bool AskOverwrite(const std::string& path, const std::string&) override {
        if (cl_.overwrite == Overwrite::Never) return false;
        if (!askOnTerminal_) {
            if (!saidNever_) {
                Print(std::string(kProgram) +
                      (cl_.listFromStdin ? ": standard input held the file list: existing files are kept (as --overwrite never)"
                                         : ": standard input is not a terminal: existing files are kept (as --overwrite never)"));
                saidNever_ = true;
            }
            return false;
        }
        ThrowIfCancelled();  // a stop already asked for: no question
        ClearBar();
        const std::string prompt = std::string(kProgram) + ": replace '" + Escaped(path) + "'? [y/N] ";
        if (tty_) {
            std::fputs(prompt.c_str(), tty_.get());
            std::fflush(tty_.get());
        } else {
            std::cerr << prompt << std::flush;
        }
        std::string answer;
        if (!std::getline(std::cin, answer)) {
            // Ctrl-C while the question waits breaks off the read: the run
            // stops here, as at any other moment, rather than taking it for No.
            if (CancelRequested()) {
                if (tty_) {
                    std::fputs("\n", tty_.get());
                    std::fflush(tty_.get());
                } else {
                    std::cerr << '\n' << std::flush;
                }
                throw ECancelled();
            }
            return false;
        }
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    }
    void Error(const std::string& text) override { Print(std::string(kProgram) + ": " + Escaped(text)); }
    bool ContinueAfterError(const std::string&) override { return true; }  // reported with the file
    void Warning(const std::string& text) override { warnings_.push_back(text); }
    void ProcessEvents() override {}
    bool Cancelled() override { return CancelRequested(); }
    void Notice(const std::string& text) override {
        if (!cl_.quiet) Print(std::string(kProgram) + ": " + Escaped(text));
    }
    void Progress(int) override { DrawBar(false); }
    void Report(const FileReport& r) override {
        ++done_;  // every file reported counts, also one that ends the batch
        if (report_) report_->Write(r, warnings_);
        const std::string source = Escaped(r.source);
        if (!cl_.quiet)
            for (const auto& w : warnings_) Print(std::string(kProgram) + ": " + source + ": warning: " + Escaped(w));
        if (r.outcome == FileOutcome::Written && !warnings_.empty()) ++writtenWithWarnings_;
        warnings_.clear();
        if (r.outcome == FileOutcome::Failed)
            Print(std::string(kProgram) + ": " + source + ": " + Escaped(r.reason));
        else if (r.outcome == FileOutcome::Skipped && !cl_.quiet)
            Print(std::string(kProgram) + ": " + source + ": skipped: " + Escaped(r.reason));
    }
    std::size_t WrittenWithWarnings() const { return writtenWithWarnings_; }
    void Finish() {
        if (bar_) DrawBar(true);
        ClearBar();
    }

private:
    void Print(const std::string& line) {
        ClearBar();
        std::cerr << line << '\n' << std::flush;
        DrawBar(true);
    }
    void ClearBar() {
        if (barShown_) std::cerr << "\r\033[K" << std::flush;
        barShown_ = false;
    }
    void DrawBar(bool force) {
        if (!bar_ || total_ == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && barShown_ && now - lastDraw_ < std::chrono::milliseconds(100) && done_ < total_) return;
        lastDraw_ = now;
        const double secs = std::chrono::duration<double>(now - start_).count();
        const double rate = secs > 0 ? static_cast<double>(done_) / secs : 0;
        const int width = 30;
        const auto filled = static_cast<int>(done_ * width / total_);
        std::string line = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                           std::string(static_cast<std::size_t>(width - filled), '.') + "] " +
                           std::to_string(done_) + "/" + std::to_string(total_) + " files";
        char buf[64];
        std::snprintf(buf, sizeof buf, "  %.1f files/s", rate);
        line += buf;
        if (rate > 0 && done_ < total_) {
            const auto left = static_cast<long>(static_cast<double>(total_ - done_) / rate);
            std::snprintf(buf, sizeof buf, "  %ld:%02ld left", left / 60, left % 60);
            line += buf;
        }
        std::cerr << line << "\033[K" << std::flush;
        barShown_ = true;
    }

    const CommandLine& cl_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t writtenWithWarnings_ = 0;
    std::chrono::steady_clock::time_point start_, lastDraw_;
    bool bar_ = false, barShown_ = false, askOnTerminal_ = false, saidNever_ = false;
    std::vector<std::string> warnings_;
    struct CloseFile {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, CloseFile> tty_;
    TReportFile* report_;
};

}  // namespace

int main(int argc, char** argv) {
    // Every file allocates pictures of about the same sizes: keep freed
    // blocks for the next file of the same worker instead of handing them
    // back to the system and faulting fresh pages in again. Memory stays
    // bounded by the largest file a worker has held.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine cl;
    try {
        cl = ParseCommandLine(args);
    } catch (const UsageError& e) {
        std::cerr << kProgram << ": " << e.message << "\nTry '" << kProgram << " --help' for more information.\n";
        return 2;
    }
    if (cl.help) {
        std::cout << HelpText();
        return 0;
    }
    if (cl.version) {
        std::cout << kProgram << " 4.1\n";
        return 0;
    }

    PreparedRun run;
    if (const int status = PrepareSources(cl, run, std::cerr); status >= 0) {
        if (status == 2) std::cerr << "Try '" << kProgram << " --help' for more information.\n";
        return status;
    }
    cl.files = run.files;

    // Nothing can start without a writable output folder.
    std::error_code ec;
    if (!std::filesystem::is_directory(cl.outputFolder, ec)) {
        std::cerr << kProgram << ": output folder '" << Escaped(cl.outputFolder) << "': "
                  << (std::filesystem::exists(cl.outputFolder, ec) ? "not a folder" : "no such folder") << '\n';
        return 2;
    }
    if (cl.dryRun) {
        PrintDryRun(cl, run, std::cout);
        return 0;
    }
    // A real probe: a temporary file made and removed, as each output will
    // be (permission bits alone say nothing on a read-only mount, or as root).
    try {
        TAtomicFile probe(std::filesystem::path(cl.outputFolder) / ".velmaro-batch-probe");
    } catch (const Exception& e) {
        std::cerr << kProgram << ": output folder '" << Escaped(cl.outputFolder)
                  << "' is not writable: " << Escaped(e.Message()) << '\n';
        return 2;
    }
    // Opened only once the run can start, so a run that cannot start leaves
    // an earlier report as it was.
    TReportFile report;
    if (!cl.reportPath.empty()) {
        std::string why;
        if (!report.Open(cl.reportPath, why)) {
            std::cerr << kProgram << ": --report: cannot write '" << cl.reportPath << "': " << why << '\n';
            return 2;
        }
    }

    // The metafile player, and Qt with it, is loaded only when a metafile
    // is among the sources (folders are expanded into cl.files by now), in
    // this thread before the workers start.
    std::optional<MetafileModule> metafilePlayer;
    if (HasMetafile(cl.files)) metafilePlayer.emplace(argv[0], kProgram);

    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sa.sa_flags = SA_RESETHAND;  // a second interrupt ends the program at once
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    CliHost host(cl, cl.files.size(), report.IsOpen() ? &report : nullptr);
    TBatch batch(host);
    batch.SetPlan({run.subfolders, run.positions, run.all.size()});
    // Shards share the output folder: one must not sweep away the temporary
    // files another is writing.
    if (cl.shardCount > 0) batch.SetSweepTemporaryFiles(false);
    if (cl.memoryLimit > 0) batch.SetMemoryLimit(cl.memoryLimit);
    const int jobs = cl.jobs > 0 ? cl.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const BatchResult r = batch.ResizeImageParallel(cl.files, jobs);
    host.Finish();

    const bool started = r.written + r.skipped + r.failed > 0 || cl.files.empty();
    if (!cl.quiet || r.failed > 0 || r.notProcessed > 0) {
        std::cerr << kProgram << ": " << r.written << " written";
        if (host.WrittenWithWarnings() > 0) std::cerr << " (" << host.WrittenWithWarnings() << " with warnings)";
        std::cerr << ", " << r.skipped << " skipped, " << r.failed << " failed";
        if (r.notProcessed > 0) std::cerr << ", " << r.notProcessed << " not processed";
        std::cerr << '\n';
    }
    // A script reading the report must not take a short one for the whole.
    if (!report.Lost().empty())
        std::cerr << kProgram << ": --report: lines were lost: " << Escaped(report.Lost()) << '\n';
    // As a shell reports a program ended by the signal: 128 + its number.
    if (gSignal != 0) return 128 + gSignal;
    if (!started) return 2;  // the numbering start was refused
    return r.failed > 0 || r.notProcessed > 0 || run.problems || !report.Lost().empty() ? 1 : 0;
}
