// Takes the screenshots of docs/screenshots: shows each window of the
// program in turn on the running X display and captures it with
// ImageMagick's import. Run through docs/screenshots/make.sh (Xvfb).
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <QLineEdit>
#include <QProgressBar>

#include "app/app_icon.h"
#include "app/form_gl.h"
#include "dialogs/form_abaut.h"
#include "dialogs/form_format.h"
#include "dialogs/form_logotip.h"
#include "dialogs/form_name.h"
#include "dialogs/form_outfolder.h"
#include "dialogs/form_size.h"

using namespace velmaro::gui;

namespace {
QString gOut;

bool Capture(QWidget* w, const QString& name) {
    QTest::qWait(400);
    QRect g = w->frameGeometry();
    const QString crop = QStringLiteral("%1x%2+%3+%4").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y());
    const int rc = QProcess::execute(QStringLiteral("import"),
                                     {"-window", "root", "-crop", crop, "+repage", gOut + "/" + name + ".png"});
    if (rc != 0) qWarning("import failed for %s", qPrintable(name));
    return rc == 0;
}
}  // namespace

int main(int argc, char** argv) {
    gOut = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    gOut = QDir(gOut).absolutePath();
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());
    QDir(home.path()).mkpath(QStringLiteral("Desktop/Фото/Отпуск 2024"));
    QDir(home.path()).mkpath(QStringLiteral("Desktop/Уменьшенные"));
    QApplication app(argc, argv);
    SetupApplication(app);
    auto gl = CreateWindows();
    gl->show();
    if (!QTest::qWaitForWindowExposed(gl.get())) return 1;
    // What a user's fields look like after a choice.
    gl->EditInput->setText(QStringLiteral("/home/user/Изображения/Отпуск 2024"));
    gl->EditOut->setText(QStringLiteral("/home/user/Рабочий стол/Уменьшенные"));
    gl->ProgressBar1->setValue(66);
    bool ok = Capture(gl.get(), QStringLiteral("main"));
    gl->ProgressBar1->setValue(0);

    const std::pair<QDialog*, const char*> dialogs[] = {
        {gl->FormFormat, "format"},       {gl->FormName, "name"},   {gl->FormSize, "size"},
        {gl->FormOutFolder, "outfolder"}, {gl->FormAbaut, "about"}, {gl->FormLogotip, "logo"},
    };
    for (auto [d, name] : dialogs) {
        d->show();
        if (!QTest::qWaitForWindowExposed(d)) return 1;
        if (d == gl->FormOutFolder) QTest::qWait(500);  // the folder tree fills in the background
        ok = Capture(d, QString::fromLatin1(name)) && ok;
        d->hide();
    }

    // The help menu, opened.
    QMenuBar* bar = gl->menuBar();
    const QRect item = bar->actionGeometry(gl->N5->menuAction());
    gl->N5->popup(bar->mapToGlobal(item.bottomLeft()));
    if (!QTest::qWaitForWindowExposed(gl->N5)) return 1;
    QTest::qWait(300);
    const QRect frame = gl->frameGeometry().united(gl->N5->geometry());
    QTest::qWait(200);
    const QString crop = QStringLiteral("%1x%2+%3+%4").arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y());
    ok = QProcess::execute("import", {"-window", "root", "-crop", crop, "+repage", gOut + "/menu.png"}) == 0 && ok;
    gl->N5->hide();
    return ok ? 0 : 1;
}
