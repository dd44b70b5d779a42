/*
 * Lets the GUI tests run without a person: dialogs are answered from queues filled by the test,
 * keys are sent straight to widgets, and the environment is redirected to a temporary home.
 * RunTests prepares that environment, then creates the application and runs the tests. Within a
 * test, OpenWindows comes first and CloseWindows last, with the scripted interface outliving the
 * windows.
 */
#include "tests/gui/gui_test_support.h"

#include <QApplication>

#include "app/app_icon.h"

namespace velmaro::gui::test {

namespace {
QString gConfigHome;
}

bool TScriptedUi::Question(QWidget*, const QString& text) {
    questions << text;
    // Runs before the queue is checked, so the callback can still add the answer to this very
    // question.
    if (onQuestion) onQuestion(text);
    if (answers.empty()) {
        qWarning("unexpected question: %s", qPrintable(text));
        return false;
    }
    const bool a = answers.front();
    answers.pop_front();
    return a;
}

QStringList TScriptedUi::OpenFiles(QWidget*, const QString& title, const QStringList& filters, bool multiple,
                                   const QString&) {
    lastTitle = title;
    lastFilters = filters;
    lastMultiple = multiple;
    if (choices.empty()) return {};
    QStringList c = choices.front();
    choices.pop_front();
    return c;
}

std::unique_ptr<TFormGl> MakeWindows() { return CreateWindows(); }

bool OpenWindows(std::unique_ptr<TScriptedUi>& ui, std::unique_ptr<TFormGl>& gl) {
    ui = std::make_unique<TScriptedUi>();
    gl = MakeWindows();
    gl->show();
    return QTest::qWaitForWindowExposed(gl.get());
}

void CloseWindows(std::unique_ptr<TScriptedUi>& ui, std::unique_ptr<TFormGl>& gl) {
    // The windows go first, because destroying the interface uninstalls it and they may still use
    // it while closing.
    gl.reset();
    ui.reset();
}

void TypeChar(QWidget* w, QChar c) {
    // The key code is 0, so only the text carries the character; a widget that looks at key codes
    // needs PressKey.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &release);
}

void PressKey(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w, &release);
}

QString ConfigHome() { return gConfigHome; }

int RunTests(QObject* tests, int argc, char** argv) {
    // The settings file and the desktop folder of the tests live in a
    // temporary home, never the user's.
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    gConfigHome = home.path() + QStringLiteral("/.config");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", gConfigHome.toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    // The temporary home starts empty, so the desktop folder has to be made.
    QDir(home.path()).mkpath(QStringLiteral("Desktop"));
    qputenv("LC_ALL", "C");
    qputenv("LANG", "C");
    // Qt can also take its languages from this variable, so setting LANG and LC_ALL is not enough.
    qunsetenv("LANGUAGE");
    QApplication app(argc, argv);
    SetupApplication(app);
    return QTest::qExec(tests, argc, argv);
}

}  // namespace velmaro::gui::test
