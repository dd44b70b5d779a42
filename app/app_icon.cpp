#include "app/app_icon.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTranslator>

#include "app/form_gl.h"
#include "dialogs/form_common.h"
#include "dialogs/window_style.h"
#include "platform/metafile_player.h"

// The desktop's name for the program: the names of its desktop entry and
// its icon in the theme.
#ifndef VELMARO_APP_ID
#define VELMARO_APP_ID "org.example.Velmaro"
#endif

namespace velmaro::gui {

namespace {
// Two overlapping photo frames, a large one and its reduced copy: the same
// drawing as velmaro.svg, the icon installed in the theme.
QPixmap DrawIcon(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    p.setPen(QPen(QColor(0x1f, 0x3b, 0x6e), 2));
    p.setBrush(QColor(0x4a, 0x90, 0xd9));
    p.drawRoundedRect(QRectF(4, 4, 44, 36), 4, 4);
    QPainterPath hill;
    hill.moveTo(8, 36);
    hill.lineTo(20, 20);
    hill.lineTo(30, 30);
    hill.lineTo(36, 24);
    hill.lineTo(44, 36);
    hill.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2e, 0x7d, 0x32));
    p.drawPath(hill);
    p.setBrush(QColor(0xff, 0xd5, 0x4f));
    p.drawEllipse(QPointF(38, 13), 4, 4);
    p.setPen(QPen(QColor(0x6e, 0x2b, 0x1f), 2));
    p.setBrush(QColor(0xf4, 0xa2, 0x61));
    p.drawRoundedRect(QRectF(32, 34, 28, 24), 3, 3);
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(38, 46), QPointF(54, 46));
    p.drawLine(QPointF(48, 40), QPointF(54, 46));
    p.drawLine(QPointF(48, 52), QPointF(54, 46));
    return pm;
}
}  // namespace

QIcon AppIcon() {
    QIcon drawn;
    for (int s : {16, 24, 32, 48, 64}) drawn.addPixmap(DrawIcon(s));
    return QIcon::fromTheme(QStringLiteral(VELMARO_APP_ID), drawn);
}

namespace {
// Texts of the file dialog that Qt's Russian catalogue leaves in English:
// the type column's words for folders and drives.
class TMissingQtTexts : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
        struct Text {
            const char* context;
            const char* source;
            const char* russian;
        };
        static const Text kTexts[] = {
            {"QAbstractFileIconProvider", "Folder", "Папка"},
            {"QAbstractFileIconProvider", "Drive", "Диск"},
            {"QAbstractFileIconProvider", "File", "Файл"},
            {"QAbstractFileIconProvider", "%1 File", "Файл %1"},
        };
        for (const Text& t : kTexts)
            if (qstrcmp(context, t.context) == 0 && qstrcmp(source, t.source) == 0) return QString::fromUtf8(t.russian);
        return {};
    }
};
}  // namespace

bool LoadPlatformTranslations(QApplication& app) {
    // The program speaks Russian whatever the user's locale, and so must the
    // toolkit's own texts: the Yes/No buttons, the file dialog, the edit
    // fields' context menus. Dates and sizes in the file dialog follow.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    auto qtbase = std::make_unique<QTranslator>();
    if (!qtbase->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    if (!QApplication::installTranslator(qtbase.get())) return false;
    qtbase.release()->setParent(&app);  // lives as long as the application
    // Asked first (the last installed is), and silent on all other texts.
    auto missing = std::make_unique<TMissingQtTexts>();
    if (QApplication::installTranslator(missing.get())) missing.release()->setParent(&app);
    return true;
}

void SetupApplication(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("velmaro"));
    QApplication::setApplicationVersion(QStringLiteral("4.1"));
    QApplication::setDesktopFileName(QStringLiteral(VELMARO_APP_ID));
    QApplication::setStyle(new TWindowStyle);
    app.setFont(WindowFont());
    app.setWindowIcon(AppIcon());
    LoadPlatformTranslations(app);
    RegisterMetafilePlayer(LinkedMetafilePlayer());
}

std::unique_ptr<TFormGl> CreateWindows() {
    auto main = std::make_unique<TFormGl>();
    main->CreateDialogs();
    return main;
}

}  // namespace velmaro::gui
