// Shared pieces of the window program's tests: a user-interface stand-in
// that answers every box from a script and records what was shown, the
// seven windows created as the program creates them, and a main() that
// points the configuration and home folders at a temporary folder and the
// locale at C before the application exists (so every Russian text the
// tests see comes from the program itself).
#pragma once

#include <deque>
#include <memory>

#include <QKeyEvent>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include "app/form_gl.h"
#include "dialogs/ui_services.h"

namespace velmaro::gui::test {

class TScriptedUi : public TUiServices {
public:
    TScriptedUi() { Install(this); }
    ~TScriptedUi() override { Install(nullptr); }

    void Message(QWidget*, const QString& text) override { messages << text; }
    bool Question(QWidget*, const QString& text) override;
    void Error(QWidget*, const QString& text) override { errors << text; }
    QStringList OpenFiles(QWidget*, const QString& title, const QStringList& filters, bool multiple,
                          const QString&) override;
    bool OpenUrl(const QUrl& url) override {
        urls << url;
        return openUrlResult;
    }

    QStringList messages, questions, errors;
    std::deque<bool> answers;          // answers to the questions, in order
    std::deque<QStringList> choices;   // file dialog results (empty list: cancel)
    QString lastTitle;
    QStringList lastFilters;
    bool lastMultiple = false;
    QList<QUrl> urls;
    bool openUrlResult = true;  // false: no program on the desktop opens links
    // Runs at each question, before it is answered (to act during a batch).
    std::function<void(const QString&)> onQuestion;
};

// The application's windows, created as the program creates them.
std::unique_ptr<TFormGl> MakeWindows();
// A fresh scripted user interface and the windows, the main one shown;
// false when it could not be shown. CloseWindows() ends both.
bool OpenWindows(std::unique_ptr<TScriptedUi>& ui, std::unique_ptr<TFormGl>& gl);
void CloseWindows(std::unique_ptr<TScriptedUi>& ui, std::unique_ptr<TFormGl>& gl);

// Sends one typed character to a widget as a key press with that text.
void TypeChar(QWidget* w, QChar c);
// Sends a key with modifiers (Enter, Ctrl+V, ...).
void PressKey(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {});

// The configuration folder of the test run (XDG_CONFIG_HOME).
QString ConfigHome();

int RunTests(QObject* tests, int argc, char** argv);

}  // namespace velmaro::gui::test

#define VELMARO_GUI_TEST_MAIN(Class)                                     \
    int main(int argc, char** argv) {                                    \
        Class tests;                                                     \
        return velmaro::gui::test::RunTests(&tests, argc, argv);         \
    }
