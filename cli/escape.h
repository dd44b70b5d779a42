// Names in the program's messages, shown so that no name can forge a line.
#pragma once

#include <string>

namespace velmaro::cli {

// A name or message as ls -b shows a file name: control characters and the
// backslash as C escapes (\n, \t, \033, ...), so that a name cannot move the
// cursor, clear the screen or forge a line of its own.
std::string Escaped(const std::string& text);

}  // namespace velmaro::cli
