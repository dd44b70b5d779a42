#include "dialogs/ui_services.h"

#include <algorithm>
#include <climits>

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QProcess>
#include <QSplitter>
#include <QTreeView>

#include "dialogs/folder_tree_model.h"

namespace velmaro::gui {

namespace {
TUiServices gStandard;
TUiServices* gCurrent = &gStandard;

int ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QString::fromUtf8(kAppTitle), text, buttons, owner);
    // File names, paths and addresses in a message can be copied.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    return box.exec();
}

// The MIME type whose default program opens `url`: the file's own type for a
// local file, the scheme's handler type for a link.
QString HandlerType(const QUrl& url) {
    if (url.isLocalFile()) return QMimeDatabase().mimeTypeForFile(url.toLocalFile()).name();
    return QStringLiteral("x-scheme-handler/") + url.scheme();
}

// Whether the desktop names a default program for `mimeType`. Opening a link
// without one starts xdg-open, which fails with no more than a line on
// standard error while the call itself reports success. Without xdg-mime
// the answer is left to the opening itself.
bool HasDefaultProgram(const QString& mimeType) {
    QProcess query;
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mimeType});
    if (!query.waitForStarted(3000)) return true;
    if (!query.waitForFinished(5000)) {
        query.kill();
        query.waitForFinished(1000);
        return true;
    }
    return query.exitStatus() == QProcess::NormalExit && !query.readAllStandardOutput().trimmed().isEmpty();
}

// The file dialog's sizes and dates in the program's language and locale
// (the dialog itself formats them by the system's locale, "1,000 bytes").
class TLocalSizesAndDates : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || (index.column() != 1 && index.column() != 3))
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == 1) return files->isDir(source) ? QString() : QLocale().formattedDataSize(files->size(source));
        return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
    }
};

// The dialog's side bar lists the places of the output folder tree, wide
// enough for their names; in the detail view the name column takes what the
// others leave, and they are as wide as their contents.
void FitColumns(QFileDialog& dialog) {
    dialog.setSidebarUrls({QUrl(QStringLiteral("file:")), QUrl::fromLocalFile(QDir::homePath()),
                           QUrl::fromLocalFile(DesktopFolderPath())});
    if (auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter")))
        splitter->setSizes({170, std::max(dialog.width() - 170, 200)});
    auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!details) return;
    QHeaderView* header = details->header();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(40);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int c = 1; c < header->count(); ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
}
}  // namespace

void TUiServices::Message(QWidget* owner, const QString& text) {
    ShowBox(owner, QMessageBox::NoIcon, text, QMessageBox::Ok);
}

bool TUiServices::Question(QWidget* owner, const QString& text) {
    return ShowBox(owner, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TUiServices::Error(QWidget* owner, const QString& text) {
    ShowBox(owner, QMessageBox::Critical, text, QMessageBox::Ok);
}

QStringList TUiServices::OpenFiles(QWidget* owner, const QString& title, const QStringList& filters, bool multiple,
                                   const QString& folder) {
    QFileDialog dialog(owner, title, folder);
    // Qt's own dialog, never the desktop's: it speaks the program's
    // language, and it lists the files in an order the program can see.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The case-insensitive patterns are long and hard to read: show the
    // descriptions alone.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(filters);
    dialog.setProxyModel(new TLocalSizesAndDates(&dialog));
    dialog.resize(dialog.sizeHint().expandedTo(QSize(640, 400)));
    FitColumns(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    return InViewOrder(dialog, dialog.selectedFiles());
}

bool TUiServices::OpenUrl(const QUrl& url) {
    if (!HasDefaultProgram(HandlerType(url))) return false;
    return QDesktopServices::openUrl(url);
}

TUiServices& TUiServices::Current() { return *gCurrent; }

void TUiServices::Install(TUiServices* services) { gCurrent = services ? services : &gStandard; }

void OpenLinkOrShowAddress(QWidget* owner, const QUrl& url) {
    if (TUiServices::Current().OpenUrl(url)) return;
    const QString address =
        url.scheme() == QLatin1String("mailto") ? url.path() : url.toString(QUrl::PreferLocalFile);
    TUiServices::Current().Message(
        owner, QStringLiteral("Не удалось открыть ссылку: нет программы, которая её откроет.\nАдрес: ") + address);
}

QStringList InViewOrder(const QFileDialog& dialog, const QStringList& chosen) {
    // The dialog's list and detail views both show its file system model in
    // the model's row order, which follows the sorting the user chose.
    const auto* model = dialog.findChild<const QFileSystemModel*>();
    if (!model) return chosen;
    std::vector<std::pair<int, QString>> ranked;
    ranked.reserve(static_cast<std::size_t>(chosen.size()));
    for (const QString& file : chosen) {
        const QModelIndex index = model->index(file);
        ranked.emplace_back(index.isValid() ? index.row() : INT_MAX, file);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList ordered;
    for (auto& r : ranked) ordered << r.second;
    return ordered;
}

QString CaseInsensitiveFilter(const QString& description, const QStringList& patterns) {
    QStringList out;
    for (const QString& pattern : patterns) {
        QString p;
        for (const QChar c : pattern) {
            if (c.isLetter())
                p += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
            else
                p += c;
        }
        out << p;
    }
    return description + QStringLiteral(" (") + out.join(QLatin1Char(' ')) + QLatin1Char(')');
}

}  // namespace velmaro::gui
