// How the window program meets the desktop: the places at the top of the
// folder tree, Qt's own texts in Russian, the help page and links when no
// program opens them, and the order of the files chosen in the file dialog.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeView>

#include "dialogs/folder_tree_model.h"
#include "dialogs/form_abaut.h"
#include "dialogs/form_help.h"
#include "dialogs/form_outfolder.h"
#include "tests/gui/gui_test_support.h"

using namespace velmaro;
using namespace velmaro::gui;
using namespace velmaro::gui::test;

namespace {
// The labels of the top rows in the order shown, so one comparison covers names, order and number.
QStringList TopLevel(const QAbstractItemModel& m) {
    QStringList names;
    for (int r = 0; r < m.rowCount(); ++r) names << m.index(r, 0).data().toString();
    return names;
}

QString TopPath(const TFolderTreeModel& m, int row) { return m.FilePath(m.index(row, 0)); }

// Makes an empty file. The file dialog test relies on the size of 0 when it compares the size
// column.
void Touch(const QString& file) {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

// Takes out the & that marks a keyboard shortcut, so "&Нет" compares equal to "Нет" wherever a
// translation puts the mark.
QString Stripped(QString text) { return text.remove(QLatin1Char('&')); }

// A help page of the test's own beside the executable, for the test's
// lifetime; a page that was there before comes back afterwards.
class THelpPage {
public:
    // Moves an existing page aside before writing, as opening it for writing would wipe its
    // content.
    explicit THelpPage(const QByteArray& html) {
        had_ = QFileInfo::exists(path_);
        if (had_) QFile::rename(path_, kept_);
        QFile f(path_);
        if (f.open(QIODevice::WriteOnly)) f.write(html);
    }
    ~THelpPage() {
        // The test's page has to go first: QFile::rename does not overwrite, so the kept page
        // could not return to an occupied name.
        QFile::remove(path_);
        if (had_) QFile::rename(kept_, path_);
    }
    const QString& Path() const { return path_; }

private:
    // Must stay declared before kept_, which is built from it; members are initialised in the
    // order of declaration. The application object has to exist already, since the path comes from
    // it.
    QString path_ = QCoreApplication::applicationDirPath() + QStringLiteral("/VelmaroHLP.html");
    QString kept_ = path_ + QStringLiteral(".kept");
    bool had_ = false;
};

// Runs `act` on the next modal window once it shows.
void OnModal(std::function<void(QWidget*)> act) {
    // Call this before the function that opens the window: that function blocks, and the timer
    // fires inside its event loop. The window may not be active at once, so it is awaited for up
    // to five seconds with events handled meanwhile. `act` has to close the window, or the blocked
    // function does not return.
    QTimer::singleShot(0, [act = std::move(act)] {
        QWidget* w = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((w = QApplication::activeModalWidget()) != nullptr, 5000);
        act(w);
    });
}
}  // namespace

// Runs with the scripted services by default. Tests that need Qt's real dialogs call
// Install(nullptr) first and put `ui` back before their checks, because a failing check leaves the
// function at once and would skip the restoring.
class TestDesktop : public QObject {
    Q_OBJECT
    std::unique_ptr<TScriptedUi> ui;
    std::unique_ptr<TFormGl> gl;

private slots:
    void init() {
        QVERIFY(OpenWindows(ui, gl));
    }
    void cleanup() { CloseWindows(ui, gl); }

    // ---- the folder tree ----

    void treeTopLevelAndStart() {
        QTemporaryDir media;
        QDir(media.path()).mkpath(QStringLiteral("usb/photos"));
        QDir(media.path()).mkpath(QStringLiteral("cd"));
        // The second volume has the path of the home folder, which the tree already shows as a
        // place of its own. It must not appear again, so "twice" is missing from the expected
        // names.
        std::vector<TPlace> volumes = {{media.filePath(QStringLiteral("usb")), QStringLiteral("USB"), TPlaceKind::Removable},
                                       {QDir::homePath(), QStringLiteral("twice"), TPlaceKind::Disk}};
        // The dialog gets its volumes through this function, which reads the local list by
        // reference. Changing the list and calling RefreshVolumes then plays a medium being put in
        // or taken out.
        TFormOutFolder d(nullptr, nullptr, [&volumes] { return volumes; });
        const TFolderTreeModel& m = *d.Model();
        QCOMPARE(TopLevel(m), (QStringList{"Рабочий стол", "Домашняя папка", "Файловая система", "USB"}));
        QCOMPARE(TopPath(m, 0), TFormOutFolder::DesktopFolder());
        QCOMPARE(TopPath(m, 0), QDir::homePath() + QStringLiteral("/Desktop"));
        QCOMPARE(TopPath(m, 1), QDir::homePath());
        QCOMPARE(TopPath(m, 2), QStringLiteral("/"));
        QCOMPARE(TopPath(m, 3), media.filePath(QStringLiteral("usb")));
        // The desktop is expanded and selected when the tree is built.
        QCOMPARE(d.ShellTreeViewPol->currentIndex(), m.index(0, 0));
        QVERIFY(d.ShellTreeViewPol->isExpanded(m.index(0, 0)));
        QCOMPARE(d.SelectedFolder(), TFormOutFolder::DesktopFolder());

        // A medium comes and another goes; the selection stays.
        volumes = {{media.filePath(QStringLiteral("cd")), QStringLiteral("CD"), TPlaceKind::Optical}};
        d.Model()->RefreshVolumes();
        QCOMPARE(TopLevel(m), (QStringList{"Рабочий стол", "Домашняя папка", "Файловая система", "CD"}));
        // Gives events that arrive late the chance to disturb the selection before it is checked.
        QTest::qWait(20);
        QCOMPARE(d.SelectedFolder(), TFormOutFolder::DesktopFolder());
        QCOMPARE(d.ShellTreeViewPol->currentIndex(), m.index(0, 0));
        volumes.clear();
        d.Model()->RefreshVolumes();
        // With no volumes left, the three fixed places remain: desktop, home and root.
        QCOMPARE(m.rowCount(), 3);
    }

    void noDesktopFolder() {
        // Without a desktop folder the home folder stands first, once, and
        // is the one selected.
        QVERIFY(QDir().mkpath(ConfigHome()));
        QFile dirs(ConfigHome() + QStringLiteral("/user-dirs.dirs"));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        // Names a desktop folder that does not exist. The tree must then drop the desktop entry,
        // and not show the home folder a second time in its place.
        dirs.write("XDG_DESKTOP_DIR=\"$HOME/no-such-desktop\"\n");
        dirs.close();
        TFormOutFolder d(nullptr, nullptr, [] { return std::vector<TPlace>{}; });
        // Removed as soon as the dialog is built, so that the following tests find the usual
        // desktop folder again.
        dirs.remove();
        QCOMPARE(TopLevel(*d.Model()), (QStringList{"Домашняя папка", "Файловая система"}));
        QCOMPARE(d.SelectedFolder(), QDir::homePath());
        QVERIFY(d.ShellTreeViewPol->isExpanded(d.Model()->index(0, 0)));
    }

    void folderOutsideTheDesktop() {
        // Any folder of the file system can be chosen, through the root.
        QTemporaryDir outside(QDir::tempPath() + QStringLiteral("/outside-XXXXXX"));
        QDir(outside.path()).mkpath(QStringLiteral("Отпуск/мелкие"));
        const QString target = outside.filePath(QStringLiteral("Отпуск/мелкие"));
        TFormOutFolder* d = gl->FormOutFolder;
        d->show();
        QVERIFY(d->SelectFolder(target));
        // The selected item alone does not tell which place it was reached through, so the loop
        // below climbs from "мелкие" through its parents up to the item without one.
        const QModelIndex cur = d->ShellTreeViewPol->currentIndex();
        QCOMPARE(cur.data().toString(), QStringLiteral("мелкие"));
        QModelIndex top = cur;
        while (top.parent().isValid()) top = top.parent();
        QCOMPARE(top.data().toString(), QStringLiteral("Файловая система"));
        QTest::mouseClick(d->BitBtnSelectPol, Qt::LeftButton);
        QCOMPARE(gl->EditOut->text(), target);
        // The path with Cyrillic letters must survive the way into the options, where it is held
        // as a UTF-8 std::string.
        QCOMPARE(QString::fromStdString(gl->Options().outputFolder), target);
        // Within the home folder the desktop's own item is the one used.
        d->show();
        const QString inDesktop = TFormOutFolder::DesktopFolder() + QStringLiteral("/x");
        QDir().mkpath(inDesktop);
        QVERIFY(d->SelectFolder(inDesktop));
        QModelIndex t = d->ShellTreeViewPol->currentIndex();
        while (t.parent().isValid()) t = t.parent();
        // The folder lies below the desktop, the home folder and the root alike. Row 0 means it
        // was reached through the desktop, the nearest of the three.
        QCOMPARE(t.row(), 0);
        d->close();
        // Leaves the desktop folder as it was found, because the home folder is not made anew for
        // each test.
        QDir().rmdir(inDesktop);
    }

    void treeFollowsFolderChanges() {
        TFormOutFolder* d = gl->FormOutFolder;
        const QString desktop = TFormOutFolder::DesktopFolder();
        d->show();
        const QModelIndex top = d->Model()->DesktopIndex();
        // Counted first, so the test holds whatever the desktop folder already contains.
        const int before = d->Model()->rowCount(top);
        QDir(desktop).mkdir(QStringLiteral("new"));
        // The change reaches the model through the event loop, so the count is polled and not read
        // once. The dialog stays open and nothing asks it to reload.
        QTRY_COMPARE(d->Model()->rowCount(top), before + 1);
        QDir(desktop).rmdir(QStringLiteral("new"));
        QTRY_COMPARE(d->Model()->rowCount(top), before);
        QCOMPARE(d->SelectedFolder(), desktop);
        d->close();
    }

    // ---- Qt's own texts ----

    void toolkitSpeaksRussian() {
        // The test runs under the C locale; the buttons are still Russian.
        TUiServices::Install(nullptr);
        QStringList texts;
        // Set up before Question below, which blocks until this handler has read the labels and
        // pressed No. The labels have to be read here, as the box is gone once the call returns.
        OnModal([&texts](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box);
            for (QAbstractButton* b : box->buttons()) texts << Stripped(b->text());
            box->button(QMessageBox::No)->click();
        });
        const bool yes = TUiServices::Current().Question(gl.get(), QStringLiteral("Файл существует! Заменить?"));
        TUiServices::Install(ui.get());
        QVERIFY(!yes);
        // Sorted because the order of the buttons in a message box depends on the platform's
        // layout.
        texts.sort();
        QCOMPARE(texts, (QStringList{"Да", "Нет"}));
        // The file dialog's type column, which Qt's catalogue leaves out.
        QCOMPARE(QFileIconProvider().type(QFileInfo(QDir::homePath())), QStringLiteral("Папка"));
    }

    // ---- help and links when nothing opens them ----

    void helpWindowWhenNothingOpensThePage() {
        // The target of the first link is pushed 3000 pixels down, out of the first view, so
        // following the link has to move the page. The title is expected back as the title of the
        // help window.
        const THelpPage helpPage("<html><head><title>Справка</title></head><body><a href=\"#end\">вниз</a>"
                                 "<a href=\"https://example.org/page\">сайт</a>"
                                 "<p style=\"margin-top:3000px\" id=\"end\">конец</p></body></html>");
        const QString help = helpPage.Path();
        ui->openUrlResult = false;
        // The page is offered to the desktop first, which ui->urls records. Since that is refused,
        // the program's own window opens.
        gl->N12Click();
        QCOMPARE(ui->urls, QList<QUrl>{QUrl::fromLocalFile(help)});
        QVERIFY(gl->FormHelp);
        QVERIFY(gl->FormHelp->isVisible());
        QTextBrowser* page = gl->FormHelp->TextBrowserHelp;
        QCOMPARE(page->source(), QUrl::fromLocalFile(help));
        QCOMPARE(gl->FormHelp->windowTitle(), QStringLiteral("Справка"));
        QVERIFY(page->toPlainText().contains(QStringLiteral("конец")));
        // A link within the page moves there; a web link that nothing opens
        // shows its address.
        emit page->anchorClicked(QUrl(QStringLiteral("#end")));
        QCOMPARE(page->source().fragment(), QStringLiteral("end"));
        QVERIFY(ui->messages.isEmpty());
        // Emitting the signal stands for a click on the link, without having to find its place in
        // the page.
        emit page->anchorClicked(QUrl(QStringLiteral("https://example.org/page")));
        QCOMPARE(ui->messages.size(), 1);
        QVERIFY(ui->messages.front().contains(QStringLiteral("https://example.org/page")));
        // The desktop can open it again: no window of our own is needed.
        gl->FormHelp->close();
        ui->openUrlResult = true;
        gl->N12Click();
        // The window closed above must stay hidden: with the page opened elsewhere, the program's
        // own one is not brought up again.
        QVERIFY(!gl->FormHelp->isVisible());
    }

    void noHtmlProgramRegistered() {
        // A desktop whose xdg-mime names no program for HTML pages: the page
        // is not handed to xdg-open (which would fail with no more than a
        // line on standard error), and the help shows in our own window.
        QTemporaryDir bin;
        const QString opened = bin.filePath(QStringLiteral("opened"));
        // Writes an executable shell script into the temporary folder, to stand in for a program
        // of the desktop.
        auto script = [&bin](const char* name, const QByteArray& body) {
            QFile f(bin.filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n" + body);
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        };
        // Succeeds but prints nothing, which is how xdg-mime answers when no default program is
        // set.
        script("xdg-mime", "exit 0\n");
        // Notes each address it is given in the file `opened`. The file comes into being with the
        // first call, so its absence proves that xdg-open was never run.
        script("xdg-open", "echo \"$1\" >>'" + opened.toUtf8() + "'\n");
        const QByteArray path = qgetenv("PATH");
        // Put in front, so the two scripts are found before the system's programs of the same
        // names, while the rest of the path still works.
        qputenv("PATH", bin.path().toUtf8() + ':' + path);
        const THelpPage page("<html><body>Справка</body></html>");
        TUiServices::Install(nullptr);
        const bool helpOpened = TUiServices::Current().OpenUrl(QUrl::fromLocalFile(page.Path()));
        const bool mailOpened = TUiServices::Current().OpenUrl(QUrl(QStringLiteral("mailto:a@example.org")));
        gl->N12Click();
        TUiServices::Install(ui.get());
        // Restored before the checks, so a failing one cannot leave the scripts in the path of
        // later tests.
        qputenv("PATH", path);
        QVERIFY(!helpOpened);
        // The xdg-mime script prints nothing for any type, so the mail address finds no program
        // either and is refused in the same way.
        QVERIFY(!mailOpened);
        QVERIFY(!QFileInfo::exists(opened));
        QVERIFY(gl->FormHelp && gl->FormHelp->isVisible());
        QVERIFY(ui->messages.isEmpty());
    }

    void aboutLinksShowTheirAddress() {
        TFormAbaut about(nullptr, TMakerInfo{QStringLiteral("Иван"), QStringLiteral("ivan@example.org"),
                                             QStringLiteral("https://example.org/v")});
        ui->openUrlResult = false;
        about.show();
        QTest::mouseClick(about.Label3, Qt::LeftButton);
        QTest::mouseClick(about.Label4, Qt::LeftButton);
        QCOMPARE(ui->urls.size(), 2);
        QCOMPARE(ui->messages.size(), 2);
        QVERIFY(ui->messages[0].endsWith(QStringLiteral(": ivan@example.org")));
        QVERIFY(ui->messages[1].endsWith(QStringLiteral(": https://example.org/v")));
        ui->openUrlResult = true;
        about.Label4Click();
        // Still two: once the address can be opened, no message is added.
        QCOMPARE(ui->messages.size(), 2);
    }

    void messagesCanBeCopied() {
        TUiServices::Install(nullptr);
        // Copied out while the box is open, since it no longer exists when Message returns.
        Qt::TextInteractionFlags flags;
        OnModal([&flags](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box);
            flags = box->textInteractionFlags();
            box->button(QMessageBox::Ok)->click();
        });
        TUiServices::Current().Message(gl.get(), QStringLiteral("https://example.org/v"));
        TUiServices::Install(ui.get());
        QVERIFY(flags & Qt::TextSelectableByMouse);
    }

    // ---- order of the chosen files ----

    void chosenFilesInTheDialogsOrder_data() {
        QTest::addColumn<bool>("details");
        QTest::addColumn<QStringList>("expected");
        // The dialog's name order puts a2 before a10; a click on the name
        // column of its detail view sorts it the other way round.
        QTest::newRow("name order") << false << QStringList{"a2.bmp", "a10.bmp", "b.bmp"};
        // c.bmp is left out of both rows because the test does not click it. The two lists are
        // exact reverses of each other, so neither row can pass with the other's order.
        QTest::newRow("the user's order") << true << QStringList{"b.bmp", "a10.bmp", "a2.bmp"};
    }
    void chosenFilesInTheDialogsOrder() {
        QFETCH(bool, details);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        for (const char* name : {"b.bmp", "a10.bmp", "c.bmp", "a2.bmp"}) Touch(dir.filePath(QString::fromLatin1(name)));
        TUiServices::Install(nullptr);
        QStringList clickOrder, labels;
        QString sizeText;
        // Runs while OpenFiles below is blocked in the dialog: it reads the labels, sorts if the
        // row asks for it, selects three files and presses Open. It captures by reference, which
        // holds because the locals outlive the blocked call.
        OnModal([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            QVERIFY(dialog);
            // These object names belong to the file dialog that Qt draws itself. A native dialog
            // of the platform has no such children, so the lookups depend on the program using
            // Qt's own.
            labels << Stripped(dialog->findChild<QLabel*>(QStringLiteral("fileNameLabel"))->text())
                   << Stripped(dialog->findChild<QLabel*>(QStringLiteral("lookInLabel"))->text())
                   << Stripped(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->text())
                   << Stripped(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->text());
            QAbstractItemView* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
            if (details) {
                dialog->setViewMode(QFileDialog::Detail);
                auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
                // The point lies 10 pixels into the name section and at half its height, so it
                // hits the heading wherever the section starts.
                QTest::mouseClick(tree->header()->viewport(), Qt::LeftButton, Qt::NoModifier,
                                  QPoint(tree->header()->sectionViewportPosition(0) + 10, tree->header()->height() / 2));
                // One click may leave the column ascending or descending, depending on how it was
                // sorted before. A second click turns the order round where needed, and the check
                // after it makes sure.
                if (tree->header()->sortIndicatorOrder() != Qt::DescendingOrder)
                    QTest::mouseClick(tree->header()->viewport(), Qt::LeftButton, Qt::NoModifier,
                                      QPoint(tree->header()->sectionViewportPosition(0) + 10, tree->header()->height() / 2));
                QCOMPARE(tree->header()->sortIndicatorOrder(), Qt::DescendingOrder);
                view = tree;
            }
            // The dialog's model reads the folder in the background, so the rows are awaited.
            // Looking for a file before all four are there could miss it.
            QTRY_COMPARE(view->model()->rowCount(view->rootIndex()), 4);
            const QModelIndex root = view->rootIndex();
            // Sizes and dates in Russian too, whatever the system's locale.
            const QLocale ru(QLocale::Russian, QLocale::Russia);
            const QModelIndex first = view->model()->index(0, 0, root);
            // Column 1 holds the size and column 3 the date of change. The first file is empty, so
            // its size must read as the Russian text for 0 bytes.
            sizeText = first.siblingAtColumn(1).data().toString();
            QCOMPARE(sizeText, ru.formattedDataSize(0));
            QCOMPARE(first.siblingAtColumn(3).data().toString(),
                     ru.toString(QFileInfo(dir.filePath(first.data().toString())).lastModified(), QLocale::ShortFormat));
            // Finds the row by name, as its position depends on the sorting. Control adds the file
            // to the selection where a plain click would replace it, and scrolling first makes
            // sure the clicked point lies within the view.
            auto click = [&](const QString& name) {
                for (int r = 0; r < view->model()->rowCount(root); ++r) {
                    const QModelIndex i = view->model()->index(r, 0, root);
                    if (i.data().toString() != name) continue;
                    view->scrollTo(i);
                    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, view->visualRect(i).center());
                    return;
                }
                QFAIL(qPrintable(name));
            };
            // Clicked in an order of their own: a10, b, a2.
            click(QStringLiteral("a10.bmp"));
            click(QStringLiteral("b.bmp"));
            click(QStringLiteral("a2.bmp"));
            // The order the dialog itself reports, which is that of the clicks. Recorded to show
            // that the order checked at the end is brought about by OpenFiles and does not come
            // from Qt.
            for (const QString& f : dialog->selectedFiles()) clickOrder << QFileInfo(f).fileName();
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
        });
        // Returns after the handler has pressed Open, with the three files put into the order in
        // which the dialog listed them.
        const QStringList chosen = TUiServices::Current().OpenFiles(gl.get(), QStringLiteral("Выберите"), {}, true, dir.path());
        TUiServices::Install(ui.get());
        QStringList names;
        for (const QString& f : chosen) names << QFileInfo(f).fileName();
        QCOMPARE(names, expected);
        QCOMPARE(clickOrder, (QStringList{"a10.bmp", "b.bmp", "a2.bmp"}));
        QCOMPARE(labels, (QStringList{"Имя файла:", "Перейти к:", "Открыть", "Отмена"}));
        // An English size text would contain "byte"; the text is printed when the check fails.
        QVERIFY2(!sizeText.contains(QStringLiteral("byte")), qPrintable(sizeText));
    }
};

VELMARO_GUI_TEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
