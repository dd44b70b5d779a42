/*
 * Locates the installed help page and shows it in a separate window with its own link handling.
 * FindHelpFile() yields a path or an empty string, and ShowPage() loads a given file into the
 * browser. Clicked links come back through LinkClicked(), which decides between the browser and
 * the desktop.
 */
#include "dialogs/form_help.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "dialogs/ui_services.h"

namespace velmaro::gui {

// The installed help page's folder relative to the installed program's
// folder, as the build's install directories set it.
#ifndef VELMARO_HELP_FROM_BINDIR
#define VELMARO_HELP_FROM_BINDIR "../share/velmaro"
#endif

QString FindHelpFile(const QString& programFolder) {
    const QString bin = programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder;
    // For a program in /opt/app/bin the default second folder cleans up to /opt/app/share/velmaro.
    // The order matters: a page beside the program wins over the installed one.
    const QStringList folders = {bin, QDir::cleanPath(bin + QStringLiteral("/" VELMARO_HELP_FROM_BINDIR))};
    for (const QString& folder : folders) {
        const QString file = folder + QStringLiteral("/VelmaroHLP.html");
        if (QFileInfo(file).isFile()) return file;
    }
    return {};
}

TFormHelp::TFormHelp(QWidget* owner) : QWidget(owner, Qt::Window) {
    setObjectName(QStringLiteral("FormHelp"));
    setWindowTitle(QStringLiteral("Помощь"));
    TextBrowserHelp = new QTextBrowser(this);
    TextBrowserHelp->setObjectName(QStringLiteral("TextBrowserHelp"));
    // The browser now just reports clicks; otherwise it would follow links itself, before
    // LinkClicked() could choose.
    TextBrowserHelp->setOpenLinks(false);
    QFont f = TextBrowserHelp->font();
    f.setPixelSize(13);
    TextBrowserHelp->setFont(f);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(TextBrowserHelp);
    connect(TextBrowserHelp, &QTextBrowser::anchorClicked, this, &TFormHelp::LinkClicked);
    resize(680, 560);
}

void TFormHelp::ShowPage(const QString& file) {
    TextBrowserHelp->setSource(QUrl::fromLocalFile(file));
    // The title is known only after setSource() has loaded the page.
    const QString title = TextBrowserHelp->documentTitle();
    setWindowTitle(title.isEmpty() ? QStringLiteral("Помощь") : title);
    show();
    raise();
    activateWindow();
}

void TFormHelp::LinkClicked(const QUrl& url) {
    // A bare "#part" link becomes the current page's address plus that fragment. toLocalFile()
    // leaves the fragment out, so the file test still succeeds.
    const QUrl target = TextBrowserHelp->source().resolved(url);
    if (target.isLocalFile() && QFileInfo(target.toLocalFile()).isFile()) {
        // A place on this page or another local page: shown here.
        TextBrowserHelp->setSource(target);
        return;
    }
    OpenLinkOrShowAddress(this, target);
}

}  // namespace velmaro::gui
