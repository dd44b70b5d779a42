// The settings file Setting.dat in the user's configuration folder: reading
// the whole record into memory and writing it over the file's first bytes.
#pragma once

#include <QString>

#include "dialogs/settings_codec.h"

namespace velmaro::gui {

// <configuration folder>/Setting.dat, for example ~/.config/velmaro/Setting.dat.
QString SettingsFilePath();

// Reads the first 148 bytes of the file. The file must open for reading and
// writing. Throws velmaro::Exception with the text to show: the open error
// (file name and the system's reason), or EInOutError "Read beyond end of
// file" for a shorter file.
SettingsRecordBytes ReadSettingsFile(const QString& path);

// Writes the record over the first 148 bytes of an existing file, keeping
// its longer tail, or creates the file (and its folder) with the record
// alone. The new content replaces the file only once it is complete. Throws
// velmaro::Exception with the text to show.
void WriteSettingsFile(const QString& path, const SettingsRecordBytes& record);

}  // namespace velmaro::gui
