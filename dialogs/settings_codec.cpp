/*
 * Converts between the fixed settings record and a JobOptions value, working only on bytes in
 * memory. Both directions share one set of offsets and paired helpers for flags, length-prefixed
 * strings and 32-bit numbers, so a field changed on one side must change on the other. A group of
 * exclusive choices is stored as one flag byte per choice: encoding marks at most the chosen one,
 * and decoding folds the flags back into a single enum value. Text is UTF-8 in the options and
 * CP1251 in the record.
 */
#include "dialogs/settings_codec.h"

#include <cstring>
#include <string>

#include "dialogs/cp1251.h"

namespace velmaro::gui {

namespace {
// Field offsets of the record.
enum : std::size_t {
    // A string field takes its length byte plus its capacity: oSMaks at 6 with string[10] ends at
    // 16, so oSWidth starts at 17. The string[15] fields step by 16, as from 78 to 94.
    oNoSize = 0, oProp = 1, oUser = 2, oPropProc = 3, oSm = 4, oMm = 5,
    oSMaks = 6, oSWidth = 17, oSHeight = 28, oSProc = 39, oSmText = 50, oMmText = 61,
    oAddTrumb = 72, oAddNewWord = 73, oNumAvt = 74, oNumPol = 75, oNoCh = 76, oPref = 77,
    oNNewName = 78, oNewCifr = 94, oPrefText = 110,
    oPred = 126, oNoPred = 127,
    oFJPG = 128, oFGIF = 129, oFBMP = 130, oFTGA = 131, oFTIFF = 132, oFPNG = 133,
    // Bytes 134 and 135 belong to no field; the two numbers take four bytes each.
    oFilter = 136, oQuality = 140,
    oVP = 144, oVL = 145, oNP = 146, oNL = 147,
};
constexpr std::size_t kSizeText = 10;  // string[10]
constexpr std::size_t kNameText = 15;  // string[15]

bool Flag(const SettingsRecordBytes& r, std::size_t at) { return r[at] != 0; }

std::string String(const SettingsRecordBytes& r, std::size_t at, std::size_t capacity) {
    std::size_t len = r[at];
    // Without this cut a damaged length byte such as 200 would read on through the following
    // fields and past the record's end.
    if (len > capacity) len = capacity;
    return Cp1251ToUtf8(std::string(reinterpret_cast<const char*>(r.data() + at + 1), len));
}

std::int32_t Int32(const SettingsRecordBytes& r, std::size_t at) {
    // The bytes are joined lowest first whatever the host's byte order, and widened before the
    // shift so that a high byte of 0x80 or more stays unsigned. FF FF FF FF becomes -1 through the
    // bit copy below.
    const std::uint32_t v = static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
                            static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
    std::int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

void PutFlag(SettingsRecordBytes& r, std::size_t at, bool v) { r[at] = v ? 1 : 0; }

void PutString(SettingsRecordBytes& r, std::size_t at, std::size_t capacity, const std::string& utf8) {
    std::string bytes = Utf8ToCp1251(utf8);
    // The cut follows the conversion, so capacity counts CP1251 bytes, one per character, and no
    // character is split. It also keeps the size within what the length byte can hold.
    if (bytes.size() > capacity) bytes.resize(capacity);
    r[at] = static_cast<std::uint8_t>(bytes.size());
    std::memcpy(r.data() + at + 1, bytes.data(), bytes.size());
}

void PutInt32(SettingsRecordBytes& r, std::size_t at, std::int32_t v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    for (int i = 0; i < 4; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
}

// The last marked choice in the loading order, or `none`.
template <class E, std::size_t N>
E LastMarked(const SettingsRecordBytes& r, const std::pair<std::size_t, E> (&order)[N], E none) {
    E result = none;
    // The loop has no early exit, because a later mark must replace an earlier one.
    for (const auto& [at, value] : order)
        if (Flag(r, at)) result = value;
    return result;
}

// With a count of 5, 4 stays 4 while 5 and -2 both give -1; an empty list gives -1 for every
// value.
int Index(std::int32_t v, std::size_t count) {
    return v >= 0 && static_cast<std::size_t>(v) < count ? static_cast<int>(v) : -1;
}
}  // namespace

JobOptions DecodeSettingsRecord(const SettingsRecordBytes& r, JobOptions o) {
    static const std::pair<std::size_t, OutputFormat> formats[] = {
        {oFBMP, OutputFormat::Bmp}, {oFGIF, OutputFormat::Gif}, {oFJPG, OutputFormat::Jpg},
        {oFTGA, OutputFormat::Tga}, {oFTIFF, OutputFormat::Tiff}, {oFPNG, OutputFormat::Png}};
    static const std::pair<std::size_t, NamingRule> names[] = {
        {oNoCh, NamingRule::NoChange}, {oAddNewWord, NamingRule::AddWord}, {oAddTrumb, NamingRule::AddThumb},
        {oNumAvt, NamingRule::NumAuto}, {oNumPol, NamingRule::NumFrom}, {oPref, NamingRule::Prefix}};
    // The table is deliberately not in offset order: with both oNoSize and oProp marked the result
    // is NoSize, whose entry comes later. Sorting by offset would turn that into Pixels.
    static const std::pair<std::size_t, SizeRule> sizes[] = {
        {oUser, SizeRule::User}, {oProp, SizeRule::Pixels}, {oNoSize, SizeRule::NoSize},
        {oPropProc, SizeRule::Percent}, {oSm, SizeRule::Centimetres}, {oMm, SizeRule::Millimetres}};
    static const std::pair<std::size_t, LogoCorner> corners[] = {
        {oVP, LogoCorner::TopRight}, {oVL, LogoCorner::TopLeft}, {oNP, LogoCorner::BottomRight},
        {oNL, LogoCorner::BottomLeft}};

    o.format = LastMarked(r, formats, OutputFormat::None);
    o.filterIndex = Index(Int32(r, oFilter), kFilterItems.size());
    o.qualityIndex = Index(Int32(r, oQuality), kQualityItems.size());
    o.naming = LastMarked(r, names, NamingRule::None);
    o.newName = String(r, oNNewName, kNameText);
    o.newCifr = String(r, oNewCifr, kNameText);
    o.prefix = String(r, oPrefText, kNameText);
    // The pair's click rules keep it complementary while it is loaded: the
    // second flag decides.
    o.replaceWithoutWarning = Flag(r, oNoPred);
    // oPred is not consulted: both flags clear gives a warning, both set gives replacement without
    // one.
    o.warnBeforeReplace = !o.replaceWithoutWarning;
    o.size = LastMarked(r, sizes, SizeRule::None);
    o.sMaks = String(r, oSMaks, kSizeText);
    o.sWidth = String(r, oSWidth, kSizeText);
    o.sHeight = String(r, oSHeight, kSizeText);
    o.sProc = String(r, oSProc, kSizeText);
    o.sm = String(r, oSmText, kSizeText);
    o.mm = String(r, oMmText, kSizeText);
    o.corner = LastMarked(r, corners, LogoCorner::None);
    return o;
}

SettingsRecordBytes EncodeSettingsRecord(const JobOptions& o) {
    // The zero start matters, since string tails and the bytes between fields are not written
    // afterwards.
    SettingsRecordBytes r{};
    PutFlag(r, oNoSize, o.size == SizeRule::NoSize);
    PutFlag(r, oProp, o.size == SizeRule::Pixels);
    PutFlag(r, oUser, o.size == SizeRule::User);
    PutFlag(r, oPropProc, o.size == SizeRule::Percent);
    PutFlag(r, oSm, o.size == SizeRule::Centimetres);
    PutFlag(r, oMm, o.size == SizeRule::Millimetres);
    PutString(r, oSMaks, kSizeText, o.sMaks);
    PutString(r, oSWidth, kSizeText, o.sWidth);
    PutString(r, oSHeight, kSizeText, o.sHeight);
    PutString(r, oSProc, kSizeText, o.sProc);
    PutString(r, oSmText, kSizeText, o.sm);
    PutString(r, oMmText, kSizeText, o.mm);
    PutFlag(r, oAddTrumb, o.naming == NamingRule::AddThumb);
    PutFlag(r, oAddNewWord, o.naming == NamingRule::AddWord);
    PutFlag(r, oNumAvt, o.naming == NamingRule::NumAuto);
    PutFlag(r, oNumPol, o.naming == NamingRule::NumFrom);
    PutFlag(r, oNoCh, o.naming == NamingRule::NoChange);
    PutFlag(r, oPref, o.naming == NamingRule::Prefix);
    PutString(r, oNNewName, kNameText, o.newName);
    PutString(r, oNewCifr, kNameText, o.newCifr);
    PutString(r, oPrefText, kNameText, o.prefix);
    PutFlag(r, oPred, o.warnBeforeReplace);
    PutFlag(r, oNoPred, o.replaceWithoutWarning);
    PutFlag(r, oFJPG, o.format == OutputFormat::Jpg);
    PutFlag(r, oFGIF, o.format == OutputFormat::Gif);
    PutFlag(r, oFBMP, o.format == OutputFormat::Bmp);
    PutFlag(r, oFTGA, o.format == OutputFormat::Tga);
    PutFlag(r, oFTIFF, o.format == OutputFormat::Tiff);
    PutFlag(r, oFPNG, o.format == OutputFormat::Png);
    // Indices are stored unchecked, as the range test belongs to decoding; -1 goes out as four FF
    // bytes and reads back as -1.
    PutInt32(r, oFilter, o.filterIndex);
    PutInt32(r, oQuality, o.qualityIndex);
    PutFlag(r, oVP, o.corner == LogoCorner::TopRight);
    PutFlag(r, oVL, o.corner == LogoCorner::TopLeft);
    PutFlag(r, oNP, o.corner == LogoCorner::BottomRight);
    PutFlag(r, oNL, o.corner == LogoCorner::BottomLeft);
    return r;
}

}  // namespace velmaro::gui
