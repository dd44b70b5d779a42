/*
 * Turns partial Read and Write calls into exact-count transfers and byte-order helpers, and
 * implements those calls for files and for memory. The file stream has one buffer for both
 * directions: writing_ tells whether it holds bytes still to be written or bytes read ahead, so a
 * read after writes flushes it and a write after reads drops it. filePos_ follows the descriptor,
 * and the position a caller sees is worked out from it and the buffer. Written bytes may stay in
 * the buffer until Flush, so write errors can surface as late as Close.
 */
#include "platform/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/atomic_file.h"
#include "platform/cancel.h"
#include "platform/errors.h"

namespace velmaro {

namespace {
// Also the chunk size of CopyFrom, and the request size from which TFileStream::Read goes straight
// to the caller's memory.
constexpr std::size_t kFileBuffer = 64 * 1024;
}

// A path that ends in '/' gives an empty name.
std::string BareName(const std::filesystem::path& path) {
    const std::string s = path.string();
    const auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

void TStream::ReadBuffer(void* buffer, std::size_t count) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        const std::size_t n = Read(p, count);
        // A short read is only continued; 0 bytes means the source has no more. The bytes read so
        // far are then already in the caller's buffer and the position has moved. A count of 0
        // never reaches Read.
        if (n == 0) RaiseEndedEarly();
        p += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        const std::size_t n = Write(p, count);
        if (n == 0) throw EWriteError(kStreamWriteError);
        p += n;
        count -= n;
    }
}

std::uint8_t TStream::ReadU8() {
    std::uint8_t v;
    ReadBuffer(&v, 1);
    return v;
}
std::uint16_t TStream::ReadU16LE() {
    std::uint8_t b[2];
    ReadBuffer(b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t TStream::ReadU32LE() {
    std::uint8_t b[4];
    ReadBuffer(b, 4);
    // The top byte is widened to unsigned before the shift, because 0x80 << 24 does not fit a
    // signed int.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint16_t TStream::ReadU16BE() {
    std::uint8_t b[2];
    ReadBuffer(b, 2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
std::uint32_t TStream::ReadU32BE() {
    std::uint8_t b[4];
    ReadBuffer(b, 4);
    return (static_cast<std::uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
void TStream::WriteU16LE(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    WriteBuffer(b, 2);
}
void TStream::WriteU32LE(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    WriteBuffer(b, 4);
}
void TStream::WriteU16BE(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    WriteBuffer(b, 2);
}
void TStream::WriteU32BE(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    WriteBuffer(b, 4);
}

// A negative count copies until Read returns 0 and accepts any length. A count of 0 or more is
// exact: 150000 bytes go as 65536, 65536 and 18928, and a source that ends sooner throws after the
// earlier chunks were written.
void TStream::CopyFrom(TStream& source, std::int64_t count) {
    std::vector<std::uint8_t> buf(kFileBuffer);
    if (count < 0) {
        for (;;) {
            const std::size_t n = source.Read(buf.data(), buf.size());
            if (n == 0) break;
            WriteBuffer(buf.data(), n);
        }
        return;
    }
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(buf.size())));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        count -= static_cast<std::int64_t>(n);
    }
}

// ---- TFileStream

TFileStream::TFileStream(const std::filesystem::path& path, TFileMode mode) : path_(path) {
    int flags = O_RDONLY;
    if (mode == TFileMode::fmCreate) flags = O_WRONLY | O_CREAT | O_TRUNC;
    // Unlike fmCreate, this neither creates a missing file nor empties an existing one.
    if (mode == TFileMode::fmOpenReadWrite) flags = O_RDWR;
    // Reading opens without blocking, so a FIFO or device named as a picture
    // cannot hang the program in open(); anything but a regular file is then
    // refused below.
    if (mode == TFileMode::fmOpenRead) flags |= O_NONBLOCK;
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        // errno is saved at once, since building the name and the message may change it.
        const int err = errno;
        const std::string name = BareName(path);
        if (mode == TFileMode::fmCreate)
            throw EFCreateError(Format("Cannot create file \"%s\". %s", name, SystemMessage(err)));
        throw EFOpenError(Format("Cannot open file \"%s\". %s", name, SystemMessage(err)));
    }
    if (mode == TFileMode::fmOpenRead) {
        struct stat st {};
        const bool statOk = ::fstat(fd_, &st) == 0;
        if (!statOk || !S_ISREG(st.st_mode)) {
            // The reason is put together before close(), which may overwrite errno. The descriptor
            // is closed by hand because the destructor does not run for an object whose
            // constructor throws.
            const std::string reason = !statOk             ? SystemMessage(errno)
                                       : S_ISDIR(st.st_mode) ? SystemMessage(EISDIR)
                                                             : std::string("Not a regular file");
            ::close(fd_);
            fd_ = -1;
            throw EFOpenError(Format("Cannot open file \"%s\". %s", BareName(path), reason));
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    buf_.resize(kFileBuffer);
}

TFileStream::TFileStream(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {
    buf_.resize(kFileBuffer);
}

TFileStream::~TFileStream() {
    try {
        Close();
    } catch (...) {
    }
}

// A second call does nothing. The descriptor is closed even when the flush fails, and the flush
// error is the one reported, since it came first.
void TFileStream::Close() {
    if (fd_ < 0) return;
    std::exception_ptr failure;
    try {
        Flush();
    } catch (...) {
        failure = std::current_exception();
    }
    const int rc = ::close(fd_);
    const int err = errno;
    // Cleared before anything is thrown, so that the destructor cannot close a descriptor number
    // that may by then belong to another file.
    fd_ = -1;
    if (failure) std::rethrow_exception(failure);
    if (rc != 0 && err != EINTR) throw EWriteError(std::string(kStreamWriteError) + ". " + SystemMessage(err));
}

void TFileStream::Flush() {
    if (!writing_) return;
    std::size_t done = 0;
    while (done < bufPos_) {
        const ssize_t n = ::write(fd_, buf_.data() + done, bufPos_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // The unwritten bytes are given up, so the Close that follows, perhaps from the
            // destructor, does not try to write them again.
            bufPos_ = 0;
            writing_ = false;
            throw EWriteError(std::string(kStreamWriteError) + ". " + SystemMessage(err));
        }
        // write() may take only part of the buffer; the loop goes on from the first byte not
        // taken.
        done += static_cast<std::size_t>(n);
        filePos_ += n;
    }
    bufPos_ = 0;
    writing_ = false;
}

void TFileStream::Sync() {
    Flush();
    // EINVAL and EROFS mean that the descriptor does not support syncing, which is not counted as
    // a write failure.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        throw EWriteError(std::string(kStreamWriteError) + ". " + SystemMessage(errno));
}

void TFileStream::DropReadBuffer() {
    if (writing_ || bufLen_ == 0) return;
    // The descriptor is ahead of the logical position by the unread bytes.
    const auto unread = static_cast<std::int64_t>(bufLen_ - bufPos_);
    // Example: 65536 bytes were read ahead and 100 used, so the descriptor steps back by 65436 to
    // 100, where the next write has to land.
    if (unread > 0) filePos_ = ::lseek(fd_, -unread, SEEK_CUR);
    bufPos_ = bufLen_ = 0;
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    if (fd_ < 0) return 0;
    if (writing_) Flush();
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t total = 0;
    while (count > 0) {
        // Buffered bytes go out first, and the descriptor is read only when none are left, which
        // keeps the bytes in file order.
        if (bufPos_ < bufLen_) {
            const std::size_t n = std::min(count, bufLen_ - bufPos_);
            std::memcpy(out, buf_.data() + bufPos_, n);
            bufPos_ += n;
            out += n;
            count -= n;
            total += n;
            continue;
        }
        if (count >= buf_.size()) {  // large reads bypass the buffer
            const ssize_t n = ::read(fd_, out, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filePos_ += n;
            out += n;
            count -= static_cast<std::size_t>(n);
            total += static_cast<std::size_t>(n);
            continue;
        }
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        // An error ends the loop just as the end of the file does: the caller gets the count so
        // far, and ReadBuffer throws if that falls short.
        if (n <= 0) break;
        filePos_ += n;
        bufPos_ = 0;
        bufLen_ = static_cast<std::size_t>(n);
    }
    return total;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    ThrowIfCancelled();  // a writer under way stops on a stop request
    if (fd_ < 0) return 0;
    DropReadBuffer();
    writing_ = true;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t left = count;
    while (left > 0) {
        // Flush clears writing_, so it is set again for the bytes that follow. With an empty
        // buffer, 70000 bytes fill it once, are flushed as 65536, and leave 4464 waiting.
        if (bufPos_ == buf_.size()) Flush(), writing_ = true;
        const std::size_t n = std::min(left, buf_.size() - bufPos_);
        std::memcpy(buf_.data() + bufPos_, in, n);
        bufPos_ += n;
        in += n;
        left -= n;
    }
    return count;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    if (fd_ < 0) throw EStreamError("Stream is closed");
    std::int64_t logical;
    if (writing_)
        logical = filePos_ + static_cast<std::int64_t>(bufPos_);
    else
        logical = filePos_ - static_cast<std::int64_t>(bufLen_ - bufPos_);
    // Position() comes through here, so asking for it neither flushes nor moves the descriptor.
    if (origin == TSeekOrigin::soCurrent && offset == 0) return logical;
    std::int64_t target = offset;
    if (origin == TSeekOrigin::soCurrent) target = logical + offset;
    if (origin == TSeekOrigin::soEnd) target = Size() + offset;
    if (target < 0) throw EStreamError("Stream seek error");
    // A seek inside the read buffer just moves within it.
    if (!writing_ && bufLen_ > 0) {
        const std::int64_t bufStart = filePos_ - static_cast<std::int64_t>(bufLen_);
        if (target >= bufStart && target <= filePos_) {
            bufPos_ = static_cast<std::size_t>(target - bufStart);
            return target;
        }
    }
    // Pending bytes must be written before the descriptor moves, or they would land at the new
    // position.
    Flush();
    bufPos_ = bufLen_ = 0;
    const off_t r = ::lseek(fd_, static_cast<off_t>(target), SEEK_SET);
    if (r < 0) throw EStreamError("Stream seek error. " + SystemMessage(errno));
    filePos_ = r;
    return r;
}

std::int64_t TFileStream::Size() {
    if (fd_ < 0) return 0;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    std::int64_t size = st.st_size;
    // Buffered bytes may reach past the end on disk: a 100-byte file with the descriptor at 90 and
    // 20 bytes waiting counts as 110.
    if (writing_) size = std::max<std::int64_t>(size, filePos_ + static_cast<std::int64_t>(bufPos_));
    return size;
}

// ---- TMemoryStream

TMemoryStream::TMemoryStream(const void* data, std::size_t size)
    : data_(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size) {}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    // Seek allows a position past the end; without this test the subtraction below would wrap
    // around.
    if (pos_ >= data_.size()) return 0;
    const std::size_t n = std::min(count, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    ThrowIfCancelled();  // an encoder under way stops on a stop request
    if (count == 0) return 0;
    // Writing past the end fills the gap with zeros: with 10 bytes held and the position at 15,
    // writing 5 gives 20 bytes, of which 10 to 14 are 0.
    if (pos_ + count > data_.size()) data_.resize(pos_ + count);
    std::memcpy(data_.data() + pos_, buffer, count);
    pos_ += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t target = offset;
    if (origin == TSeekOrigin::soCurrent) target = static_cast<std::int64_t>(pos_) + offset;
    if (origin == TSeekOrigin::soEnd) target = static_cast<std::int64_t>(data_.size()) + offset;
    if (target < 0) throw EStreamError("Stream seek error");
    pos_ = static_cast<std::size_t>(target);
    return target;
}

void TMemoryStream::LoadFromFile(const std::filesystem::path& path) {
    TFileStream f(path, TFileMode::fmOpenRead);
    const std::int64_t size = f.Size();
    // The old contents are replaced before reading starts, so they are gone even if the read
    // throws.
    data_.assign(static_cast<std::size_t>(size), 0);
    f.ReadBuffer(data_.data(), data_.size());
    pos_ = 0;
}

// Saves the whole contents whatever the position is. Commit is reached only if WriteBuffer did not
// throw.
void TMemoryStream::SaveToFile(const std::filesystem::path& path) const {
    TAtomicFile out(path);
    out.Stream().WriteBuffer(data_.data(), data_.size());
    out.Commit();
}

}  // namespace velmaro
