// The settings record Setting.dat: one fixed 148-byte record holding the
// options of the format, name and size dialogs and the logo corner. This is
// the pure codec between the record's bytes and JobOptions, plus reading and
// writing the file; the window program and the command line both use it.
//
// Layout (little-endian): flags are one byte (1 checked, 0 clear); a
// string[n] is a length byte and n bytes of Windows-1251 text; int32 signed.
//   0..5     size rule flags: NoSize, Prop, User, PropProc, Sm, Mm
//   6..71    six string[10]: SMaks, SWidth, SHeight, SProc, Sm, Mm
//   72..77   naming flags: AddTrumb, AddNewWord, NumAvt, NumPol, NoCh, Pref
//   78..125  three string[15]: NNewName, NewCifr, Pref
//   126,127  overwrite flags: Pred, NoPred
//   128..133 format flags: JPG, GIF, BMP, TGA, TIFF, PNG
//   134,135  reserved (0)
//   136      int32 filter index, 140 int32 quality index
//   144..147 corner flags: VP (top right), VL (top left), NP, NL
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job_options.h"

namespace velmaro {

inline constexpr std::size_t kSettingsRecordSize = 148;

// Applies a record to `options` the way the dialogs take it: within each
// exclusive group the button applied last among the marked ones wins, a
// group with no mark ends with nothing checked; the overwrite pair ends
// complementary (both marked: replace without warning; none: warn); a list
// index outside its list leaves no item selected; a length byte beyond its
// field is cut to the field. Options not in the record are left as they
// are; the quality text is cleared so the list item counts. Throws
// EInOutError "Read beyond end of file" when fewer than 148 bytes are given.
void DecodeSettingsRecord(const std::uint8_t* data, std::size_t size, JobOptions& options);

// The record for `options`, starting from zero bytes; texts converted to
// Windows-1251 ("?" for a character it lacks) and cut to their fields.
std::array<std::uint8_t, kSettingsRecordSize> EncodeSettingsRecord(const JobOptions& options);

// Reads the settings file into `options`. Returns false, changing nothing,
// when no file exists. A file shorter than a record, or one that cannot be
// opened (for reading and writing when `requireWritable`, as the window
// program opens it), throws EInOutError with the input/output error text and
// leaves `options` unchanged.
bool ReadSettingsFile(const std::filesystem::path& path, JobOptions& options, bool requireWritable = true);

// Writes the record over the first 148 bytes of the file, keeping any bytes
// beyond them, or creates a 148-byte file (creating its folder). Written
// through a temporary file and a rename. An existing file must open for
// reading and writing ("File access denied" for a read-only one, which stays
// as it is). Throws EInOutError on failure.
void WriteSettingsFile(const std::filesystem::path& path, const JobOptions& options);

// $XDG_CONFIG_HOME/velmaro/Setting.dat, else ~/.config/velmaro/Setting.dat.
std::filesystem::path DefaultSettingsPath();

// Windows-1251 <-> UTF-8 by our own table. Decoding never fails (the one
// unassigned byte, 0x98, becomes "?"); encoding gives "?" for every
// character without a Windows-1251 byte and for each invalid UTF-8 byte.
std::string Cp1251ToUtf8(std::string_view bytes);
std::string Utf8ToCp1251(std::string_view utf8);

}  // namespace velmaro
