/*
 * Builds the main window, turns clicks into dialog calls or a batch run, and serves the batch as
 * its host. The option dialogs' controls are the working store of the settings: Options() gathers
 * a record from them, ApplyOptions() puts one back, and the settings file is read and written
 * through that pair. CreateDialogs() must therefore run before the window is first shown, because
 * the first show reads the settings. A batch runs inside a click handler on the GUI thread, so
 * requests to quit that arrive meanwhile are kept in flags and carried out after it returns.
 */
#include "app/form_gl.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>

#include "app/app_icon.h"
#include "dialogs/form_abaut.h"
#include "dialogs/form_common.h"
#include "dialogs/form_format.h"
#include "dialogs/form_help.h"
#include "dialogs/form_logotip.h"
#include "dialogs/form_name.h"
#include "dialogs/form_outfolder.h"
#include "dialogs/form_size.h"
#include "dialogs/key_filter_edit.h"
#include "dialogs/settings_file.h"
#include "dialogs/ui_services.h"
#include "platform/errors.h"

namespace velmaro::gui {

namespace {
// Used twice, for the bar's fixed height and in the window's fixed size, so the two stay in step:
// 20 + 159 + 17 gives a window 196 pixels high.
constexpr int kMenuBarHeight = 20;

// The parent owns the button, and the geometry is relative to that parent, here a group box and
// not the window.
QToolButton* MakeSpeedButton(QWidget* parent, const char* name, const QRect& geometry, const QIcon& icon) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(geometry);
    b->setIcon(icon);
    b->setIconSize(QSize(16, 16));
    return b;
}

// Read-only stops typing but not setText(), so the two path fields change through the program's
// own choices of file and folder.
QLineEdit* MakeReadOnlyEdit(QWidget* parent, const char* name, const QRect& geometry) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(geometry);
    e->setReadOnly(true);
    return e;
}

// Expects UTF-8, which is also what toStdString() yields in Options(), so Cyrillic text survives
// the way out and back.
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The window hints leave out a maximize button, in keeping with the fixed size set at the end.
// batch_ receives the window as its host before a single control exists, and the dialog pointers
// are still null when the constructor returns.
TFormGl::TFormGl()
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      batch_(*this) {
    setObjectName(QStringLiteral("FormGl"));
    setWindowTitle(QString::fromUtf8(kAppTitle));
    setWindowIcon(AppIcon());
    setFont(WindowFont());

    CreateMenu();

    // As the central widget it begins below the menu bar, so the coordinates of the panel and the
    // progress bar do not include the bar's height.
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("Client"));
    setCentralWidget(client);

    // Parent, directly or through the group boxes, of the path fields and of all the buttons.
    // Disabling it locks them together during a batch, while the menu and the progress bar, which
    // lie outside it, stay live.
    Panel1 = MakeLoweredPanel(client, QRect(0, 0, 506, 159));
    Panel1->setObjectName(QStringLiteral("Panel1"));

    GroupBox1 = new QGroupBox(QStringLiteral("Папка/Файл источник"), Panel1);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(8, 8, 361, 62);
    EditInput = MakeReadOnlyEdit(GroupBox1, "EditInput", QRect(8, 24, 313, 20));
    SpeedButtonInput = MakeSpeedButton(GroupBox1, "SpeedButtonInput", QRect(328, 22, 23, 22),
                                       ThemeIcon("document-open", QStyle::SP_DialogOpenButton));

    GroupBox2 = new QGroupBox(QStringLiteral("Папка получатель"), Panel1);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(8, 80, 361, 62);
    EditOut = MakeReadOnlyEdit(GroupBox2, "EditOut", QRect(8, 24, 313, 20));
    SpeedButtonOut = MakeSpeedButton(GroupBox2, "SpeedButtonOut", QRect(329, 22, 23, 22),
                                     ThemeIcon("folder-open", QStyle::SP_DirOpenIcon));

    // The buttons are made as children of Panel1, so it must exist before the first call.
    auto flat = [this](const char* name, const QString& caption, const QRect& g, const QIcon& icon) {
        auto* b = new TFlatButton(icon, caption, Panel1);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(g);
        return b;
    };
    FlatButtonFormat = flat("FlatButtonFormat", QStringLiteral("Формат файла"), QRect(384, 7, 113, 23),
                            ThemeIcon("image-x-generic", QStyle::SP_FileIcon));
    FlatButtonName = flat("FlatButtonName", QStringLiteral("Имя файла"), QRect(383, 36, 113, 23),
                          ThemeIcon("edit-rename", QStyle::SP_FileDialogDetailedView));
    FlatButtonSize = flat("FlatButtonSize", QStringLiteral("Размер изобр."), QRect(383, 65, 113, 23),
                          ThemeIcon("zoom-fit-best", QStyle::SP_TitleBarMaxButton));
    FlatButtonLogotip = flat("FlatButtonLogotip", QStringLiteral("Логотип"), QRect(384, 94, 113, 23),
                             ThemeIcon("insert-image", QStyle::SP_FileDialogContentsView));
    FlatButtonGo = flat("FlatButtonGo", QStringLiteral("С  т  а  р  т"), QRect(384, 124, 113, 23),
                        ThemeIcon("media-playback-start", QStyle::SP_MediaPlay));

    ProgressBar1 = new QProgressBar(client);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    // Matches the percentages that Progress() passes on unchanged.
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setGeometry(0, 159, 506, 17);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Milliseconds. The timer is not started here: ResizeImage() starts it when a batch ends, and
    // Timer1Timer() stops it at its first tick.
    Timer1->setInterval(300);

    connect(SpeedButtonInput, &QToolButton::clicked, this, &TFormGl::SpeedButtonInputClick);
    connect(SpeedButtonOut, &QToolButton::clicked, this, &TFormGl::SpeedButtonOutClick);
    connect(FlatButtonFormat, &QPushButton::clicked, this, &TFormGl::FlatButtonFormatClick);
    connect(FlatButtonName, &QPushButton::clicked, this, &TFormGl::FlatButtonNameClick);
    connect(FlatButtonSize, &QPushButton::clicked, this, &TFormGl::FlatButtonSizeClick);
    connect(FlatButtonLogotip, &QPushButton::clicked, this, &TFormGl::FlatButtonLogotipClick);
    connect(FlatButtonGo, &QPushButton::clicked, this, &TFormGl::FlatButtonGoClick);
    connect(Timer1, &QTimer::timeout, this, &TFormGl::Timer1Timer);

    // The client holds the menu bar, Panel1 and the progress bar.
    setFixedSize(506, kMenuBarHeight + 159 + 17);
}

// The controls, the timer and the dialogs have this window as their parent or ancestor, so Qt
// deletes them with it.
TFormGl::~TFormGl() = default;

// Four of the entries run the same handlers as the buttons of Panel1. They are not children of
// that panel, so they still work while a batch has it disabled. There is no entry that starts a
// batch.
void TFormGl::CreateMenu() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    // Keeps the bar inside the window even on desktops with a global menu; otherwise the height
    // reserved for it in the fixed size would be left over.
    bar->setNativeMenuBar(false);
    bar->setFixedHeight(kMenuBarHeight);
    // The menu and its action get the same object name, so a lookup by name can find either.
    auto top = [bar](const char* name, const QString& caption) {
        QMenu* m = bar->addMenu(caption);
        m->setObjectName(QString::fromLatin1(name));
        m->menuAction()->setObjectName(QString::fromLatin1(name));
        return m;
    };
    // The handler's type is left open because it is a pointer to a member function, which
    // connect() checks against the signal when compiled.
    auto entry = [this](QMenu* m, const char* name, const QString& caption, const QIcon& icon, auto handler) {
        QAction* a = m->addAction(icon, caption);
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    N1 = top("N1", QStringLiteral("Файл"));
    N6 = entry(N1, "N6", QStringLiteral("Выход из программы"), ThemeIcon("application-exit", QStyle::SP_DialogCloseButton),
               &TFormGl::N6Click);
    N2 = top("N2", QStringLiteral("Формат файла"));
    N7 = entry(N2, "N7", QStringLiteral("Формат файла вывода..."), ThemeIcon("image-x-generic", QStyle::SP_FileIcon),
               &TFormGl::FlatButtonFormatClick);
    N3 = top("N3", QStringLiteral("Имя файла"));
    N8 = entry(N3, "N8", QStringLiteral("Имя файла вывода..."),
               ThemeIcon("edit-rename", QStyle::SP_FileDialogDetailedView), &TFormGl::FlatButtonNameClick);
    N4 = top("N4", QStringLiteral("Размер изображения"));
    N9 = entry(N4, "N9", QStringLiteral("Размер изображения..."), ThemeIcon("zoom-fit-best", QStyle::SP_TitleBarMaxButton),
               &TFormGl::FlatButtonSizeClick);
    N13 = top("N13", QStringLiteral("Логотип"));
    N14 = entry(N13, "N14", QStringLiteral("Наложение логотипа..."),
                ThemeIcon("insert-image", QStyle::SP_FileDialogContentsView), &TFormGl::FlatButtonLogotipClick);
    N5 = top("N5", QStringLiteral("Помощь"));
    N12 = entry(N5, "N12", QStringLiteral("Помощь..."), ThemeIcon("help-contents", QStyle::SP_DialogHelpButton),
                &TFormGl::N12Click);
    // Kept and named like the real entries, though a separator has no handler.
    N11 = N5->addSeparator();
    N11->setObjectName(QStringLiteral("N11"));
    N10 = entry(N5, "N10", QStringLiteral("О программе..."), ThemeIcon("help-about", QStyle::SP_MessageBoxInformation),
                &TFormGl::N10Click);
}

// Call once, before show(): the first show event goes through these pointers without testing them
// for null.
void TFormGl::CreateDialogs() {
    FormFormat = new TFormFormat(this);
    FormName = new TFormName(this);
    FormSize = new TFormSize(this);
    // The callback copies a chosen folder into EditOut, whose text FlatButtonGoClick() tests.
    // Options() takes the folder for the batch from the dialog itself.
    FormOutFolder = new TFormOutFolder(this, [this](const QString& folder) { EditOut->setText(folder); });
    FormAbaut = new TFormAbaut(this);
    FormLogotip = new TFormLogotip(this);
}

// ---- Showing and closing -------------------------------------------------

void TFormGl::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // Show events can come again, for instance after the window was hidden. Centring or reading
    // the settings again would undo what the user has since moved or changed. The flag is set
    // before the settings are read, so a message box shown there cannot lead to a second reading.
    if (shown_) return;
    shown_ = true;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desk = screen->availableGeometry();
        // Before the window manager has added its frame, the frame geometry may not be final;
        // expandedTo() makes the size at least that of the window itself.
        const QSize outer = frameGeometry().size().expandedTo(size());
        // On a free area of 1920 x 1040 at the origin the centre is (959, 519). A 506 x 196 window
        // without a frame is moved by half its size, (253, 98), to (706, 421).
        move(desk.center() - QPoint(outer.width() / 2, outer.height() / 2));
    }
    ReadFromFileSettings();
}

// The settings are written before the window may go. If that fails, WriteToFileSettings() has
// already shown why, and the window stays open so nothing is lost unnoticed. With settingsWritten_
// set, a repeated close does not write again.
void TFormGl::closeEvent(QCloseEvent* e) {
    if (!settingsWritten_) {
        if (!WriteToFileSettings()) {
            e->ignore();
            return;
        }
    }
    if (batchRunning_) {
        // The settings are written at once; the window closes when the
        // batch has returned.
        settingsWritten_ = true;
        // Remembered for EndRequestedAfterBatch(), which calls close() again. That second pass
        // finds the settings written and no batch running, and reaches accept().
        closeRequested_ = true;
        e->ignore();
        return;
    }
    e->accept();
}

void TFormGl::N6Click() {
    if (batchRunning_) {
        // The batch is still on the call stack, so the request is only noted here and acted on
        // once ResizeImage() has cleaned up.
        exitRequested_ = true;
        return;
    }
    // Ends the event loop without closing the window, so the settings are
    // not written on this way out.
    QCoreApplication::exit(0);
}

// Leaving the program wins over closing when both were asked for, so close() is then not called.
// It needs batchRunning_ to be false already, or closeEvent() would refuse the close once more.
void TFormGl::EndRequestedAfterBatch() {
    if (exitRequested_) {
        QCoreApplication::exit(0);
    } else if (closeRequested_) {
        close();
    }
}

// ---- Settings ------------------------------------------------------------

void TFormGl::ApplyOptions(const JobOptions& o) {
    // The order in which the controls are set; radio groups are applied as
    // a whole, which gives what setting each button in turn would.
    FormFormat->SetFormat(o.format);
    FormFormat->ComboBoxFilter->setCurrentIndex(o.filterIndex);
    FormFormat->ComboBoxQJPG->setCurrentIndex(o.qualityIndex);
    FormName->SetNaming(o.naming);
    FormName->EditNNewName->setText(Q(o.newName));
    FormName->EditNewCifr->setText(Q(o.newCifr));
    FormName->EditPref->setText(Q(o.prefix));
    // Each change runs the pair's click rule.
    FormName->CheckBoxPred->setChecked(o.warnBeforeReplace);
    FormName->CheckBoxNoPred->setChecked(o.replaceWithoutWarning);
    FormSize->SetSize(o.size);
    FormSize->EditSMaks->setText(Q(o.sMaks));
    FormSize->EditSWidth->setText(Q(o.sWidth));
    FormSize->EditSHeight->setText(Q(o.sHeight));
    FormSize->EditSProc->setText(Q(o.sProc));
    FormSize->EditSm->setText(Q(o.sm));
    FormSize->EditMm->setText(Q(o.mm));
    // The logo switch, the logo file and the output folder are not applied here, although
    // Options() reads them. After a start they keep the values their dialogs were created with.
    FormLogotip->SetCorner(o.corner);
}

// The record starts as a copy of the current controls, so a field that ReadSettings() does not
// touch goes back to its control unchanged.
void TFormGl::ReadFromFileSettings() {
    // The whole record is read and decoded before anything is applied; a
    // damaged or unreadable file leaves every control at its default.
    JobOptions options = Options();
    try {
        // A false result is not an error: it ends the reading without a message, and the controls
        // stay as they are.
        if (!ReadSettings(options)) return;
    } catch (const std::exception& e) {
        TUiServices::Current().Message(this, QString::fromStdString(e.what()));
        return;
    }
    ApplyOptions(options);
}

// False means the write failed and the user has been told; closeEvent() relies on this to keep the
// window open.
bool TFormGl::WriteToFileSettings() {
    try {
        WriteSettings(Options());
        return true;
    } catch (const std::exception& e) {
        TUiServices::Current().Message(this, QString::fromStdString(e.what()));
        return false;
    }
}

// ---- Commands ------------------------------------------------------------

void TFormGl::SpeedButtonInputClick() {
    // The first entry joins the patterns of the ten entries after it, and PSD and PDD share one of
    // those.
    const QStringList filters = {
        CaseInsensitiveFilter(QStringLiteral("Все поддерживаемые файлы"),
                              {"*.BMP", "*.JPG", "*.JPEG", "*.GIF", "*.TGA", "*.TIF", "*.TIFF", "*.PCX", "*.PNG",
                               "*.PSD", "*.PSP", "*.WMF", "*.PDD"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы BMP"), {"*.BMP"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы JPG, JPEG"), {"*.JPG", "*.JPEG"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы GIF"), {"*.GIF"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы TGA"), {"*.TGA"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы TIF, TIFF"), {"*.TIF", "*.TIFF"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы PCX"), {"*.PCX"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы PNG"), {"*.PNG"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы PSD, PDD"), {"*.PSD", "*.PDD"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы PSP"), {"*.PSP"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы WMF"), {"*.WMF"}),
    };
    // Each showing starts with an empty list; it is filled on confirmation.
    files_.clear();
    // The dialog opens in the folder of the earlier choice, or gets an empty path if there was
    // none. After a cancel fileName_ survives but files_ is empty, so the start button then
    // reports that there are no pictures.
    const QStringList chosen =
        TUiServices::Current().OpenFiles(this, QStringLiteral("Выберите файл или файлы для обработки"), filters, true,
                                         fileName_.isEmpty() ? QString() : QFileInfo(fileName_).absolutePath());
    if (!chosen.isEmpty()) {
        files_ = chosen;
        fileName_ = chosen.front();
    }
    // After a cancel the field keeps the folder of the previous choice.
    EditInput->setText(fileName_.isEmpty() ? QString() : QFileInfo(fileName_).absolutePath());
}

// The chosen folder comes back through the callback given in CreateDialogs(), not as a result of
// this call.
void TFormGl::SpeedButtonOutClick() { FormOutFolder->ShowModal(); }
void TFormGl::FlatButtonFormatClick() { FormFormat->ShowModal(); }
void TFormGl::FlatButtonNameClick() { FormName->ShowModal(); }
void TFormGl::FlatButtonSizeClick() { FormSize->ShowModal(); }
void TFormGl::FlatButtonLogotipClick() { FormLogotip->ShowModal(); }
void TFormGl::N10Click() { FormAbaut->ShowModal(); }

void TFormGl::N12Click() {
    const QString help = FindHelpFile();
    if (help.isEmpty()) {
        TUiServices::Current().Message(this, QStringLiteral("Файл справки не найден!"));
        return;
    }
    // The desktop's own viewer is tried first. The built-in window is made only after that fails,
    // and is then kept for later calls.
    if (TUiServices::Current().OpenUrl(QUrl::fromLocalFile(help))) return;
    // No program on this desktop opens the page: it is shown here.
    if (!FormHelp) FormHelp = new TFormHelp(this);
    FormHelp->ShowPage(help);
}

void TFormGl::Timer1Timer() {
    // Makes the repeating timer fire once per batch: the final progress stays visible for about
    // 300 ms and then drops to zero.
    Timer1->stop();
    ProgressBar1->setValue(0);
}

void TFormGl::FlatButtonGoClick() {
    // A dialog opened from the menu during a batch runs its own event loop;
    // nothing may start a second batch inside the first.
    if (batchRunning_) return;
    // Only the first chosen file is checked on disk here; the others go to the batch untested.
    if (files_.isEmpty() || !QFileInfo(fileName_).isFile() || EditOut->text().isEmpty()) {
        TUiServices::Current().Message(
            this, QStringLiteral("Нет изображений для обработки или не выбрана папка-получатель!"));
        return;
    }
    ResizeImage();
}

void TFormGl::ResizeImage() {
    // Set before the batch can let events in, since the start, close and exit handlers decide by
    // this flag.
    batchRunning_ = true;
    Panel1->setEnabled(false);
    std::vector<std::string> files;
    files.reserve(static_cast<std::size_t>(files_.size()));
    for (const QString& f : files_) files.push_back(f.toStdString());
    try {
        // Does not return until the batch ends. The window reacts in the meantime through the
        // batch's calls to ProcessEvents().
        batch_.ResizeImage(files);
    } catch (const std::exception& e) {
        // The error is shown and control goes on below, so the panel is enabled and the flag
        // cleared after a failure too.
        Error(e.what());
    }
    Panel1->setEnabled(true);
    Timer1->start();
    // Must come before the next call: a pending close() checks this flag in closeEvent() and would
    // otherwise be put off again, with no later batch end to repeat it.
    batchRunning_ = false;
    EndRequestedAfterBatch();
}

// ---- BatchHost -----------------------------------------------------------

JobOptions TFormGl::Options() {
    // A snapshot of the controls at the moment of the call, so a later call sees edits made since.
    // Number fields are passed on as the text typed, without parsing or checking.
    JobOptions o;
    o.format = FormFormat->Format();
    o.filterIndex = FormFormat->ComboBoxFilter->currentIndex();
    o.qualityIndex = FormFormat->ComboBoxQJPG->currentIndex();
    o.naming = FormName->Naming();
    o.newName = FormName->EditNNewName->text().toStdString();
    o.newCifr = FormName->EditNewCifr->text().toStdString();
    o.prefix = FormName->EditPref->text().toStdString();
    o.warnBeforeReplace = FormName->CheckBoxPred->isChecked();
    o.replaceWithoutWarning = FormName->CheckBoxNoPred->isChecked();
    o.size = FormSize->Size();
    o.sMaks = FormSize->EditSMaks->text().toStdString();
    o.sProc = FormSize->EditSProc->text().toStdString();
    o.sm = FormSize->EditSm->text().toStdString();
    o.mm = FormSize->EditMm->text().toStdString();
    o.sWidth = FormSize->EditSWidth->text().toStdString();
    o.sHeight = FormSize->EditSHeight->text().toStdString();
    o.logo = FormLogotip->CheckBoxLogotip->isChecked();
    o.logoFile = FormLogotip->LogoFileName().toStdString();
    o.corner = FormLogotip->Corner();
    o.outputFolder = FormOutFolder->SelectedFolder().toStdString();
    return o;
}

void TFormGl::Message(const std::string& text) { TUiServices::Current().Message(this, Q(text)); }

bool TFormGl::Question(const std::string& text) { return TUiServices::Current().Question(this, Q(text)); }

void TFormGl::Error(const std::string& text) { TUiServices::Current().Error(this, Q(text)); }

void TFormGl::Warning(const std::string&) {
    // Codec warnings (recoverable damage in a source) are not shown: the
    // file is written from what could be decoded.
}

// Runs pending clicks, repaints and timers in the middle of the batch. This is how a close, an
// exit or a dialog from the menu can occur inside ResizeImage().
void TFormGl::ProcessEvents() { QCoreApplication::processEvents(); }

// Qt ignores a value outside the bar's range of 0 to 100, so the bar then keeps its last position.
void TFormGl::Progress(int percent) { ProgressBar1->setValue(percent); }

}  // namespace velmaro::gui
