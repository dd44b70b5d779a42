// Where the window program keeps Setting.dat and how it reads and writes it;
// the record itself is the engine's codec (engine/settings_record.h).
#pragma once

#include <QString>

#include "engine/job_options.h"

namespace velmaro::gui {

// <configuration folder>/Setting.dat, for example ~/.config/velmaro/Setting.dat.
QString SettingsFilePath();

// Reads the file into `options` when it exists (false when not). The file
// must open for reading and writing. Throws velmaro::EInOutError with the
// input/output error text; `options` is then unchanged.
bool ReadSettings(JobOptions& options);

// Writes the record of `options`, keeping a longer file's tail, creating
// the folder first. A file that cannot be opened for reading and writing
// (a read-only one included) is not replaced. Throws velmaro::EInOutError.
void WriteSettings(const JobOptions& options);

}  // namespace velmaro::gui
