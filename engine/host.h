// The interface through which a front end hosts a batch: it hands the engine
// the current options, shows its messages and questions, and lets pending
// events be handled. The window program, the command line and the tests each
// implement it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/job_options.h"

namespace velmaro {

// What happened to one file, for front ends that report per file.
enum class FileOutcome { Written, Skipped, Failed };

struct FileReport {
    std::string source;      // full path of the source
    std::string output;      // full path of the output (empty when none)
    FileOutcome outcome = FileOutcome::Failed;
    std::string reason;      // why it failed or was skipped (the error's own text)
    std::int64_t position = -1;                 // place in the full list (see TBatch::SetPlan)
    int sourceWidth = 0, sourceHeight = 0;      // 0 when not known
    int targetWidth = 0, targetHeight = 0;      // 0 when nothing was made
    std::int64_t milliseconds = 0;              // time spent on the file
};

class BatchHost {
public:
    virtual ~BatchHost() = default;

    // The options as they stand now; asked at every point of use.
    virtual JobOptions Options() = 0;
    // A plain message with an OK button (caption "Velmaro v4.1").
    virtual void Message(const std::string& text) = 0;
    // A Yes/No question with the question icon; true for Yes.
    virtual bool Question(const std::string& text) = 0;
    // An error that ends the batch, shown in the standard error box.
    virtual void Error(const std::string& text) = 0;
    // A codec warning for the current file (a corrupt-data warning, say).
    virtual void Warning(const std::string& text) = 0;
    // Lets pending window events be handled.
    virtual void ProcessEvents() = 0;
    // Progress of the batch, 0 to 100.
    virtual void Progress(int percent) = 0;
    // Called once per file when its fate is known. Optional.
    virtual void Report(const FileReport&) {}
    // A note about the run itself (not about a file), such as left-over
    // temporary files removed. Optional.
    virtual void Notice(const std::string&) {}

    // The question before replacing the existing file `path` (the text is
    // "Файл существует! Заменить?"); true replaces it. By default the plain
    // Yes/No question.
    virtual bool AskOverwrite(const std::string& path, const std::string& text) {
        (void)path;
        return Question(text);
    }
    // The question after a failed file of a batch of two or more ("Продолжить
    // обработку других файлов?"); true goes on. By default the plain question.
    virtual bool AskContinue(const std::string& text) { return Question(text); }
    // An error that ends the batch while a file is processed (a writer or the
    // resampler failed). By default shown with Error() and the
    // batch ends; a front end that returns true instead has the failing file
    // counted as failed and the batch goes on (the command line does this).
    virtual bool ContinueAfterError(const std::string& text) {
        Error(text);
        return false;
    }
    // True when the user asked to stop (an interrupt in the command line);
    // asked before each file is started and committed. No new file starts,
    // and the batch ends as after a No. The work under way is stopped
    // through the program-wide request (platform/cancel.h), which the front
    // end sets too.
    virtual bool Cancelled() { return false; }
};

}  // namespace velmaro
