// Safe replacement of an output file. The data go to a temporary file in the
// target's folder, which is renamed over the target only once it is complete
// and on disk; a failed or abandoned write leaves any earlier file intact and
// no temporary file behind.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/stream.h"

namespace velmaro {

class TAtomicFile {
public:
    // Creates the temporary file. A target that is a symbolic link is
    // replaced at the file it points to. Throws EFCreateError naming the
    // target when the folder cannot take the file.
    explicit TAtomicFile(const std::filesystem::path& target);
    ~TAtomicFile();  // removes the temporary file unless committed
    TAtomicFile(const TAtomicFile&) = delete;
    TAtomicFile& operator=(const TAtomicFile&) = delete;

    // The stream on the temporary file.
    TFileStream& Stream() { return *stream_; }
    // Path of the temporary file, for writers that open files by name. Call
    // CloseStream() first so the writer owns the file alone.
    const std::filesystem::path& TempPath() const { return temp_; }
    void CloseStream();

    // Flushes the data to disk, gives the file the target's mode (an
    // existing target keeps its mode; a new one gets 0666 less the umask)
    // and renames it over the target. Throws EWriteError on failure, after
    // removing the temporary file.
    void Commit();

    // The file that will be replaced (the target with symbolic links followed).
    const std::filesystem::path& FinalPath() const { return final_; }

private:
    std::filesystem::path final_;
    std::filesystem::path temp_;
    std::unique_ptr<TFileStream> stream_;
    bool committed_ = false;
};

// Writes a file through TAtomicFile: `write` fills the stream.
void WriteFileAtomically(const std::filesystem::path& target, const std::function<void(TStream&)>& write);

}  // namespace velmaro
