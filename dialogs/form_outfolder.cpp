#include "dialogs/form_outfolder.h"

#include <QMouseEvent>
#include <QTimer>
#include <QTreeView>

namespace velmaro::gui {

QString TFormOutFolder::DesktopFolder() { return DesktopFolderPath(); }

TFormOutFolder::TFormOutFolder(QWidget* owner, std::function<void(const QString&)> confirm,
                               TFolderTreeModel::TVolumeSource volumes)
    : TOptionDialog(owner, "FormOutFolder", QStringLiteral("Выбор папки для вывода"), 262, 254),
      confirm_(std::move(confirm)) {
    model_ = new TFolderTreeModel(this, std::move(volumes));

    // Folders appearing or vanishing, and volumes coming and going, move the
    // tree's current item inside the model, which is no choice of the
    // user's: such moves are not taken as a selection. These connections
    // come before the view's own, so they run first.
    for (const auto about : {&QAbstractItemModel::rowsAboutToBeRemoved, &QAbstractItemModel::rowsAboutToBeInserted}) {
        connect(model_, about, this, [this] { BeginModelChange(); });
    }
    for (const auto done : {&QAbstractItemModel::rowsRemoved, &QAbstractItemModel::rowsInserted}) {
        connect(model_, done, this, [this] { EndModelChange(); });
    }

    ShellTreeViewPol = new QTreeView(this);
    ShellTreeViewPol->setObjectName(QStringLiteral("ShellTreeViewPol"));
    ShellTreeViewPol->setGeometry(8, 8, 233, 161);
    ShellTreeViewPol->setModel(model_);
    ShellTreeViewPol->setHeaderHidden(true);
    ShellTreeViewPol->setIndentation(19);
    ShellTreeViewPol->setRootIsDecorated(false);
    ShellTreeViewPol->setSelectionMode(QAbstractItemView::SingleSelection);
    ShellTreeViewPol->setUniformRowHeights(true);
    ShellTreeViewPol->viewport()->installEventFilter(this);
    connect(ShellTreeViewPol->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &TFormOutFolder::CurrentChanged);

    const QModelIndex desktop = model_->DesktopIndex();
    ShellTreeViewPol->expand(desktop);
    ShellTreeViewPol->setCurrentIndex(desktop);
    selected_ = model_->FilePath(desktop);
    selectedItem_ = desktop;

    BitBtnSelectPol = new QPushButton(ThemeIcon("dialog-ok", QStyle::SP_DialogOkButton), QStringLiteral("Выбрать"), this);
    BitBtnSelectPol->setObjectName(QStringLiteral("BitBtnSelectPol"));
    BitBtnSelectPol->setGeometry(24, 184, 89, 25);
    BitBtnSelectPol->setAutoDefault(false);
    BitBtnSelectClose =
        new QPushButton(ThemeIcon("window-close", QStyle::SP_DialogCloseButton), QStringLiteral("Закрыть"), this);
    BitBtnSelectClose->setObjectName(QStringLiteral("BitBtnSelectClose"));
    BitBtnSelectClose->setGeometry(136, 184, 89, 25);
    BitBtnSelectClose->setAutoDefault(false);
    connect(BitBtnSelectPol, &QPushButton::clicked, this, &TFormOutFolder::BitBtnSelectPolClick);
    connect(BitBtnSelectClose, &QPushButton::clicked, this, &TFormOutFolder::BitBtnSelectCloseClick);
}

void TFormOutFolder::showEvent(QShowEvent* e) {
    // Mounts made while the dialog was hidden show at once.
    model_->RefreshVolumes();
    TOptionDialog::showEvent(e);
}

void TFormOutFolder::BeginModelChange() { ++changing_; }

void TFormOutFolder::EndModelChange() {
    if (changing_ > 0) --changing_;
    // The view settles its current item after the model's signal; look
    // again once it has, and show the user's item as the current one.
    QTimer::singleShot(0, this, [this] {
        if (changing_ > 0 || ShellTreeViewPol->currentIndex() == QModelIndex(selectedItem_)) return;
        ++changing_;
        if (selectedItem_.isValid())
            ShellTreeViewPol->setCurrentIndex(selectedItem_);
        else
            ShellTreeViewPol->selectionModel()->clear();  // the folder is gone; it stays the output folder
        --changing_;
    });
}

void TFormOutFolder::CurrentChanged() {
    if (changing_ > 0) return;
    const QModelIndex cur = ShellTreeViewPol->currentIndex();
    selected_ = model_->FilePath(cur);
    selectedItem_ = cur;
}

bool TFormOutFolder::SelectFolder(const QString& path) {
    const QModelIndex index = model_->Find(path);
    if (!index.isValid()) return false;
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) ShellTreeViewPol->expand(p);
    ShellTreeViewPol->setCurrentIndex(index);
    ShellTreeViewPol->scrollTo(index);
    return true;
}

bool TFormOutFolder::eventFilter(QObject* watched, QEvent* event) {
    // A right click selects, as a left click does.
    if (watched == ShellTreeViewPol->viewport() && event->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::RightButton) {
            const QModelIndex index = ShellTreeViewPol->indexAt(me->position().toPoint());
            if (index.isValid()) ShellTreeViewPol->setCurrentIndex(index);
            return true;
        }
    }
    return TOptionDialog::eventFilter(watched, event);
}

void TFormOutFolder::BitBtnSelectPolClick() {
    if (confirm_) confirm_(selected_);
    close();
}

void TFormOutFolder::BitBtnSelectCloseClick() { close(); }

}  // namespace velmaro::gui
