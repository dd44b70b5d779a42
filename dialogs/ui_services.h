// The window program's way of talking to the user and the desktop: message
// boxes, questions, error boxes, the file-open dialog and opening links. All
// windows go through one replaceable instance, so the tests can answer
// every box themselves and no test ever waits for a human.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class QFileDialog;
class QWidget;

namespace velmaro::gui {

// Caption of every message box and of the main window.
inline const char kAppTitle[] = "Velmaro v4.1";

class TUiServices {
public:
    virtual ~TUiServices() = default;

    // A plain message with an OK button, owned by `owner`.
    virtual void Message(QWidget* owner, const QString& text);
    // A Yes/No question with the question icon; true for Yes.
    virtual bool Question(QWidget* owner, const QString& text);
    // The standard error box with the error's own message.
    virtual void Error(QWidget* owner, const QString& text);
    // The file-open dialog. Returns the chosen files (full paths), or an
    // empty list when the user cancels. `folder` is where it opens.
    virtual QStringList OpenFiles(QWidget* owner, const QString& title, const QStringList& filters,
                                  bool multiple, const QString& folder);
    // Opens a document or link with the desktop's program. False when no
    // program is registered for it or the desktop reports a failure.
    virtual bool OpenUrl(const QUrl& url);

    // The instance in use; Install(nullptr) returns to the standard one.
    static TUiServices& Current();
    static void Install(TUiServices* services);
};

// Opens a link with the desktop's program; when none can open it, shows
// the address in a message, where it can be selected and copied.
void OpenLinkOrShowAddress(QWidget* owner, const QUrl& url);

// The files of `chosen` in the order in which `dialog` lists them (its
// sort order, which the user may change); names it does not list follow
// in their own order.
QStringList InViewOrder(const QFileDialog& dialog, const QStringList& chosen);

// A name filter of the file-open dialog: the description and patterns such
// as "*.BMP" become "Description (*.[bB][mM][pP] ...)", so that the
// patterns match upper and lower case on a case-sensitive file system.
QString CaseInsensitiveFilter(const QString& description, const QStringList& patterns);

}  // namespace velmaro::gui
