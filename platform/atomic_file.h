// Safe replacement of an output file. The data go to a temporary file in the
// target's folder, which is renamed over the target only once it is complete
// and on disk; a failed or abandoned write leaves any earlier file intact and
// no temporary file behind. While it is written the temporary file is locked
// (flock), so a later run can tell a file being written from one left by a
// killed run (SweepTemporaryFiles).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace velmaro {

// An output folder held open for a whole run: files are made and renamed
// relative to the handle, so they land in the folder that was opened even
// if its path comes to name another one. Before each file the path is
// checked to still name the held folder.
class TOutputFolder {
public:
    // Opens the folder; throws EFCreateError naming it when it cannot be.
    explicit TOutputFolder(const std::string& path);
    // The sub-folder `name` (no '/') of a held folder, made when missing and
    // opened through the parent's handle. A symbolic link standing there is
    // followed under the protected-symlinks rule, as for an output file.
    // Throws EFCreateError naming the sub-folder when it cannot be.
    TOutputFolder(const TOutputFolder& parent, const std::string& name);
    // The same without an error: null with the system's error in `err`.
    static std::unique_ptr<TOutputFolder> TryOpen(const std::string& path, int& err);
    ~TOutputFolder();
    TOutputFolder(const TOutputFolder&) = delete;
    TOutputFolder& operator=(const TOutputFolder&) = delete;

    const std::string& Path() const { return path_; }
    int Handle() const { return fd_; }
    // Throws EFCreateError naming the folder when its path no longer names
    // the folder held (moved, removed or swapped for another).
    void CheckStillThere() const;

private:
    std::string path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The kernel's protected-symlinks rule: a symbolic link in a world-writable
// folder with the sticky bit is followed only when it belongs to the
// folder's owner or to the running user. Modes and owners as lstat gives them.
bool LinkMayBeFollowed(mode_t folderMode, uid_t folderOwner, uid_t linkOwner);

class TAtomicFile {
public:
    // Creates the temporary file. A target that is a symbolic link is
    // replaced at the file it points to, where the protected-symlinks rule
    // allows following it (EFCreateError otherwise). Throws EFCreateError
    // naming the target when the folder cannot take the file.
    explicit TAtomicFile(const std::filesystem::path& target);
    // The same for the file `name` of a held output folder (no '/' in it).
    TAtomicFile(const TOutputFolder& folder, const std::string& name);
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
    void Create(int dirFd, const std::filesystem::path& dirShown);
    void CreateBesideFinal(const std::filesystem::path& final);
    void RemoveTemp();

    std::filesystem::path final_;
    std::filesystem::path temp_;
    const TOutputFolder* folder_ = nullptr;  // set: names are relative to it
    std::string tempName_, finalName_;       // within folder_
    int lockFd_ = -1;                         // holds the lock until the end
    std::unique_ptr<TFileStream> stream_;
    bool committed_ = false;
};

// Writes a file through TAtomicFile: `write` fills the stream.
void WriteFileAtomically(const std::filesystem::path& target, const std::function<void(TStream&)>& write);
void WriteFileAtomically(const TOutputFolder& folder, const std::string& name,
                         const std::function<void(TStream&)>& write);

// True for a name this program gives its temporary files.
bool IsTemporaryFileName(const std::string& name);
// Removes from the folder the temporary files of ours that no writer holds
// and that are older than `minAgeSeconds` (left by a killed run). Returns
// how many were removed.
int SweepTemporaryFiles(const TOutputFolder& folder, long minAgeSeconds = 3600);

}  // namespace velmaro
