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

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QTreeView>

#include "app/app_icon.h"
#include "app/form_gl.h"
#include "dialogs/form_abaut.h"
#include "dialogs/form_format.h"
#include "dialogs/form_help.h"
#include "dialogs/form_logotip.h"
#include "dialogs/form_name.h"
#include "dialogs/form_outfolder.h"
#include "dialogs/form_size.h"
#include "dialogs/ui_services.h"

using namespace velmaro::gui;

namespace {
// Absolute folder that receives the PNG files. main sets it once, before the first capture, and
// the later steps read it.
QString gOut;

// Cuts the window's frame rectangle out of a shot of the whole root window, so the title bar is in
// the picture, and so is anything that lies over the window. A 400 by 300 frame at (10, 20) gives
// the crop "400x300+10+20". Returns false when import ends with a nonzero code, which includes the
// negative codes QProcess gives when the program cannot be started or crashes.
bool Capture(QWidget* w, const QString& name) {
    // qWait keeps handling events, so the window gets painted before the screen is read; a plain
    // sleep would block that.
    QTest::qWait(400);
    QRect g = w->frameGeometry();
    const QString crop = QStringLiteral("%1x%2+%3+%4").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y());
    // +repage drops the offset that -crop leaves in the image, so the PNG canvas is just the size
    // of the frame.
    const int rc = QProcess::execute(QStringLiteral("import"),
                                     {"-window", "root", "-crop", crop, "+repage", gOut + "/" + name + ".png"});
    if (rc != 0) qWarning("import failed for %s", qPrintable(name));
    return rc == 0;
}

// Captures the next modal window under `name`, then presses its button
// `close` (a standard button of a message box or a dialog button box).
void CaptureModal(const QString& name, bool& ok, std::function<void(QWidget*)> close) {
    // The timer has to be set before the call that opens the modal window, because that call
    // blocks; the timer then fires inside the window's own event loop. `ok` is held by reference
    // and must outlive that loop, and `close` must end it, or the blocked call does not return.
    QTimer::singleShot(300, [name, &ok, close = std::move(close)] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) {
            ok = false;
            return;
        }
        // Capture stands to the left of &&, so the picture is still taken after an earlier one
        // failed.
        ok = Capture(w, name) && ok;
        close(w);
    });
}
}  // namespace

int main(int argc, char** argv) {
    gOut = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    gOut = QDir(gOut).absolutePath();
    // Declared before the application and the windows, so it is destroyed after them and the
    // folder lasts as long as they do.
    QTemporaryDir home;
    // Set before the QApplication exists, so that home and configuration paths lead into the
    // temporary folder and not into the real user's files.
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());
    QDir(home.path()).mkpath(QStringLiteral("Desktop/Фото/Отпуск 2024"));
    QDir(home.path()).mkpath(QStringLiteral("Desktop/Уменьшенные"));
    const QString photos = home.path() + QStringLiteral("/Desktop/Фото/Отпуск 2024");
    for (const char* name : {"IMG_0012.JPG", "IMG_0013.JPG", "IMG_0101.JPG", "море закат.jpg", "панорама.tif", "план.png"}) {
        QFile f(photos + QLatin1Char('/') + QString::fromUtf8(name));
        // Filler, no real image data: the files are there to be listed in the file dialog with a
        // size.
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(150000, 'x'));
    }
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
    // Back to zero, since the window stays on the screen during the later captures.
    gl->ProgressBar1->setValue(0);

    const std::pair<QDialog*, const char*> dialogs[] = {
        {gl->FormFormat, "format"},       {gl->FormName, "name"},   {gl->FormSize, "size"},
        {gl->FormOutFolder, "outfolder"}, {gl->FormAbaut, "about"}, {gl->FormLogotip, "logo"},
    };
    for (auto [d, name] : dialogs) {
        d->show();
        if (!QTest::qWaitForWindowExposed(d)) return 1;
        if (d == gl->FormOutFolder) {
            // The user's places at the top, the root opened.
            auto* tree = gl->FormOutFolder->ShellTreeViewPol;
            // Row 2 is the file system root, after the desktop and the home folder. That order
            // depends on the Desktop folder made above; without it the root would be row 1.
            tree->expand(tree->model()->index(2, 0));
            tree->scrollToTop();
        }
        ok = Capture(d, QString::fromLatin1(name)) && ok;
        d->hide();
    }

    // The platform's own windows, in Russian.
    CaptureModal(QStringLiteral("question"), ok,
                 [](QWidget* w) { static_cast<QMessageBox*>(w)->button(QMessageBox::No)->click(); });
    // Blocks until the handler set above has taken the picture and pressed No.
    TUiServices::Current().Question(gl.get(), QStringLiteral("Файл существует! Заменить?"));
    CaptureModal(QStringLiteral("filedialog"), ok, [](QWidget* w) {
        w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    });
    TUiServices::Current().OpenFiles(gl.get(), QStringLiteral("Выберите файл или файлы для обработки"),
                                     {CaseInsensitiveFilter(QStringLiteral("Все поддерживаемые файлы"),
                                                            {"*.BMP", "*.JPG", "*.TIF", "*.PNG"})},
                                     true, photos);

    // The program's own help window.
    TFormHelp help(gl.get());
    help.ShowPage(QCoreApplication::applicationDirPath() + QStringLiteral("/../../app/VelmaroHLP.html"));
    if (!QTest::qWaitForWindowExposed(&help)) return 1;
    ok = Capture(&help, QStringLiteral("help")) && ok;
    help.hide();

    // The help menu, opened.
    QMenuBar* bar = gl->menuBar();
    const QRect item = bar->actionGeometry(gl->N5->menuAction());
    // popup returns at once, unlike exec, so the capture can follow in plain sequence.
    gl->N5->popup(bar->mapToGlobal(item.bottomLeft()));
    if (!QTest::qWaitForWindowExposed(gl->N5)) return 1;
    QTest::qWait(300);
    // Covers window and open menu together. A window of 600x400 at (0, 0) and a menu of 200x500 at
    // (50, 40) unite to 600x540 at (0, 0), so a menu that hangs out below the window is not cut
    // off.
    const QRect frame = gl->frameGeometry().united(gl->N5->geometry());
    QTest::qWait(200);
    const QString crop = QStringLiteral("%1x%2+%3+%4").arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y());
    ok = QProcess::execute("import", {"-window", "root", "-crop", crop, "+repage", gOut + "/menu.png"}) == 0 && ok;
    gl->N5->hide();
    // A failed capture does not stop the run; it shows up here as exit code 1.
    return ok ? 0 : 1;
}
