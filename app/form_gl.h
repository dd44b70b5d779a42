// The main window: source and output folder choice, the buttons that open
// the option dialogs, the menu, the progress bar, and the host of the batch.
// The batch itself is the engine's (TBatch); the window hands it the
// current options, shows its messages and lets pending events be handled.
#pragma once

#include <memory>

#include <QMainWindow>
#include <QStringList>

#include "engine/batch.h"
#include "engine/host.h"

class QAction;
class QFrame;
class QGroupBox;
class QLineEdit;
class QMenu;
class QProgressBar;
class QTimer;
class QToolButton;

namespace velmaro::gui {

class TFlatButton;
class TFormFormat;
class TFormName;
class TFormSize;
class TFormOutFolder;
class TFormAbaut;
class TFormLogotip;
class TFormHelp;

class TFormGl : public QMainWindow, public BatchHost {
    Q_OBJECT
public:
    TFormGl();
    ~TFormGl() override;

    // Creates the six dialogs, in the program's order, owned by this window.
    void CreateDialogs();

    // BatchHost.
    JobOptions Options() override;
    void Message(const std::string& text) override;
    bool Question(const std::string& text) override;
    void Error(const std::string& text) override;
    void Warning(const std::string& text) override;
    void ProcessEvents() override;
    void Progress(int percent) override;

    // Settings record: applied to the dialog controls / read from them.
    void ApplyOptions(const JobOptions& options);
    void ReadFromFileSettings();
    bool WriteToFileSettings();

    bool BatchRunning() const { return batchRunning_; }
    // The files chosen at the last showing of the source dialog.
    const QStringList& SourceFiles() const { return files_; }

    // Handlers (public so the tests can run them as a click would).
    void SpeedButtonInputClick();
    void SpeedButtonOutClick();
    void FlatButtonFormatClick();
    void FlatButtonNameClick();
    void FlatButtonSizeClick();
    void FlatButtonLogotipClick();
    void FlatButtonGoClick();
    void N6Click();
    void N10Click();
    void N12Click();
    void Timer1Timer();

    // Controls.
    QFrame* Panel1;
    QGroupBox *GroupBox1, *GroupBox2;
    QLineEdit *EditInput, *EditOut;
    QToolButton *SpeedButtonInput, *SpeedButtonOut;
    TFlatButton *FlatButtonFormat, *FlatButtonName, *FlatButtonSize, *FlatButtonLogotip, *FlatButtonGo;
    QProgressBar* ProgressBar1;
    QTimer* Timer1;
    QMenu *N1, *N2, *N3, *N4, *N13, *N5;
    QAction *N6, *N7, *N8, *N9, *N14, *N12, *N11, *N10;

    // The dialogs, created by CreateDialogs().
    TFormFormat* FormFormat = nullptr;
    TFormName* FormName = nullptr;
    TFormSize* FormSize = nullptr;
    TFormOutFolder* FormOutFolder = nullptr;
    TFormAbaut* FormAbaut = nullptr;
    TFormLogotip* FormLogotip = nullptr;
    // The program's own help window, made when first needed.
    TFormHelp* FormHelp = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void ResizeImage();
    void CreateMenu();
    void EndRequestedAfterBatch();

    TBatch batch_;
    QStringList files_;    // the open dialog's file list
    QString fileName_;     // the open dialog's file name (first chosen file)
    bool shown_ = false;
    bool batchRunning_ = false;
    bool exitRequested_ = false;   // "Выход из программы" during a batch
    bool closeRequested_ = false;  // the close box during a batch
    bool settingsWritten_ = false; // the close during a batch wrote them
};

}  // namespace velmaro::gui
