// Byte streams: the abstract stream the readers and writers work on, a
// buffered file stream and a memory stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmaro {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to `count` bytes; returns how many were read (0 at the end).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes `count` bytes; returns how many were written.
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    // Moves the position; returns the new position. Throws EStreamError for
    // a position before the start.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    virtual std::int64_t Size() = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
    std::int64_t Remaining() {
        const std::int64_t left = Size() - Position();
        return left > 0 ? left : 0;
    }

    // Read or write exactly `count` bytes, or throw EReadError "Stream read
    // error" / EWriteError "Stream write error".
    void ReadBuffer(void* buffer, std::size_t count);
    void WriteBuffer(const void* buffer, std::size_t count);

    // Little- and big-endian helpers over ReadBuffer / WriteBuffer.
    std::uint8_t ReadU8();
    std::uint16_t ReadU16LE();
    std::uint32_t ReadU32LE();
    std::uint16_t ReadU16BE();
    std::uint32_t ReadU32BE();
    void WriteU8(std::uint8_t v) { WriteBuffer(&v, 1); }
    void WriteU16LE(std::uint16_t v);
    void WriteU32LE(std::uint32_t v);
    void WriteU16BE(std::uint16_t v);
    void WriteU32BE(std::uint32_t v);

    // Copies `count` bytes from `source` (all that remains when count < 0).
    void CopyFrom(TStream& source, std::int64_t count = -1);
};

enum class TFileMode { fmOpenRead, fmCreate, fmOpenReadWrite };

// A file stream with a 64 KB buffer. Open errors are EFOpenError
// ("Cannot open file \"NAME\". REASON"), create errors EFCreateError
// ("Cannot create file \"NAME\". REASON"); the name is the bare file name.
class TFileStream : public TStream {
public:
    TFileStream(const std::filesystem::path& path, TFileMode mode);
    // Takes ownership of an open descriptor (used for temporary output files).
    TFileStream(int fd, const std::filesystem::path& path);
    ~TFileStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override;

    // Writes the buffer out; throws EWriteError with the system's reason.
    void Flush();
    // Flushes, then asks the system to put the data on disk.
    void Sync();
    // Flushes and closes; errors are thrown (the destructor swallows them).
    void Close();
    int Handle() const { return fd_; }
    const std::filesystem::path& Path() const { return path_; }

private:
    void DropReadBuffer();
    int fd_ = -1;
    std::filesystem::path path_;
    std::vector<std::uint8_t> buf_;
    std::size_t bufPos_ = 0;   // next byte in the buffer
    std::size_t bufLen_ = 0;   // valid bytes in the buffer (reading)
    bool writing_ = false;     // the buffer holds unwritten bytes
    std::int64_t filePos_ = 0; // position of the descriptor
};

// A growable stream in memory.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    TMemoryStream(const void* data, std::size_t size);

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }

    const std::vector<std::uint8_t>& Data() const { return data_; }
    std::vector<std::uint8_t>& Data() { return data_; }
    void Clear() { data_.clear(); pos_ = 0; }
    void LoadFromFile(const std::filesystem::path& path);
    void SaveToFile(const std::filesystem::path& path) const;

private:
    std::vector<std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// The name part of a path as the user sees it (everything after the last '/').
std::string BareName(const std::filesystem::path& path);

}  // namespace velmaro
