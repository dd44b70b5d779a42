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

// Application name "velmaro" (no organisation, so the settings live in
// ~/.config/velmaro/), the Fusion style and the window font.
void SetupApplication(QApplication& app);

// Creates the seven windows in the program's order: the main window first,
// then its six dialogs.
std::unique_ptr<TFormGl> CreateWindows();

}  // namespace velmaro::gui
