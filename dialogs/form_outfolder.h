// The output folder dialog: a tree of folders rooted at the desktop. The
// folder selected in it is the output folder of the batch; "Выбрать" also
// shows it in the main window's output field.
#pragma once

#include <functional>

#include "dialogs/form_common.h"

class QFileSystemModel;
class QSortFilterProxyModel;
class QTreeView;

namespace velmaro::gui {

class TFormOutFolder : public TOptionDialog {
    Q_OBJECT
public:
    // `confirm` receives the folder each time "Выбрать" is pressed.
    TFormOutFolder(QWidget* owner, std::function<void(const QString&)> confirm);

    // The selected folder's path, "" when none is selected. A selected
    // folder that is deleted stays the selection, so the next write into it
    // fails naming it instead of going silently to a neighbour.
    QString SelectedFolder() const { return selected_; }
    // Selects a folder of the tree (as a click would).
    bool SelectFolder(const QString& path);
    // The desktop folder at the root of the tree.
    static QString DesktopFolder();

    QTreeView* ShellTreeViewPol;
    QPushButton* BitBtnSelectPol;
    QPushButton* BitBtnSelectClose;

    void BitBtnSelectPolClick();
    void BitBtnSelectCloseClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CurrentChanged();
    void BeginModelChange();
    void EndModelChange();

    std::function<void(const QString&)> confirm_;
    QFileSystemModel* model_;
    QSortFilterProxyModel* proxy_;
    QString selected_;
    int changing_ = 0;  // model changes under way
};

}  // namespace velmaro::gui
