#include "dialogs/settings_file.h"

#include <QFileInfo>
#include <QStandardPaths>

#include "engine/settings_record.h"
#include "platform/errors.h"

namespace velmaro::gui {

namespace {
std::filesystem::path Path() { return std::filesystem::path(SettingsFilePath().toStdString()); }
}  // namespace

QString SettingsFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/Setting.dat");
}

bool ReadSettings(JobOptions& options) { return ReadSettingsFile(Path(), options, true); }

void WriteSettings(const JobOptions& options) {
    // The record is written over the file's first bytes, so the file must
    // open for reading and writing: a read-only file stays as it is and the
    // error is shown. Opening it as the reader does gives the same error
    // text; a short file opens and is then written whole.
    if (QFileInfo::exists(SettingsFilePath())) {
        JobOptions scratch;
        try {
            ReadSettingsFile(Path(), scratch, true);
        } catch (const EInOutError& e) {
            if (e.Message() != "Read beyond end of file") throw;
        }
    }
    WriteSettingsFile(Path(), options);
}

}  // namespace velmaro::gui
