// The output folder dialog: a tree of folders whose top level is the
// desktop folder, the home folder, the file system root and the mounted
// volumes. The folder selected in it is the output folder of the batch;
// "Выбрать" also shows it in the main window's output field.
#pragma once

#include <functional>

#include <QPersistentModelIndex>

#include "dialogs/folder_tree_model.h"
#include "dialogs/form_common.h"

class QTreeView;

namespace velmaro::gui {

class TFormOutFolder : public TOptionDialog {
    Q_OBJECT
public:
    // `confirm` receives the folder each time "Выбрать" is pressed;
    // `volumes` lists the mounted volumes of the tree's top level.
    TFormOutFolder(QWidget* owner, std::function<void(const QString&)> confirm,
                   TFolderTreeModel::TVolumeSource volumes = MountedVolumes);

    // The selected folder's path, "" when none is selected. A selected
    // folder that is deleted stays the selection, so the next write into it
    // fails naming it instead of going silently to a neighbour.
    QString SelectedFolder() const { return selected_; }
    // Selects a folder of the tree (as a click would).
    bool SelectFolder(const QString& path);
    // The desktop folder at the top of the tree, selected at start.
    static QString DesktopFolder();

    QTreeView* ShellTreeViewPol;
    QPushButton* BitBtnSelectPol;
    QPushButton* BitBtnSelectClose;
    TFolderTreeModel* Model() const { return model_; }

    void BitBtnSelectPolClick();
    void BitBtnSelectCloseClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* e) override;

private:
    void CurrentChanged();
    void BeginModelChange();
    void EndModelChange();

    std::function<void(const QString&)> confirm_;
    TFolderTreeModel* model_;
    QString selected_;
    QPersistentModelIndex selectedItem_;  // the item the user chose
    int changing_ = 0;                    // model changes under way
};

}  // namespace velmaro::gui
