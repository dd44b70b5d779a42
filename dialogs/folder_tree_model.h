// The folders of the output folder dialog's tree. Its top level is the
// user's places: the desktop folder, the home folder, the file system root
// and the mounted volumes (removable media come and go with their mounts).
// Below each place are its folders, listed when first needed and kept up to
// date while they are shown. Hidden folders are left out.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include <QAbstractItemModel>
#include <QFileSystemWatcher>
#include <QHash>
#include <QIcon>
#include <QString>

class QSocketNotifier;

namespace velmaro::gui {

enum class TPlaceKind { Folder, Desktop, Home, Root, Disk, Removable, Optical, Network };
constexpr std::size_t kPlaceKinds = static_cast<std::size_t>(TPlaceKind::Network) + 1;

struct TPlace {
    QString path;  // absolute, without a trailing "/" (except the root)
    QString name;  // what the tree shows
    TPlaceKind kind = TPlaceKind::Folder;
    bool operator==(const TPlace& o) const { return path == o.path && name == o.name && kind == o.kind; }
};

// The mounted volumes a user keeps files on: disks, memory cards, optical
// discs and network shares; not the root, nor the system's own mounts.
std::vector<TPlace> MountedVolumes();

// The desktop folder: the desktop location when it exists, else the home
// folder.
QString DesktopFolderPath();

class TFolderTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using TVolumeSource = std::function<std::vector<TPlace>()>;
    explicit TFolderTreeModel(QObject* parent, TVolumeSource volumes = MountedVolumes);
    ~TFolderTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The folder's full path ("" for an invalid index).
    QString FilePath(const QModelIndex& index) const;
    // The top-level item of the desktop folder.
    QModelIndex DesktopIndex() const;
    // The item of `path` under the place that holds it most closely (the
    // desktop before the home folder before the root), listing the folders
    // on the way; invalid when no such folder exists.
    QModelIndex Find(const QString& path);
    // Reads the mounted volumes again and adds or removes their items.
    void RefreshVolumes();

private:
    struct TNode;
    TNode* NodeOf(const QModelIndex& index) const;
    QModelIndex IndexOf(const TNode* node) const;
    void Load(TNode* node);
    void Reload(TNode* node);
    void Forget(TNode* node);
    void Watch(TNode* node);
    void FolderChanged(const QString& path);
    std::unique_ptr<TNode> MakePlace(const TPlace& place);
    void Renumber(std::vector<std::unique_ptr<TNode>>& nodes, std::size_t from);
    QIcon IconOf(TPlaceKind kind) const;
    static QIcon LookUpIcon(TPlaceKind kind);

    TVolumeSource volumes_;
    std::vector<std::unique_ptr<TNode>> top_;
    std::size_t fixedPlaces_ = 0;  // desktop, home, root; volumes follow
    QFileSystemWatcher watcher_;
    QMultiHash<QString, TNode*> loaded_;  // listed folders, by path
    mutable std::array<QIcon, kPlaceKinds> icons_;  // by kind, looked up when first shown
    std::unique_ptr<QSocketNotifier> mounts_;
    int mountsFd_ = -1;
};

}  // namespace velmaro::gui
