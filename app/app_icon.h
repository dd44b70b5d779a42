// The program's icon and the set-up shared by the program and its tests.
#pragma once

#include <memory>

#include <QIcon>

class QApplication;

namespace velmaro::gui {

class TFormGl;

// The window icon: the installed theme icon "velmaro", or the same picture
// drawn here when the theme has none.
QIcon AppIcon();

// Loads Qt's own Russian texts (Debian's qt6-translations-l10n) and makes
// Russian the default locale. False when the translations are not installed;
// the toolkit then keeps its English texts.
bool LoadPlatformTranslations(QApplication& app);

// Application name "velmaro" (no organisation, so the settings live in
// ~/.config/velmaro/), the program's style (window_style.h), the window font,
// Qt's Russian translations, and the metafile player linked in (the program
// has its application object, which the player's text needs).
void SetupApplication(QApplication& app);

// Creates the seven windows in the program's order: the main window first,
// then its six dialogs.
std::unique_ptr<TFormGl> CreateWindows();

}  // namespace velmaro::gui
