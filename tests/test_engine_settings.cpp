// The settings record codec: layout, conflict rules, text conversion, and
// the file rules (short file, longer file keeps its tail).
#include <gtest/gtest.h>

#include <cerrno>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/settings_record.h"
#include "platform/errors.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::TempDir;

namespace {

// Every conflict case patches this encoded default record, so the expected results there rest on
// the defaults of JobOptions as well as on the patched bytes.
std::array<std::uint8_t, kSettingsRecordSize> DefaultRecord() { return EncodeSettingsRecord(JobOptions{}); }

// Decoding starts from fresh options, so a field the decoder leaves alone shows its default and
// not a value from an earlier case.
JobOptions Decode(const std::array<std::uint8_t, kSettingsRecordSize>& rec) {
    JobOptions o;
    DecodeSettingsRecord(rec.data(), rec.size(), o);
    return o;
}

}  // namespace

TEST(SettingsRecord, DefaultsAtTheirOffsets) {
    const auto r = DefaultRecord();
    EXPECT_EQ(r[1], 1);    // RadioButtonProp
    // The bytes are unsigned and promoted to int, so the sum is 0 exactly when all five flags are
    // 0.
    EXPECT_EQ(r[0] + r[2] + r[3] + r[4] + r[5], 0);
    // Texts are stored as a length byte followed by the characters: 3 at offset 6, then "100" from
    // offset 7.
    EXPECT_EQ(r[6], 3);    // "100"
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[7]), 3), "100");
    EXPECT_EQ(r[39], 2);   // "50"
    EXPECT_EQ(r[72], 1);   // RadioButtonAddTrumb
    EXPECT_EQ(r[126], 1);  // CheckBoxPred
    EXPECT_EQ(r[127], 0);
    EXPECT_EQ(r[128], 1);  // RadioButtonFJPG
    EXPECT_EQ(r[134] + r[135], 0);
    // The indexes at 136 and 140 take four bytes each, low byte first, so a small value shows in
    // the first byte alone.
    EXPECT_EQ(r[136], 5);  // Lanczos 3
    EXPECT_EQ(r[140], 8);  // "60"
    EXPECT_EQ(r[147], 1);  // RadioButtonNL
    EXPECT_EQ(r[144] + r[145] + r[146], 0);
}

TEST(SettingsRecord, RoundTrip) {
    JobOptions o;
    // Format, filter and quality differ here from the default record (JPG, 5 and 8), so a field
    // that was dropped on the way would come back as its default and fail.
    o.format = OutputFormat::Png;
    o.filterIndex = 6;
    o.qualityIndex = 14;
    o.naming = NamingRule::NumFrom;
    o.newCifr = "100";
    o.size = SizeRule::Percent;
    o.sProc = "25";
    o.corner = LogoCorner::TopLeft;
    o.warnBeforeReplace = false;
    o.replaceWithoutWarning = true;
    // Nine Cyrillic letters are 18 bytes in UTF-8 but 9 in the record. A 15-byte limit applied
    // before the conversion would cut this name.
    o.newName = "маленький";
    const JobOptions back = Decode(EncodeSettingsRecord(o));
    EXPECT_EQ(back.format, OutputFormat::Png);
    EXPECT_EQ(back.filterIndex, 6);
    EXPECT_EQ(back.QualityItemText(), "90");
    EXPECT_EQ(back.naming, NamingRule::NumFrom);
    EXPECT_EQ(back.newCifr, "100");
    EXPECT_EQ(back.size, SizeRule::Percent);
    EXPECT_EQ(back.sProc, "25");
    EXPECT_EQ(back.corner, LogoCorner::TopLeft);
    EXPECT_FALSE(back.warnBeforeReplace);
    EXPECT_TRUE(back.replaceWithoutWarning);
    EXPECT_EQ(back.newName, "маленький");
}

TEST(SettingsRecord, ConflictsInDamagedRecords) {
    struct Case {
        const char* what;
        // Offset and value pairs, written over the default record in the order given.
        std::vector<std::pair<int, std::uint8_t>> set;
        void (*check)(const JobOptions&);
    };
    // Flags not named in a case keep their default. In the NoSize case byte 1 is still set, so
    // three size flags compete. In the last case offset 6 claims 200 characters, but the field has
    // room for ten, at 7 to 16, and offset 17 already belongs to the next text.
    const Case cases[] = {
        {"two formats: the later in apply order (PNG after BMP) wins",
         {{128, 0}, {130, 1}, {133, 1}}, [](const JobOptions& o) { EXPECT_EQ(o.format, OutputFormat::Png); }},
        {"JPG applied after GIF", {{128, 1}, {129, 1}}, [](const JobOptions& o) { EXPECT_EQ(o.format, OutputFormat::Jpg); }},
        {"no format", {{128, 0}}, [](const JobOptions& o) { EXPECT_EQ(o.format, OutputFormat::None); }},
        {"no naming rule", {{72, 0}}, [](const JobOptions& o) { EXPECT_EQ(o.naming, NamingRule::None); }},
        {"AddTrumb applied after NoCh", {{76, 1}}, [](const JobOptions& o) { EXPECT_EQ(o.naming, NamingRule::AddThumb); }},
        {"no size rule", {{1, 0}}, [](const JobOptions& o) { EXPECT_EQ(o.size, SizeRule::None); }},
        {"NoSize after Prop and User", {{0, 1}, {2, 1}}, [](const JobOptions& o) { EXPECT_EQ(o.size, SizeRule::NoSize); }},
        {"no corner", {{147, 0}}, [](const JobOptions& o) { EXPECT_EQ(o.corner, LogoCorner::None); }},
        {"both overwrite flags", {{127, 1}}, [](const JobOptions& o) {
             // With both flags set, replacing without a warning wins.
             EXPECT_FALSE(o.warnBeforeReplace);
             EXPECT_TRUE(o.replaceWithoutWarning);
         }},
        {"no overwrite flag", {{126, 0}}, [](const JobOptions& o) {
             // With neither flag set the decoder falls back to warning, the choice that does not
             // overwrite silently.
             EXPECT_TRUE(o.warnBeforeReplace);
             EXPECT_FALSE(o.replaceWithoutWarning);
         }},
        {"filter index 7", {{136, 7}}, [](const JobOptions& o) { EXPECT_EQ(o.filterIndex, -1); }},
        {"negative quality index", {{140, 0xFF}, {141, 0xFF}, {142, 0xFF}, {143, 0xFF}},
         [](const JobOptions& o) {
             // Four 0xFF bytes read as a signed 32-bit number give -1, which stands for no
             // selection and has an empty text.
             EXPECT_EQ(o.qualityIndex, -1);
             EXPECT_EQ(o.QualityItemText(), "");
         }},
        {"length byte over its field", {{6, 200}, {7, '1'}, {8, '2'}, {16, '9'}, {17, 11}},
         [](const JobOptions& o) { EXPECT_EQ(o.sMaks.size(), 10u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each case keeps the patches of one from leaking into the next.
        auto rec = DefaultRecord();
        for (const auto& [off, v] : c.set) rec[static_cast<std::size_t>(off)] = v;
        c.check(Decode(rec));
    }
}

TEST(SettingsRecord, TextsCutAndConverted) {
    JobOptions o;
    o.newName = "abcdefghijklmnopqrst";  // 20 letters
    o.prefix = "ёЁ€x日";                 // 日 has no Windows-1251 byte
    const auto rec = EncodeSettingsRecord(o);
    // The name field holds 15 characters, so the last five of the twenty letters are dropped and
    // the length byte states the cut length.
    EXPECT_EQ(rec[78], 15);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[79]), 15), "abcdefghijklmno");
    // The length counts converted bytes: five characters that take 11 bytes in UTF-8 become 5.
    EXPECT_EQ(rec[110], 5);
    EXPECT_EQ(rec[111], 0xB8);
    EXPECT_EQ(rec[112], 0xA8);
    EXPECT_EQ(rec[113], 0x88);
    EXPECT_EQ(rec[114], 'x');
    EXPECT_EQ(rec[115], '?');
    const JobOptions back = Decode(rec);
    EXPECT_EQ(back.newName, "abcdefghijklmno");
    // The replacement is one-way: the character without a Windows-1251 byte returns as a question
    // mark.
    EXPECT_EQ(back.prefix, "ёЁ€x?");
    // 0x98 is the one byte that Windows-1251 leaves unassigned.
    EXPECT_EQ(Cp1251ToUtf8("\xC0\xFF\x98"), "Ая?");
    // 0xFF cannot occur in UTF-8 and 0xC3 lacks its second byte. Each bad byte gives one question
    // mark.
    EXPECT_EQ(Utf8ToCp1251("a\xFF\xC3"), "a??");
}

TEST(SettingsFile, MissingShortLongAndCreated) {
    TempDir dir;
    // The folder "sub" does not exist yet, so the first write also has to create it.
    const auto path = dir / "sub/Setting.dat";
    JobOptions o;
    // A missing file is an ordinary outcome reported by the return value, whereas a short file
    // throws.
    EXPECT_FALSE(ReadSettingsFile(path, o));

    o.format = OutputFormat::Tiff;
    WriteSettingsFile(path, o);
    EXPECT_EQ(std::filesystem::file_size(path), kSettingsRecordSize);
    JobOptions read;
    EXPECT_TRUE(ReadSettingsFile(path, read));
    EXPECT_EQ(read.format, OutputFormat::Tiff);

    // A 200-byte file keeps bytes 148..199.
    std::vector<std::uint8_t> big(200, 0x5A);
    velmaro::test::WriteFileBytes(path, big);
    WriteSettingsFile(path, o);
    const auto bytes = velmaro::test::ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 200u);
    EXPECT_EQ(bytes[148], 0x5A);
    EXPECT_EQ(bytes[199], 0x5A);
    // Byte 132 is the TIFF flag. It held 0x5A before, so 1 shows that the record part was
    // rewritten.
    EXPECT_EQ(bytes[132], 1);

    // A 100-byte file fails to read and changes nothing; writing then gives 148 bytes.
    velmaro::test::WriteFileBytes(path, std::vector<std::uint8_t>(100, 1));
    JobOptions untouched;
    try {
        ReadSettingsFile(path, untouched);
        FAIL() << "short file read";
    } catch (const EInOutError& e) {
        EXPECT_STREQ(e.what(), "Read beyond end of file");
    }
    // JPG is the default, so the failed read left the options as they were.
    EXPECT_EQ(untouched.format, OutputFormat::Jpg);
    WriteSettingsFile(path, o);
    EXPECT_EQ(std::filesystem::file_size(path), kSettingsRecordSize);
}

namespace {

// Writes a settings file over a read-only one in `dir`, then over the same
// file made writable; "" when the first was refused with the documented text
// and left as it was and the second written, else what went wrong.
std::string ReadOnlyRefusal(const std::filesystem::path& dir) {
    const auto path = dir / "Setting.dat";
    // The filler 0x11 differs from the 0 and 1 of a flag, so either an unwanted or a missing write
    // can be seen.
    const std::vector<std::uint8_t> old(148, 0x11);
    velmaro::test::WriteFileBytes(path, old);
    ::chmod(path.c_str(), 0444);
    JobOptions o;
    try {
        WriteSettingsFile(path, o);
        return "a read-only file was written";
    } catch (const EInOutError& e) {
        if (std::string(e.what()) != "File access denied") return std::string("refused with \"") + e.what() + "\"";
    }
    if (velmaro::test::ReadFileBytes(path) != old) return "the read-only file changed";
    ::chmod(path.c_str(), 0644);
    WriteSettingsFile(path, o);
    // Byte 128 is the JPG flag, which default options set to 1.
    if (velmaro::test::ReadFileBytes(path)[128] != 1) return "the writable file was not written";
    return "";
}

// Runs ReadOnlyRefusal(dir) in a child process as the unprivileged user
// "nobody" (the superuser may write any file, so as root the refusal can
// only be seen that way) and gives its answer.
std::string ReadOnlyRefusalAsNobody(const std::filesystem::path& dir) {
    const passwd* pw = ::getpwnam("nobody");
    const uid_t uid = pw ? pw->pw_uid : 65534;
    const gid_t gid = pw ? pw->pw_gid : 65534;
    // The child must own the folder to create the file and change its mode, and handing it over
    // has to happen while still root.
    if (::chown(dir.c_str(), uid, gid) != 0) return "cannot hand the folder to nobody";
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        ::close(fds[0]);
        std::string answer;
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() == 0) {
            answer = "cannot become nobody";
        } else {
            // An exception leaving this block would carry the child on into the parent's test
            // code, so it is turned into an answer.
            try {
                answer = ReadOnlyRefusal(dir);
            } catch (const std::exception& e) {
                answer = std::string("failed: ") + e.what();
            }
        }
        const ssize_t n = ::write(fds[1], answer.data(), answer.size());
        ::_exit(n == static_cast<ssize_t>(answer.size()) && answer.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[256];
    // A read of 0 means that no write end is open any more. The parent therefore closes its own
    // copy first, or this loop would wait for ever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that crashed before writing also leaves an empty answer, so success needs a clean
    // exit code too.
    if (answer.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) answer = "the child failed";
    return answer;
}

}  // namespace

TEST(SettingsFile, ReadOnlyFileIsNotReplaced) {
    TempDir dir;
    if (::geteuid() == 0) {
        EXPECT_EQ(ReadOnlyRefusalAsNobody(dir.path()), "");
    } else {
        EXPECT_EQ(ReadOnlyRefusal(dir.path()), "");
    }
}

TEST(SettingsFile, DefaultPath) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The text is copied because changing the environment may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(DefaultSettingsPath(), std::filesystem::path("/tmp/xdg/velmaro/Setting.dat"));
    ::unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (home) {
        EXPECT_EQ(DefaultSettingsPath(), std::filesystem::path(home) / ".config/velmaro/Setting.dat");
    }
    // A variable that was not set at the start simply stays unset.
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}
