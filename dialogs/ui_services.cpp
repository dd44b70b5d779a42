#include "dialogs/ui_services.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

namespace velmaro::gui {

namespace {
TUiServices gStandard;
TUiServices* gCurrent = &gStandard;

int ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QString::fromUtf8(kAppTitle), text, buttons, owner);
    return box.exec();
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
    dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The case-insensitive patterns are long and hard to read: show the
    // descriptions alone.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(filters);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

bool TUiServices::OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

TUiServices& TUiServices::Current() { return *gCurrent; }

void TUiServices::Install(TUiServices* services) { gCurrent = services ? services : &gStandard; }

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
