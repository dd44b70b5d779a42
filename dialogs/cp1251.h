// Conversion between UTF-8 and the Windows-1251 code page of the settings
// record, with the program's own table.
#pragma once

#include <string>

namespace velmaro::gui {

// Each byte to its character; the one unassigned byte (0x98) becomes "?".
std::string Cp1251ToUtf8(const std::string& bytes);
// Each character to its byte; a character without one becomes "?".
// Malformed UTF-8 sequences count as one character each.
std::string Utf8ToCp1251(const std::string& utf8);

}  // namespace velmaro::gui
