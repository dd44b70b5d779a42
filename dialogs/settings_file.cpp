#include "dialogs/settings_file.h"

#include <filesystem>
#include <vector>

#include <QFileInfo>
#include <QStandardPaths>

#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro::gui {

namespace {
// A longer file is copied with its tail into the replacement up to this size.
constexpr std::int64_t kLargestCopiedFile = 1 << 20;
}  // namespace

QString SettingsFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/Setting.dat");
}

SettingsRecordBytes ReadSettingsFile(const QString& path) {
    TFileStream file(std::filesystem::path(path.toStdString()), TFileMode::fmOpenReadWrite);
    SettingsRecordBytes record{};
    std::size_t got = 0;
    while (got < record.size()) {
        const std::size_t n = file.Read(record.data() + got, record.size() - got);
        if (n == 0) throw EInOutError("Read beyond end of file");
        got += n;
    }
    return record;
}

void WriteSettingsFile(const QString& path, const SettingsRecordBytes& record) {
    const std::filesystem::path target(path.toStdString());
    std::vector<std::uint8_t> content(record.begin(), record.end());
    if (QFileInfo::exists(path)) {
        // The file must open for reading and writing, as when it is written
        // in place; its bytes beyond the record are kept.
        TFileStream file(target, TFileMode::fmOpenReadWrite);
        const std::int64_t size = file.Size();
        if (size > kLargestCopiedFile) {
            // Not ours to hold in memory: write the record in place.
            file.SetPosition(0);
            file.WriteBuffer(record.data(), record.size());
            file.Close();
            return;
        }
        if (size > static_cast<std::int64_t>(content.size())) {
            content.resize(static_cast<std::size_t>(size));
            file.SetPosition(static_cast<std::int64_t>(record.size()));
            file.ReadBuffer(content.data() + record.size(), content.size() - record.size());
        }
    } else {
        // The configuration folder is created before the first write.
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) throw EFCreateError(Format("Cannot create file \"%s\". %s", target.string(), ec.message()));
    }
    WriteFileAtomically(target, [&](TStream& out) { out.WriteBuffer(content.data(), content.size()); });
}

}  // namespace velmaro::gui
