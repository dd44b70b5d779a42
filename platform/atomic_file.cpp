/*
 * Writes output through a randomly named file that takes the target's name by a rename at the end.
 * TAtomicFile first settles where the target really is: a path has its symbolic links resolved,
 * while a name in a TOutputFolder stays relative to that folder's handle unless a link stands
 * there. Create then opens and locks the temporary file, the caller fills the stream, and Commit
 * syncs, copies the mode, closes and renames, in that order. Leaving without Commit ends in
 * RemoveTemp. SweepTemporaryFiles relies on the same name pattern and lock to find leftovers.
 */
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>

#include "platform/cancel.h"
#include "platform/errors.h"

namespace velmaro {

namespace {

constexpr const char kTempPrefix[] = ".vt";
// IsTemporaryFileName tests for exactly this length, so changing it makes the sweep pass over
// files left under the old pattern.
constexpr std::size_t kTempRandomChars = 6;
// The 36 characters here must agree with the modulus in TempName and with the ranges accepted by
// IsTemporaryFileName.
constexpr const char kTempChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string RefusedLinkText(const std::filesystem::path& target) {
    return Format("Cannot create file \"%s\". %s", target.string(),
                  "It is a symbolic link in a folder that everyone may write to, and it belongs to neither the "
                  "folder's owner nor this user");
}

// Follows a chain of symbolic links to the file they finally name (which may
// not exist yet), each link only where the protected-symlinks rule allows.
// Gives up after 40 links, as the system does.
std::filesystem::path ResolveLinks(const std::filesystem::path& target) {
    std::filesystem::path p = target;
    for (int i = 0; i < 40; ++i) {
        struct stat link {};
        // A path that does not exist ends the chain just as an ordinary file does, so a new target
        // comes back unchanged.
        if (::lstat(p.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return p;
        const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
        struct stat folder {};
        if (::stat(dir.c_str(), &folder) == 0 && !LinkMayBeFollowed(folder.st_mode, folder.st_uid, link.st_uid))
            throw EFCreateError(RefusedLinkText(target));
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(p, ec);
        if (ec) return p;
        // A relative link counts from the folder holding the link, not from the working directory:
        // out/a.bmp pointing to ../b.bmp becomes out/../b.bmp.
        p = next.is_absolute() ? next : dir / next;
    }
    return p;
}

// A short random name, so the temporary file fits wherever the target does.
std::string TempName() {
    static std::atomic<unsigned> counter{0};
    // Each thread has its own engine, so no lock is needed. The counter changes the seed for
    // threads that start on the same clock tick. A clash is still possible, and Create handles it
    // by trying another name.
    thread_local std::mt19937 rng(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() << 16) ^ counter.fetch_add(1)));
    std::string name = kTempPrefix;
    for (std::size_t i = 0; i < kTempRandomChars; ++i) name += kTempChars[rng() % 36];
    return name;
}

std::string CreateErrorText(const std::filesystem::path& target, int err) {
    return Format("Cannot create file \"%s\". %s", target.string(), SystemMessage(err));
}

}  // namespace

bool LinkMayBeFollowed(mode_t folderMode, uid_t folderOwner, uid_t linkOwner) {
    // Both bits are needed for the rule to apply. In a folder of mode 1777 owned by user 0, a link
    // of user 1000 is refused to user 1001 but followed for user 1000; in a folder of mode 0777 it
    // is followed for both.
    const bool shared = (folderMode & S_ISVTX) != 0 && (folderMode & S_IWOTH) != 0;
    return !shared || linkOwner == folderOwner || linkOwner == ::geteuid();
}

bool IsTemporaryFileName(const std::string& name) {
    // sizeof counts the closing zero, so the prefix length is 4 - 1 = 3 and a matching name has 9
    // characters.
    const std::size_t prefix = sizeof kTempPrefix - 1;
    if (name.size() != prefix + kTempRandomChars || name.compare(0, prefix, kTempPrefix) != 0) return false;
    for (std::size_t i = prefix; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// ---- TOutputFolder

TOutputFolder::TOutputFolder(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        const int err = errno;
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand. That close may change errno, which is put back because TryOpen reads it after the
        // catch.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        errno = err;
        throw EFCreateError(Format("Cannot open the output folder \"%s\". %s", path, SystemMessage(err)));
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

TOutputFolder::TOutputFolder(const TOutputFolder& parent, const std::string& name)
    : path_(parent.Path() + (parent.Path().empty() || parent.Path().back() != '/' ? "/" : "") + name) {
    auto fail = [&](int err) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw EFCreateError(Format("Cannot make the folder \"%s\". %s", path_, SystemMessage(err)));
    };
    // A name that already exists is accepted here. Whether it is a folder is settled by
    // O_DIRECTORY in the openat below, which fails for a plain file.
    if (::mkdirat(parent.Handle(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
    struct stat link {};
    if (::fstatat(parent.Handle(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
    if (S_ISLNK(link.st_mode)) {
        struct stat dir {};
        if (::fstat(parent.Handle(), &dir) != 0) fail(errno);
        if (!LinkMayBeFollowed(dir.st_mode, dir.st_uid, link.st_uid)) throw EFCreateError(RefusedLinkText(path_));
    }
    fd_ = ::openat(parent.Handle(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) fail(errno);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

std::unique_ptr<TOutputFolder> TOutputFolder::TryOpen(const std::string& path, int& err) {
    try {
        return std::make_unique<TOutputFolder>(path);
    } catch (const EFCreateError&) {
        err = errno;
        return nullptr;
    }
}

TOutputFolder::~TOutputFolder() {
    if (fd_ >= 0) ::close(fd_);
}

void TOutputFolder::CheckStillThere() const {
    // Device and inode together identify the folder, so another one at the same path is noticed.
    // The link count of the held folder catches one that has been deleted.
    struct stat now {}, held {};
    if (::stat(path_.c_str(), &now) != 0 || now.st_dev != dev_ || now.st_ino != ino_ || ::fstat(fd_, &held) != 0 ||
        held.st_nlink == 0)
        throw EFCreateError(Format("The output folder \"%s\" was moved or replaced during the run", path_));
}

// ---- TAtomicFile

TAtomicFile::TAtomicFile(const std::filesystem::path& target) { CreateBesideFinal(ResolveLinks(target)); }

void TAtomicFile::CreateBesideFinal(const std::filesystem::path& final) {
    final_ = final;
    // A rename cannot cross file systems, so the temporary file goes into the final file's own
    // folder, or the working directory when the path has no folder part.
    const std::filesystem::path dir = final_.has_parent_path() ? final_.parent_path() : ".";
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) throw EFCreateError(CreateErrorText(final_, errno));
    try {
        Create(dirFd, dir);
    } catch (...) {
        ::close(dirFd);
        throw;
    }
    ::close(dirFd);
    tempName_.clear();  // removed by its path, not relative to a held folder
}

TAtomicFile::TAtomicFile(const TOutputFolder& folder, const std::string& name) {
    const std::filesystem::path shown = std::filesystem::path(folder.Path()) / name;
    folder.CheckStillThere();
    struct stat link {};
    if (::fstatat(folder.Handle(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        struct stat dir {};
        if (::fstat(folder.Handle(), &dir) != 0) throw EFCreateError(CreateErrorText(shown, errno));
        if (!LinkMayBeFollowed(dir.st_mode, dir.st_uid, link.st_uid)) throw EFCreateError(RefusedLinkText(shown));
        // An allowed link is replaced at the file it names, wherever that is.
        CreateBesideFinal(ResolveLinks(shown));
        return;
    }
    // Setting folder_ makes Commit and RemoveTemp work by name relative to the handle. The link
    // branch above leaves it null, so there they use full paths.
    final_ = shown;
    folder_ = &folder;
    finalName_ = name;
    Create(folder.Handle(), folder.Path());
}

void TAtomicFile::Create(int dirFd, const std::filesystem::path& dirShown) {
    for (int attempt = 0;; ++attempt) {
        tempName_ = TempName();
        // O_EXCL makes the open fail when the name is taken, so an existing file is never written
        // into. Up to 101 names are tried on EEXIST; any other error is reported at once.
        const int fd =
            ::openat(dirFd, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp_ = dirShown / tempName_;
            // The lock says "being written" to a sweep by a later run; it
            // lives on a second descriptor so that CloseStream keeps it.
            ::flock(fd, LOCK_EX | LOCK_NB);
            lockFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            stream_ = std::make_unique<TFileStream>(fd, temp_);
            return;
        }
        const int err = errno;
        if (err == EEXIST && attempt < 100) continue;
        tempName_.clear();
        throw EFCreateError(CreateErrorText(final_, err));
    }
}

void TAtomicFile::RemoveTemp() {
    // The lock is released last, after the name is gone, so a sweep cannot lock the file while it
    // is being removed. Clearing temp_ and lockFd_ makes a second call harmless, as when the
    // destructor follows a failed Commit.
    stream_.reset();
    if (!temp_.empty()) {
        if (folder_)
            ::unlinkat(folder_->Handle(), tempName_.c_str(), 0);
        else
            ::unlink(temp_.c_str());
    }
    temp_.clear();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

TAtomicFile::~TAtomicFile() {
    // After the rename the temporary name no longer belongs to this object, so just the lock's
    // descriptor is closed.
    if (committed_) {
        if (lockFd_ >= 0) ::close(lockFd_);
        return;
    }
    RemoveTemp();
}

void TAtomicFile::CloseStream() {
    if (stream_) {
        stream_->Close();
        stream_.reset();
    }
}

void TAtomicFile::Commit() {
    try {
        // This is the last point where a stop request can keep the old file; it sits inside the
        // try so that the temporary file is removed as well.
        ThrowIfCancelled();
        int fd;
        std::unique_ptr<TFileStream> reopened;
        if (stream_) {
            stream_->Sync();
            fd = stream_->Handle();
        } else {
            // The stream was closed for a writer that opens files by name. The duplicate refers to
            // the same file, so fsync also flushes what was written through other descriptors,
            // provided the writer filled the file in place and did not replace it.
            fd = ::dup(lockFd_);
            if (fd < 0) throw EWriteError(std::string(kStreamWriteError) + ". " + SystemMessage(errno));
            reopened = std::make_unique<TFileStream>(fd, temp_);
            // EINVAL means that this kind of file cannot be synced, which is not a failed write.
            if (::fsync(fd) != 0 && errno != EINVAL)
                throw EWriteError(std::string(kStreamWriteError) + ". " + SystemMessage(errno));
        }
        struct stat st {};
        const bool exists = folder_ ? ::fstatat(folder_->Handle(), finalName_.c_str(), &st, 0) == 0
                                    : ::stat(final_.c_str(), &st) == 0;
        // The mode is set before the rename so the target never appears under its name with the
        // wrong one: a 0600 file is replaced by a 0600 file.
        if (exists && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
        if (stream_) stream_->Close();
        stream_.reset();
        reopened.reset();
        if (folder_) folder_->CheckStillThere();
        const int renamed = folder_ ? ::renameat(folder_->Handle(), tempName_.c_str(), folder_->Handle(),
                                                 finalName_.c_str())
                                    : ::rename(temp_.c_str(), final_.c_str());
        if (renamed != 0) {
            const int err = errno;
            throw EWriteError(CreateErrorText(final_, err));
        }
        committed_ = true;
    } catch (...) {
        RemoveTemp();
        throw;
    }
}

void WriteFileAtomically(const std::filesystem::path& target, const std::function<void(TStream&)>& write) {
    // If write throws, the destructor of file removes the temporary file and the target stays as
    // it was.
    TAtomicFile file(target);
    write(file.Stream());
    file.Commit();
}

void WriteFileAtomically(const TOutputFolder& folder, const std::string& name,
                         const std::function<void(TStream&)>& write) {
    TAtomicFile file(folder, name);
    write(file.Stream());
    file.Commit();
}

int SweepTemporaryFiles(const TOutputFolder& folder, long minAgeSeconds) {
    // closedir closes the descriptor it was given, so it gets a duplicate and the folder keeps its
    // own. The two share one read position, hence the rewind before reading.
    const int listFd = ::fcntl(folder.Handle(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return 0;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    ::rewinddir(dir);
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTemporaryFileName(name)) continue;
        struct stat st {};
        if (::fstatat(folder.Handle(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // The age also protects a file that was just created but is not locked yet. A time in the
        // future gives a negative age and the file is kept.
        if (now - st.st_mtime < minAgeSeconds) continue;
        // O_NONBLOCK keeps the open from hanging if the name has meanwhile become a pipe, and
        // O_NOFOLLOW refuses a link put there since the check.
        const int fd =
            ::openat(folder.Handle(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat opened {};
        // Not held by a writer, and still the file looked at.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino &&
            opened.st_dev == st.st_dev && ::unlinkat(folder.Handle(), name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace velmaro
