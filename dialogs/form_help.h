// The help page: where it is installed, and the program's own window that
// shows it when the desktop has no program to open it.
#pragma once

#include <QString>
#include <QWidget>

class QTextBrowser;
class QUrl;

namespace velmaro::gui {

// The help page's full path, or "" when it is not installed. It is looked
// for beside the program (the build tree, or a copy kept beside it), then in
// share/velmaro/ of the prefix the program is installed under, found from
// the program's own folder (so a staged or moved installation finds its
// page too). `programFolder` defaults to the running program's folder.
QString FindHelpFile(const QString& programFolder = {});

// A plain window with the help page. Links within the page move in it;
// other links go to the desktop, or show their address when nothing can
// open them.
class TFormHelp : public QWidget {
    Q_OBJECT
public:
    explicit TFormHelp(QWidget* owner);

    // Loads `file` and brings the window to the front.
    void ShowPage(const QString& file);

    QTextBrowser* TextBrowserHelp;

private:
    void LinkClicked(const QUrl& url);
};

}  // namespace velmaro::gui
