// The window program: creates its windows and runs until told to end.
#include <QApplication>

#include "app/app_icon.h"
#include "app/form_gl.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    velmaro::gui::SetupApplication(app);
    auto main = velmaro::gui::CreateWindows();
    main->show();
    return QApplication::exec();
}
