#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "platform/errors.h"

namespace velmaro {

namespace {

// Follows a chain of symbolic links to the file they finally name (which may
// not exist yet). Gives up after 40 links, as the system does.
std::filesystem::path ResolveLinks(std::filesystem::path p) {
    for (int i = 0; i < 40; ++i) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return p;
        std::filesystem::path next = std::filesystem::read_symlink(p, ec);
        if (ec) return p;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

// A short random name, so the temporary file fits wherever the target does.
std::string TempName() {
    static std::atomic<unsigned> counter{0};
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 rng(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() << 16) ^ counter.fetch_add(1)));
    std::string name = ".vt";
    for (int i = 0; i < 6; ++i) name += kChars[rng() % 36];
    return name;
}

}  // namespace

TAtomicFile::TAtomicFile(const std::filesystem::path& target) {
    final_ = ResolveLinks(target);
    const std::filesystem::path dir = final_.has_parent_path() ? final_.parent_path() : ".";
    for (int attempt = 0;; ++attempt) {
        temp_ = dir / TempName();
        const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            stream_ = std::make_unique<TFileStream>(fd, temp_);
            break;
        }
        const int err = errno;
        if (err == EEXIST && attempt < 100) continue;
        temp_.clear();
        throw EFCreateError(Format("Cannot create file \"%s\". %s", final_.string(), SystemMessage(err)));
    }
}

TAtomicFile::~TAtomicFile() {
    if (committed_) return;
    stream_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void TAtomicFile::CloseStream() {
    if (stream_) {
        stream_->Close();
        stream_.reset();
    }
}

void TAtomicFile::Commit() {
    try {
        int fd;
        std::unique_ptr<TFileStream> reopened;
        if (stream_) {
            stream_->Sync();
            fd = stream_->Handle();
        } else {
            fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw EWriteError(std::string(kStreamWriteError) + ". " + SystemMessage(errno));
            reopened = std::make_unique<TFileStream>(fd, temp_);
            if (::fsync(fd) != 0 && errno != EINVAL)
                throw EWriteError(std::string(kStreamWriteError) + ". " + SystemMessage(errno));
        }
        struct stat st {};
        if (::stat(final_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
        if (stream_) stream_->Close();
        stream_.reset();
        reopened.reset();
        if (::rename(temp_.c_str(), final_.c_str()) != 0) {
            const int err = errno;
            throw EWriteError(Format("Cannot create file \"%s\". %s", final_.string(), SystemMessage(err)));
        }
        committed_ = true;
    } catch (...) {
        stream_.reset();
        ::unlink(temp_.c_str());
        temp_.clear();
        throw;
    }
}

void WriteFileAtomically(const std::filesystem::path& target, const std::function<void(TStream&)>& write) {
    TAtomicFile file(target);
    write(file.Stream());
    file.Commit();
}

}  // namespace velmaro
