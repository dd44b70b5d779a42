// Streams and the temporary-file-and-rename writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::TempDir;

namespace {
// Looks at the folder's direct children only, because directory_iterator neither descends nor
// reports "." and "..". A folder holding a single file gives 1.
int CountEntries(const std::filesystem::path& dir) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
    return n;
}
mode_t ModeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file-type bits and keeps the permission bits, so the result compares
    // directly with a value such as 0644.
    return st.st_mode & 07777;
}
}  // namespace

TEST(Streams, FileStreamBuffersReadsWritesAndSeeks) {
    TempDir dir;
    const auto path = dir / "a.bin";
    {
        // The inner scope ends the writing stream before the same path is opened for reading
        // below.
        TFileStream f(path, TFileMode::fmCreate);
        // Byte i holds i modulo 256, so any offset can be checked later: 70000 gives 112 and
        // 199999 gives 63.
        for (int i = 0; i < 200000; ++i) f.WriteU8(static_cast<std::uint8_t>(i));
        f.Seek(10, TSeekOrigin::soBeginning);
        f.WriteU32LE(0xAABBCCDD);
        // The four bytes at 10 to 13 overwrite existing ones, so the seek back must not shorten or
        // lengthen the file.
        EXPECT_EQ(f.Size(), 200000);
    }
    TFileStream f(path, TFileMode::fmOpenRead);
    EXPECT_EQ(f.Size(), 200000);
    EXPECT_EQ(f.ReadU8(), 0);
    f.Seek(10, TSeekOrigin::soBeginning);
    EXPECT_EQ(f.ReadU32LE(), 0xAABBCCDDu);
    f.Seek(-1, TSeekOrigin::soEnd);
    EXPECT_EQ(f.ReadU8(), static_cast<std::uint8_t>(199999));
    std::uint8_t b;
    // The read before this took the last byte, so one more byte cannot be delivered. The seek that
    // follows shows that the stream still works after the failure.
    EXPECT_THROW(f.ReadBuffer(&b, 1), EReadError);
    f.Seek(70000, TSeekOrigin::soBeginning);
    EXPECT_EQ(f.Position(), 70000);
    EXPECT_EQ(f.ReadU8(), static_cast<std::uint8_t>(70000));
}

TEST(Streams, OpenErrorsNameTheFile) {
    try {
        TFileStream f("/nonexistent-dir/x.bmp", TFileMode::fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        // Only the last path component is expected in quotes, not the folder.
        EXPECT_NE(std::string(e.what()).find("Cannot open file \"x.bmp\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

TEST(Streams, ReadingRefusesFifosAndDevicesWithoutBlocking) {
    TempDir dir;
    const auto fifo = dir / "pipe.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain blocking open of a FIFO with no writer waits forever, and /dev/zero never reaches an
    // end, so both must be turned down at opening.
    for (const std::filesystem::path& p : {fifo, std::filesystem::path("/dev/zero")}) {
        try {
            TFileStream f(p, TFileMode::fmOpenRead);
            FAIL() << p;
        } catch (const EFOpenError& e) {
            EXPECT_NE(std::string(e.what()).find("Not a regular file"), std::string::npos) << e.what();
        }
    }
    try {
        TFileStream f(dir.path(), TFileMode::fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
}

TEST(AtomicFile, ReplacesOnlyWhenComplete) {
    TempDir dir;
    const auto target = dir / "out.jpg";
    WriteFileAtomically(target, [](TStream& s) { s.WriteBuffer("old", 3); });
    EXPECT_EQ(velmaro::test::ReadFileBytes(target).size(), 3u);
    EXPECT_THROW(WriteFileAtomically(target,
                                     [](TStream& s) {
                                         s.WriteBuffer("partial", 7);
                                         throw EWriteError("disk full");
                                     }),
                 EWriteError);
    // The failed write got seven bytes out before it threw, yet the target still holds the three
    // bytes of the first write.
    EXPECT_EQ(velmaro::test::ReadFileBytes(target), std::vector<std::uint8_t>({'o', 'l', 'd'}));
    EXPECT_EQ(CountEntries(dir.path()), 1);  // no temporary file left behind
}

TEST(AtomicFile, ModesAndLinks) {
    TempDir dir;
    // The umask belongs to the whole process, so the old one is put back after the mode checks.
    // With 022, a new file gets 0666 less 022, which is 0644.
    const mode_t old = ::umask(022);
    WriteFileAtomically(dir / "new", [](TStream& s) { s.WriteU8(1); });
    EXPECT_EQ(ModeOf(dir / "new"), 0644u);
    ::chmod((dir / "new").c_str(), 0600);
    // Replacing a file must carry over its own mode: 0600 stays, although a new file would get
    // 0644.
    WriteFileAtomically(dir / "new", [](TStream& s) { s.WriteU8(2); });
    EXPECT_EQ(ModeOf(dir / "new"), 0600u);
    ::umask(old);

    std::filesystem::create_directory(dir / "real");
    WriteFileAtomically(dir / "real" / "t", [](TStream& s) { s.WriteU8(1); });
    // The link text is relative, so it resolves from the folder that holds the link, not from the
    // working directory.
    std::filesystem::create_symlink("real/t", dir / "link");
    // The new content has to reach the file behind the link. Renaming over the link itself would
    // turn it into a regular file and leave the old byte in real/t.
    WriteFileAtomically(dir / "link", [](TStream& s) { s.WriteU8(9); });
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(velmaro::test::ReadFileBytes(dir / "real" / "t"), std::vector<std::uint8_t>({9}));
}

TEST(AtomicFile, MissingFolderFailsWithItsName) {
    try {
        TAtomicFile f("/nonexistent-folder/out.png");
        FAIL();
    } catch (const EFCreateError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/out.png"), std::string::npos) << e.what();
    }
}
