/*
 * Converts between the fixed settings record and JobOptions, and moves that record to and from
 * disk. On the way in, the file bytes are collected first, then decoded through a bounds-checked
 * reader into a copy of the caller's options, which replaces them only on success. On the way out,
 * the options are encoded into a zeroed record that is laid over the start of the existing file's
 * bytes before the whole is written back. Decoder and encoder share one set of offsets and one
 * character table, so a layout change has to be made in both directions together.
 */
#include "engine/settings_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/byte_reader.h"
#include "platform/errors.h"

namespace velmaro {

namespace {

// Unicode code points of the bytes 0x80 to 0xBF of Windows-1251 (0 for the
// unassigned 0x98); 0xC0 to 0xFF are U+0410 to U+044F in order.
constexpr char32_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// Returns 0 for byte 0x98 as well as for byte 0, so the caller must look at the byte itself to
// tell them apart. Example: 0xB9 is index 57 of the table and gives U+2116, while 0xC1 is computed
// as 0x0410 + 1 = U+0411.
char32_t ByteToCodePoint(std::uint8_t b) {
    if (b < 0x80) return b;
    if (b >= 0xC0) return 0x0410 + (b - 0xC0);
    return kHigh[b - 0x80];
}

// The inverse of ByteToCodePoint. Characters outside the two computed ranges are found by a linear
// search of the table: U+2116 sits at index 57, so the result is 0x80 + 57 = 0xB9.
char CodePointToByte(char32_t c) {
    if (c < 0x80) return static_cast<char>(c);
    if (c >= 0x0410 && c <= 0x044F) return static_cast<char>(0xC0 + (c - 0x0410));
    for (int i = 0; i < 64; ++i)
        if (kHigh[i] != 0 && kHigh[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

// Stops at the three-byte form, which is enough here because the largest code point the table
// yields is U+2122. Example: U+0410 gives 0xC0 | 0x10 = 0xD0, then 0x80 | 0x10 = 0x90.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The text of an I/O error as the record file reports it.
std::string IoText(int err) {
    // Several error numbers deliberately share one text, so a missing permission, a read-only file
    // system and a directory in place of the file all read the same to the user.
    switch (err) {
        case ENOENT: return "File not found";
        case ENOTDIR: return "Path not found";
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return "File access denied";
        case ENOSPC: return "Disk full";
        default: return SystemMessage(err);
    }
}

// Offsets of the record's fields.
enum : std::size_t {
    // A string field takes its capacity plus one length byte, which fixes the next offset: 6 + 11
    // = 17 for a string[10], 78 + 16 = 94 for a string[15]. These numbers are the file format, so
    // moving one makes existing files decode wrongly.
    oNoSize = 0, oProp = 1, oUser = 2, oPropProc = 3, oSm = 4, oMm = 5,
    oSMaks = 6, oSWidth = 17, oSHeight = 28, oSProc = 39, oSmText = 50, oMmText = 61,
    oAddTrumb = 72, oAddNewWord = 73, oNumAvt = 74, oNumPol = 75, oNoCh = 76, oPref = 77,
    oNNewName = 78, oNewCifr = 94, oPrefText = 110,
    oPred = 126, oNoPred = 127,
    oJpg = 128, oGif = 129, oBmp = 130, oTga = 131, oTiff = 132, oPng = 133,
    oFilter = 136, oQuality = 140,
    oVP = 144, oVL = 145, oNP = 146, oNL = 147,
};

// Used both for the length check up front and as the handler given to the bounded reader, so
// either way of running out of bytes gives the same error.
[[noreturn]] void RecordTooShort() { throw EInOutError("Read beyond end of file"); }

// A short string of the record: a length byte, then `capacity` bytes of room
// (a longer length is cut to the room).
std::string ReadString(const ByteReader& rec, std::size_t offset, std::size_t capacity) {
    // The sub-reader spans just this field, and the length is cut before any text is read. A
    // length byte of 200 in a string[10] therefore reads 10 bytes and does not run into the next
    // field.
    ByteReader field = rec.at(offset, capacity + 1);
    const std::size_t len = std::min<std::size_t>(field.u8(), capacity);
    const auto bytes = field.bytes(len);
    return Cp1251ToUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Any non-zero byte counts as checked, although the encoder writes only 0 or 1.
bool ReadFlag(const ByteReader& rec, std::size_t offset) { return rec.at(offset, 1).u8() != 0; }

// The cut is made after conversion, where each character is one byte, so it cannot split a
// character. The room behind a shorter text is not cleared here; it is zero because the encoder
// starts from a zeroed record. The caller must make sure that offset + 1 + capacity lies inside
// the record.
void WriteString(std::uint8_t* rec, std::size_t offset, std::size_t capacity, const std::string& utf8) {
    std::string bytes = Utf8ToCp1251(utf8);
    if (bytes.size() > capacity) bytes.resize(capacity);
    rec[offset] = static_cast<std::uint8_t>(bytes.size());
    std::memcpy(rec + offset + 1, bytes.data(), bytes.size());
}

std::int32_t ReadInt32(const ByteReader& rec, std::size_t offset) { return rec.at(offset, 4).i32le(); }

// The value is made unsigned before shifting, and the bytes are placed one by one, so the result
// does not depend on the machine's byte order. An index of -1 is stored as four 0xFF bytes and
// ReadInt32 returns it as -1.
void WriteInt32(std::uint8_t* rec, std::size_t offset, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) rec[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Applies one exclusive group: the buttons in the order the dialogs take
// them; the last marked one wins, none marked leaves `none`.
template <typename E, std::size_t N>
E ApplyGroup(const ByteReader& rec, const std::pair<std::size_t, E> (&order)[N], E none) {
    E result = none;
    // The loop must not stop at the first mark: running to the end is what lets a later entry
    // override an earlier one. The order of the caller's table is therefore part of the behaviour.
    for (const auto& [offset, value] : order)
        if (ReadFlag(rec, offset)) result = value;
    return result;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view bytes) {
    std::string out;
    // Two bytes per character covers Cyrillic letters; the few characters that need three, such as
    // U+20AC, may make the string grow.
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const char32_t c = ByteToCodePoint(static_cast<std::uint8_t>(ch));
        // Separates the unassigned byte from a genuine zero byte, which passes through as a NUL
        // character.
        if (c == 0 && ch != 0)
            out += '?';
        else
            AppendUtf8(out, c);
    }
    return out;
}

std::string Utf8ToCp1251(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        int extra = 0;
        char32_t c = 0;
        // The lead byte tells how many continuation bytes follow, and the mask keeps its payload
        // bits. A stray continuation byte matches none of the patterns and falls to the last
        // branch.
        if ((b & 0xE0) == 0xC0) extra = 1, c = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) extra = 2, c = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) extra = 3, c = b & 0x07;
        else {
            out += '?';
            ++i;
            continue;
        }
        // The last byte of the sequence must lie inside the text; this has to be known before the
        // loop indexes ahead.
        bool ok = i + static_cast<std::size_t>(extra) < s.size();
        // Each continuation byte adds six bits. For D0 96, c starts as 0x10 and becomes (0x10 <<
        // 6) | 0x16 = 0x416, which is stored as 0xC6.
        for (int k = 1; ok && k <= extra; ++k) {
            const auto cb = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
            if ((cb & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (cb & 0x3F);
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out += CodePointToByte(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// The length is checked before the first field is assigned, so a short record leaves `o` as it
// was. Bytes beyond the record are ignored.
void DecodeSettingsRecord(const std::uint8_t* bytes, std::size_t size, JobOptions& o) {
    if (size < kSettingsRecordSize) RecordTooShort();
    // Every field is read through a bounded reader of the record.
    const ByteReader rec({bytes, kSettingsRecordSize}, RecordTooShort);

    // The entries do not follow the record's offsets, and their order breaks ties: with both JPG
    // and GIF marked the result is Jpg, because it comes later here. Sorting this table would
    // change how such records are read.
    static const std::pair<std::size_t, OutputFormat> formats[] = {
        {oBmp, OutputFormat::Bmp}, {oGif, OutputFormat::Gif},   {oJpg, OutputFormat::Jpg},
        {oTga, OutputFormat::Tga}, {oTiff, OutputFormat::Tiff}, {oPng, OutputFormat::Png}};
    o.format = ApplyGroup(rec, formats, OutputFormat::None);

    // The index comes from a file and is later meant to pick a list item, so it is checked against
    // the present list; -1 stands for no selection.
    const std::int32_t filter = ReadInt32(rec, oFilter);
    o.filterIndex = filter >= 0 && filter < static_cast<std::int32_t>(kFilterItems.size()) ? filter : -1;
    const std::int32_t quality = ReadInt32(rec, oQuality);
    o.qualityIndex = quality >= 0 && quality < static_cast<std::int32_t>(kQualityItems.size()) ? quality : -1;
    o.qualityText.clear();

    // NoCh comes first, so any other marked naming flag overrides it; Prefix comes last and
    // overrides all the others.
    static const std::pair<std::size_t, NamingRule> names[] = {
        {oNoCh, NamingRule::NoChange}, {oAddNewWord, NamingRule::AddWord}, {oAddTrumb, NamingRule::AddThumb},
        {oNumAvt, NamingRule::NumAuto}, {oNumPol, NamingRule::NumFrom},    {oPref, NamingRule::Prefix}};
    o.naming = ApplyGroup(rec, names, NamingRule::None);
    o.newName = ReadString(rec, oNNewName, 15);
    o.newCifr = ReadString(rec, oNewCifr, 15);
    o.prefix = ReadString(rec, oPrefText, 15);

    // The two boxes keep each other complementary; CheckBoxNoPred is
    // applied last, so its mark decides.
    o.replaceWithoutWarning = ReadFlag(rec, oNoPred);
    // The Pred byte is not read at all: the warning flag is derived from NoPred, so the two
    // options cannot disagree after decoding.
    o.warnBeforeReplace = !o.replaceWithoutWarning;

    // NoSize follows User and Prop here although its byte is first in the record, so it wins over
    // those two but loses to a marked Percent, Centimetres or Millimetres.
    static const std::pair<std::size_t, SizeRule> sizes[] = {
        {oUser, SizeRule::User},         {oProp, SizeRule::Pixels},   {oNoSize, SizeRule::NoSize},
        {oPropProc, SizeRule::Percent}, {oSm, SizeRule::Centimetres}, {oMm, SizeRule::Millimetres}};
    o.size = ApplyGroup(rec, sizes, SizeRule::None);
    o.sMaks = ReadString(rec, oSMaks, 10);
    o.sWidth = ReadString(rec, oSWidth, 10);
    o.sHeight = ReadString(rec, oSHeight, 10);
    o.sProc = ReadString(rec, oSProc, 10);
    o.sm = ReadString(rec, oSmText, 10);
    o.mm = ReadString(rec, oMmText, 10);

    static const std::pair<std::size_t, LogoCorner> corners[] = {
        {oVP, LogoCorner::TopRight}, {oVL, LogoCorner::TopLeft},
        {oNP, LogoCorner::BottomRight}, {oNL, LogoCorner::BottomLeft}};
    o.corner = ApplyGroup(rec, corners, LogoCorner::None);
}

// Zero-filling gives the reserved bytes and the unused string room a fixed value, so equal options
// give equal records. Each exclusive group gets at most one mark, and a None value leaves its
// group clear, which the decoder turns back into None. Options without a field, such as
// qualityText and onlyShrink, are not saved.
std::array<std::uint8_t, kSettingsRecordSize> EncodeSettingsRecord(const JobOptions& o) {
    std::array<std::uint8_t, kSettingsRecordSize> rec{};
    std::uint8_t* r = rec.data();
    r[oNoSize] = o.size == SizeRule::NoSize;
    r[oProp] = o.size == SizeRule::Pixels;
    r[oUser] = o.size == SizeRule::User;
    r[oPropProc] = o.size == SizeRule::Percent;
    r[oSm] = o.size == SizeRule::Centimetres;
    r[oMm] = o.size == SizeRule::Millimetres;
    WriteString(r, oSMaks, 10, o.sMaks);
    WriteString(r, oSWidth, 10, o.sWidth);
    WriteString(r, oSHeight, 10, o.sHeight);
    WriteString(r, oSProc, 10, o.sProc);
    WriteString(r, oSmText, 10, o.sm);
    WriteString(r, oMmText, 10, o.mm);
    r[oAddTrumb] = o.naming == NamingRule::AddThumb;
    r[oAddNewWord] = o.naming == NamingRule::AddWord;
    r[oNumAvt] = o.naming == NamingRule::NumAuto;
    r[oNumPol] = o.naming == NamingRule::NumFrom;
    r[oNoCh] = o.naming == NamingRule::NoChange;
    r[oPref] = o.naming == NamingRule::Prefix;
    WriteString(r, oNNewName, 15, o.newName);
    WriteString(r, oNewCifr, 15, o.newCifr);
    WriteString(r, oPrefText, 15, o.prefix);
    r[oPred] = o.warnBeforeReplace;
    r[oNoPred] = o.replaceWithoutWarning;
    r[oJpg] = o.format == OutputFormat::Jpg;
    r[oGif] = o.format == OutputFormat::Gif;
    r[oBmp] = o.format == OutputFormat::Bmp;
    r[oTga] = o.format == OutputFormat::Tga;
    r[oTiff] = o.format == OutputFormat::Tiff;
    r[oPng] = o.format == OutputFormat::Png;
    // Both indexes are stored without a range check; the decoder does that check when the record
    // is read.
    WriteInt32(r, oFilter, o.filterIndex);
    WriteInt32(r, oQuality, o.qualityIndex);
    r[oVP] = o.corner == LogoCorner::TopRight;
    r[oVL] = o.corner == LogoCorner::TopLeft;
    r[oNP] = o.corner == LogoCorner::BottomRight;
    r[oNL] = o.corner == LogoCorner::BottomLeft;
    return rec;
}

bool ReadSettingsFile(const std::filesystem::path& path, JobOptions& options, bool requireWritable) {
    std::error_code ec;
    // This overload reports errors through `ec` instead of throwing, so a failed check also ends
    // here with false.
    if (!std::filesystem::exists(path, ec)) return false;
    const int fd = ::open(path.c_str(), (requireWritable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) throw EInOutError(IoText(errno));
    std::uint8_t rec[kSettingsRecordSize];
    std::size_t got = 0;
    int err = 0;
    // A read may deliver fewer bytes than asked for, so it is repeated until the record is full.
    // An interrupted call is retried, and end of file leaves `got` short, which the decoder then
    // reports.
    while (got < sizeof rec) {
        const ssize_t n = ::read(fd, rec + got, sizeof rec - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once because the close below may overwrite errno.
            err = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (err != 0) throw EInOutError(IoText(err));
    // Decoding works on a copy, so an exception leaves the caller's options unchanged. Starting
    // from the current values also carries over those options the record does not hold.
    JobOptions updated = options;
    DecodeSettingsRecord(rec, got, updated);
    options = std::move(updated);
    return true;
}

void WriteSettingsFile(const std::filesystem::path& path, const JobOptions& options) {
    std::vector<std::uint8_t> bytes;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        // The record is written over the file's first bytes, so the file
        // must open for reading and writing: a read-only file is refused, not
        // replaced by the rename.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw EInOutError(IoText(errno));
        std::uint8_t buf[65536];
        // The whole file is read, not just the record, because the rename replaces the file and
        // any bytes past the record would otherwise be lost.
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                ::close(fd);
                throw EInOutError(IoText(err));
            }
            if (n == 0) break;
            bytes.insert(bytes.end(), buf, buf + n);
        }
        ::close(fd);
    } else if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // Only ever lengthens: a new or 100-byte file becomes 148 bytes, while a 200-byte file keeps
    // its last 52 bytes after the copy below.
    if (bytes.size() < kSettingsRecordSize) bytes.resize(kSettingsRecordSize, 0);
    const auto rec = EncodeSettingsRecord(options);
    std::memcpy(bytes.data(), rec.data(), rec.size());
    // Stream errors are turned into EInOutError, so callers handle a failed write like a failed
    // open or read.
    try {
        WriteFileAtomically(path, [&](TStream& s) { s.WriteBuffer(bytes.data(), bytes.size()); });
    } catch (const EStreamError& e) {
        throw EInOutError(e.Message());
    }
}

std::filesystem::path DefaultSettingsPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // An unset, empty or relative XDG_CONFIG_HOME is passed over in favour of HOME. Without a
    // usable HOME the path is relative to the current directory.
    if (xdg && *xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : ".") / ".config";
    }
    return base / "velmaro" / "Setting.dat";
}

}  // namespace velmaro
