#include "dialogs/form_outfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QMouseEvent>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeView>

namespace velmaro::gui {

namespace {
// Shows only the desktop among the folders beside it, so the desktop is the
// one top item of the tree and everything below it is its folders.
class TDesktopRootProxy : public QSortFilterProxyModel {
public:
    TDesktopRootProxy(QObject* parent, QString desktop, QString desktopParent)
        : QSortFilterProxyModel(parent), desktop_(std::move(desktop)), parent_(std::move(desktopParent)) {}

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        auto* fs = static_cast<QFileSystemModel*>(sourceModel());
        const QString parentPath = parent.isValid() ? fs->filePath(parent) : QString();
        if (parentPath != parent_) return true;
        return fs->filePath(fs->index(row, 0, parent)) == desktop_;
    }

private:
    QString desktop_;
    QString parent_;
};
}  // namespace

QString TFormOutFolder::DesktopFolder() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty() && QFileInfo(desktop).isDir()) return QDir(desktop).absolutePath();
    return QDir::homePath();
}

TFormOutFolder::TFormOutFolder(QWidget* owner, std::function<void(const QString&)> confirm)
    : TOptionDialog(owner, "FormOutFolder", QStringLiteral("Выбор папки для вывода"), 262, 254),
      confirm_(std::move(confirm)) {
    const QString desktop = DesktopFolder();
    QDir up(desktop);
    const bool hasParent = up.cdUp() && up.absolutePath() != desktop;
    const QString desktopParent = hasParent ? up.absolutePath() : QString();

    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    model_->setRootPath(desktop);
    proxy_ = new TDesktopRootProxy(this, desktop, desktopParent);
    proxy_->setSourceModel(model_);

    // Folders appearing, vanishing or being sorted in the background move
    // the tree's current item inside the model, which is no choice of the
    // user's: such moves are not taken as a selection. These connections
    // come before the view's own, so they run first.
    for (const auto about : {&QAbstractItemModel::rowsAboutToBeRemoved, &QAbstractItemModel::rowsAboutToBeInserted}) {
        connect(proxy_, about, this, [this] { BeginModelChange(); });
    }
    connect(proxy_, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { BeginModelChange(); });
    connect(proxy_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { BeginModelChange(); });
    for (const auto done : {&QAbstractItemModel::rowsRemoved, &QAbstractItemModel::rowsInserted}) {
        connect(proxy_, done, this, [this] { EndModelChange(); });
    }
    connect(proxy_, &QAbstractItemModel::layoutChanged, this, [this] { EndModelChange(); });
    connect(proxy_, &QAbstractItemModel::modelReset, this, [this] { EndModelChange(); });

    ShellTreeViewPol = new QTreeView(this);
    ShellTreeViewPol->setObjectName(QStringLiteral("ShellTreeViewPol"));
    ShellTreeViewPol->setGeometry(8, 8, 233, 161);
    ShellTreeViewPol->setModel(proxy_);
    ShellTreeViewPol->setHeaderHidden(true);
    for (int c = 1; c < model_->columnCount(); ++c) ShellTreeViewPol->hideColumn(c);
    ShellTreeViewPol->setIndentation(19);
    ShellTreeViewPol->setRootIsDecorated(false);
    ShellTreeViewPol->setSelectionMode(QAbstractItemView::SingleSelection);
    ShellTreeViewPol->viewport()->installEventFilter(this);
    if (hasParent) ShellTreeViewPol->setRootIndex(proxy_->mapFromSource(model_->index(desktopParent)));
    connect(ShellTreeViewPol->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &TFormOutFolder::CurrentChanged);

    const QModelIndex top = proxy_->mapFromSource(model_->index(desktop));
    ShellTreeViewPol->setCurrentIndex(top);
    ShellTreeViewPol->expand(top);
    selected_ = desktop;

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

void TFormOutFolder::BeginModelChange() { ++changing_; }

void TFormOutFolder::EndModelChange() {
    if (changing_ > 0) --changing_;
    // The view settles its current item after the model's signal; look
    // again once it has, and show the output folder as the current item.
    QTimer::singleShot(0, this, [this] {
        const QModelIndex cur = ShellTreeViewPol->currentIndex();
        const QString shown = cur.isValid() ? model_->filePath(proxy_->mapToSource(cur)) : QString();
        if (shown == selected_ || changing_ > 0) return;
        ++changing_;
        const QModelIndex again =
            QFileInfo(selected_).isDir() ? proxy_->mapFromSource(model_->index(selected_)) : QModelIndex();
        if (again.isValid())
            ShellTreeViewPol->setCurrentIndex(again);
        else
            ShellTreeViewPol->selectionModel()->clear();  // the folder is gone; it stays the output folder
        --changing_;
    });
}

void TFormOutFolder::CurrentChanged() {
    if (changing_ > 0) return;
    const QModelIndex cur = ShellTreeViewPol->currentIndex();
    selected_ = cur.isValid() ? model_->filePath(proxy_->mapToSource(cur)) : QString();
}

bool TFormOutFolder::SelectFolder(const QString& path) {
    const QModelIndex source = model_->index(QDir(path).absolutePath());
    const QModelIndex index = proxy_->mapFromSource(source);
    if (!index.isValid()) return false;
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
