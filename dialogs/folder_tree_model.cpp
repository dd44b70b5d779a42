/*
 * Feeds a Qt tree view with folders, listing each one only when it is first opened or when a path
 * search passes through it. The top level holds a few fixed places followed by the mounted
 * volumes, and every deeper node is a subfolder. A listed folder is entered in a path-to-node map
 * and watched on disk, so a change notice leads back to its nodes, whose children are then updated
 * in place. A change of the mount table updates the volume rows in the same way. Nodes carry their
 * own row number, so it has to be renewed after each insertion or removal, before the view is told
 * that the change is complete.
 */
#include "dialogs/folder_tree_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStorageInfo>

#include "dialogs/form_common.h"

namespace velmaro::gui {

// One row of the tree. Model indexes and the map of listed folders hold raw pointers to nodes;
// these stay valid when a child list grows or shifts because each node is allocated separately. A
// null parent means a top-level place, and row must equal the node's position in its parent's list
// (or in the top list).
struct TFolderTreeModel::TNode {
    QString path;
    QString name;
    TPlaceKind kind = TPlaceKind::Folder;
    TNode* parent = nullptr;
    int row = 0;
    bool loaded = false;
    std::vector<std::unique_ptr<TNode>> children;
};

namespace {
QString ChildPath(const QString& folder, const QString& name) {
    // The root already ends in a slash, so adding another would give "//usr", which would not
    // match the paths used elsewhere.
    return folder == QLatin1String("/") ? folder + name : folder + QLatin1Char('/') + name;
}

bool IsUnder(const QString& path, const QString& folder) {
    if (folder == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
    // The added slash stops a mere common prefix from matching: "/home/ab" is not under "/home/a".
    // A folder counts as being under itself.
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

QCollator NameOrder() {
    QCollator c{QLocale()};
    c.setCaseSensitivity(Qt::CaseInsensitive);
    // Digits compare by value, so "Scan 2" comes before "Scan 10".
    c.setNumericMode(true);
    return c;
}

// The visible subfolders of `folder` in name order (symbolic links to
// folders included; hidden ones, whose names start with a dot, left out).
QStringList Subfolders(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const QCollator order = NameOrder();
    std::sort(names.begin(), names.end(), [&order](const QString& a, const QString& b) { return order.compare(a, b) < 0; });
    return names;
}

// Mount points that belong to the system rather than to the user's files.
bool IsSystemMount(const QString& root) {
    static const char* const kSystem[] = {"/proc", "/sys", "/dev", "/run", "/boot", "/efi", "/snap",
                                          "/var",  "/usr", "/etc", "/tmp", "/opt", "/lib", "/bin", "/sbin"};
    // This has to come before the loop, where "/run" would otherwise rule out the user's media
    // mounted below "/run/media".
    if (IsUnder(root, QStringLiteral("/run/media"))) return false;
    for (const char* s : kSystem)
        if (IsUnder(root, QString::fromLatin1(s))) return true;
    return false;
}

// Whether the block device (or the disk of the partition) says it is
// removable, as memory cards and USB sticks do.
bool IsRemovableDevice(const QString& device) {
    if (!device.startsWith(QLatin1String("/dev/"))) return false;
    const QString block = QStringLiteral("/sys/class/block/") + QFileInfo(device).fileName();
    // A partition has no such flag of its own. The entries in /sys/class/block are links to the
    // device directories, so ".." from sdb1 leads to the disk sdb and its flag. The first file
    // that opens decides; if neither opens, the device counts as not removable.
    for (const QString& flag : {block + QStringLiteral("/removable"), block + QStringLiteral("/../removable")}) {
        QFile f(flag);
        if (f.open(QIODevice::ReadOnly)) return f.read(1) == "1";
    }
    return false;
}
}  // namespace

QString DesktopFolderPath() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Without a usable desktop folder the home folder stands in, and the model's constructor then
    // sees two equal paths and leaves out the separate desktop entry.
    if (!desktop.isEmpty() && QFileInfo(desktop).isDir()) return QDir(desktop).absolutePath();
    return QDir::homePath();
}

std::vector<TPlace> MountedVolumes() {
    static const QSet<QString> kNetwork = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "afs"};
    static const QSet<QString> kOptical = {"iso9660", "udf"};
    std::vector<TPlace> places;
    QSet<QString> seen;
    for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
        if (!v.isValid() || !v.isReady()) continue;
        const QString root = QDir(v.rootPath()).absolutePath();
        const QString type = QString::fromLatin1(v.fileSystemType());
        const QString device = QString::fromLocal8Bit(v.device());
        // The root is skipped because the model lists it among its fixed places. A root already
        // taken is skipped too, so a mount point reported twice gives one place.
        if (root == QLatin1String("/") || seen.contains(root) || IsSystemMount(root) || !QFileInfo(root).isDir()) continue;
        const bool network = kNetwork.contains(type);
        const bool media = IsUnder(root, QStringLiteral("/media")) || IsUnder(root, QStringLiteral("/run/media")) ||
                           IsUnder(root, QStringLiteral("/mnt"));
        // Real devices and network shares; no memory file systems, and no
        // packaged program images unless the user mounted one.
        if (!network && (!device.startsWith(QLatin1String("/dev/")) || (type == QLatin1String("squashfs") && !media)))
            continue;
        seen.insert(root);
        TPlace p;
        p.path = root;
        p.name = v.name().isEmpty() ? QFileInfo(root).fileName() : v.name();
        if (p.name.isEmpty()) p.name = root;
        // The order of the tests matters: a network type wins over everything, and a disc under
        // "/media" is optical rather than removable. A mount under "/mnt" is not taken as
        // removable for its location alone; there the device's own flag decides between removable
        // and disk.
        p.kind = network                  ? TPlaceKind::Network
                 : kOptical.contains(type) ? TPlaceKind::Optical
                 : (media && !IsUnder(root, QStringLiteral("/mnt"))) || IsRemovableDevice(device)
                     ? TPlaceKind::Removable
                     : TPlaceKind::Disk;
        places.push_back(p);
    }
    return places;
}

// Builds the top level without insert notices, since no view can be attached to the model during
// construction. When the home folder is "/" itself, only the home entry stands for it.
TFolderTreeModel::TFolderTreeModel(QObject* parent, TVolumeSource volumes)
    : QAbstractItemModel(parent), volumes_(std::move(volumes)) {
    const QString desktop = DesktopFolderPath();
    const QString home = QDir::homePath();
    std::vector<TPlace> fixed;
    if (desktop != home) fixed.push_back({desktop, QStringLiteral("Рабочий стол"), TPlaceKind::Desktop});
    fixed.push_back({home, QStringLiteral("Домашняя папка"), TPlaceKind::Home});
    if (home != QLatin1String("/")) fixed.push_back({QStringLiteral("/"), QStringLiteral("Файловая система"), TPlaceKind::Root});
    for (const TPlace& p : fixed) top_.push_back(MakePlace(p));
    // Marks the border in the top list: rows before it are permanent, and RefreshVolumes adds and
    // removes only rows from here on.
    fixedPlaces_ = top_.size();
    Renumber(top_, 0);
    for (const TPlace& v : volumes_ ? volumes_() : std::vector<TPlace>{}) {
        const bool known = std::any_of(top_.begin(), top_.end(), [&v](const auto& n) { return n->path == v.path; });
        if (!known) top_.push_back(MakePlace(v));
    }
    Renumber(top_, 0);

    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &TFolderTreeModel::FolderChanged);
    // The kernel marks the mount table changed through an exceptional
    // condition on an open descriptor of it: volumes mounted or unmounted
    // (memory cards, USB sticks, discs) appear and vanish at once.
    mountsFd_ = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    // If the mount table cannot be opened, the model still works, but volume changes no longer
    // trigger a refresh.
    if (mountsFd_ >= 0) {
        mounts_ = std::make_unique<QSocketNotifier>(mountsFd_, QSocketNotifier::Exception);
        connect(mounts_.get(), &QSocketNotifier::activated, this, &TFolderTreeModel::RefreshVolumes);
    }
}

TFolderTreeModel::~TFolderTreeModel() {
    // The notifier must go first, while the descriptor it listens on is still open.
    mounts_.reset();
    if (mountsFd_ >= 0) ::close(mountsFd_);
}

std::unique_ptr<TFolderTreeModel::TNode> TFolderTreeModel::MakePlace(const TPlace& place) {
    auto n = std::make_unique<TNode>();
    n->path = place.path;
    n->name = place.name;
    n->kind = place.kind;
    return n;
}

void TFolderTreeModel::Renumber(std::vector<std::unique_ptr<TNode>>& nodes, std::size_t from) {
    // Rows before the changed position keep their numbers, so callers pass the first row that
    // moved.
    for (std::size_t i = from; i < nodes.size(); ++i) nodes[i]->row = static_cast<int>(i);
}

TFolderTreeModel::TNode* TFolderTreeModel::NodeOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<TNode*>(index.internalPointer()) : nullptr;
}

QModelIndex TFolderTreeModel::IndexOf(const TNode* node) const {
    // The row comes from the node, not from a search, so this gives a wrong index if the list was
    // changed without Renumber.
    return node ? createIndex(node->row, 0, const_cast<TNode*>(node)) : QModelIndex();
}

QModelIndex TFolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    const TNode* p = NodeOf(parent);
    const auto& list = p ? p->children : top_;
    if (static_cast<std::size_t>(row) >= list.size()) return {};
    return createIndex(row, 0, list[static_cast<std::size_t>(row)].get());
}

QModelIndex TFolderTreeModel::parent(const QModelIndex& child) const {
    const TNode* n = NodeOf(child);
    // A top-level node has a null parent, which IndexOf turns into the invalid index that Qt takes
    // as the root.
    return n ? IndexOf(n->parent) : QModelIndex();
}

int TFolderTreeModel::rowCount(const QModelIndex& parent) const {
    // By Qt's convention only the first column has children.
    if (parent.column() > 0) return 0;
    const TNode* p = NodeOf(parent);
    return static_cast<int>(p ? p->children.size() : top_.size());
}

int TFolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool TFolderTreeModel::hasChildren(const QModelIndex& parent) const {
    const TNode* p = NodeOf(parent);
    if (!p) return !top_.empty();
    // A folder not listed yet may hold folders; once listed, it is known.
    return !p->loaded || !p->children.empty();
}

bool TFolderTreeModel::canFetchMore(const QModelIndex& parent) const {
    const TNode* p = NodeOf(parent);
    // The invisible root is never fetched: its list is filled by the constructor and kept up to
    // date by RefreshVolumes.
    return p && !p->loaded;
}

void TFolderTreeModel::fetchMore(const QModelIndex& parent) {
    if (TNode* p = NodeOf(parent)) Load(p);
}

QVariant TFolderTreeModel::data(const QModelIndex& index, int role) const {
    const TNode* n = NodeOf(index);
    if (!n) return {};
    switch (role) {
    case Qt::DisplayRole: return n->name;
    case Qt::ToolTipRole: return n->path;
    case Qt::DecorationRole: return IconOf(n->kind);
    default: return {};
    }
}

QIcon TFolderTreeModel::IconOf(TPlaceKind kind) const {
    // Looked up once per kind: the view asks for every row it paints.
    QIcon& icon = icons_[static_cast<std::size_t>(kind)];
    if (icon.isNull()) icon = LookUpIcon(kind);
    return icon;
}

QIcon TFolderTreeModel::LookUpIcon(TPlaceKind kind) {
    const QIcon folder = QFileIconProvider().icon(QFileIconProvider::Folder);
    switch (kind) {
    case TPlaceKind::Folder: return folder;
    case TPlaceKind::Desktop: return ThemeIcon("user-desktop", QStyle::SP_DesktopIcon);
    case TPlaceKind::Home: return ThemeIcon("user-home", QStyle::SP_DirHomeIcon);
    case TPlaceKind::Root:
    case TPlaceKind::Disk: return ThemeIcon("drive-harddisk", QStyle::SP_DriveHDIcon);
    case TPlaceKind::Removable: return ThemeIcon("drive-removable-media", QStyle::SP_DriveFDIcon);
    case TPlaceKind::Optical: return ThemeIcon("media-optical", QStyle::SP_DriveCDIcon);
    case TPlaceKind::Network: return ThemeIcon("folder-remote", QStyle::SP_DriveNetIcon);
    }
    return folder;
}

QString TFolderTreeModel::FilePath(const QModelIndex& index) const {
    const TNode* n = NodeOf(index);
    return n ? n->path : QString();
}

// The first top-level place is the desktop folder, or the home folder when there is no separate
// desktop.
QModelIndex TFolderTreeModel::DesktopIndex() const { return top_.empty() ? QModelIndex() : IndexOf(top_.front().get()); }

void TFolderTreeModel::Watch(TNode* node) {
    // The map can hold several nodes for one path, while the watcher needs the path only once.
    loaded_.insert(node->path, node);
    if (!watcher_.directories().contains(node->path)) watcher_.addPath(node->path);
}

// Takes a whole subtree out of the map and the watcher. It must run before the nodes are
// destroyed, or the map would keep dangling pointers. Children go first even though a node that
// was never listed has none, and the path stays watched as long as another node lists the same
// folder.
void TFolderTreeModel::Forget(TNode* node) {
    for (auto& c : node->children) Forget(c.get());
    if (!node->loaded) return;
    loaded_.remove(node->path, node);
    if (!loaded_.contains(node->path)) watcher_.removePath(node->path);
}

void TFolderTreeModel::Load(TNode* node) {
    if (node->loaded) return;
    const QStringList names = Subfolders(node->path);
    // Marked and watched even when there are no subfolders: the expander then disappears, and a
    // folder created later is still noticed.
    node->loaded = true;
    Watch(node);
    if (names.isEmpty()) return;
    beginInsertRows(IndexOf(node), 0, static_cast<int>(names.size()) - 1);
    for (const QString& name : names) {
        auto c = std::make_unique<TNode>();
        c->path = ChildPath(node->path, name);
        c->name = name;
        c->parent = node;
        node->children.push_back(std::move(c));
    }
    Renumber(node->children, 0);
    endInsertRows();
}

// Brings a listed folder in line with the disk row by row instead of rebuilding it, so surviving
// nodes keep their loaded subtrees and the view its expanded rows. With children a, b, d and a, c,
// d on disk, b is removed at row 1, d moves up to row 1, and c is then inserted at row 1 before
// it. A folder that can no longer be read lists as empty and loses all its children.
void TFolderTreeModel::Reload(TNode* node) {
    const QStringList names = Subfolders(node->path);
    const QSet<QString> now(names.begin(), names.end());
    auto& kids = node->children;
    const QModelIndex parentIndex = IndexOf(node);
    // Going backwards keeps the rows still to be checked in place when one is erased.
    for (int r = static_cast<int>(kids.size()) - 1; r >= 0; --r) {
        if (now.contains(kids[static_cast<std::size_t>(r)]->name)) continue;
        beginRemoveRows(parentIndex, r, r);
        Forget(kids[static_cast<std::size_t>(r)].get());
        kids.erase(kids.begin() + r);
        Renumber(kids, static_cast<std::size_t>(r));
        endRemoveRows();
    }
    QSet<QString> have;
    for (const auto& k : kids) have.insert(k->name);
    const QCollator order = NameOrder();
    for (const QString& name : names) {
        if (have.contains(name)) continue;
        // The new name goes before the first child that sorts after it, or to the end if there is
        // none, which keeps the order Load set up.
        const auto at = std::find_if(kids.begin(), kids.end(), [&](const auto& k) { return order.compare(name, k->name) < 0; });
        const int r = static_cast<int>(at - kids.begin());
        beginInsertRows(parentIndex, r, r);
        auto c = std::make_unique<TNode>();
        c->path = ChildPath(node->path, name);
        c->name = name;
        c->parent = node;
        kids.insert(kids.begin() + r, std::move(c));
        Renumber(kids, static_cast<std::size_t>(r));
        endInsertRows();
    }
}

void TFolderTreeModel::FolderChanged(const QString& path) {
    // The same folder may be listed in two places (the desktop folder at the
    // top and inside the home folder); each listing is brought up to date.
    const QList<TNode*> nodes = loaded_.values(path);
    // The list is a copy because Reload can change the map through Forget. It can also destroy a
    // node that is still to come in the list, so each pointer is looked up in the map again before
    // it is used.
    for (TNode* n : nodes)
        if (loaded_.contains(path, n)) Reload(n);
}

void TFolderTreeModel::RefreshVolumes() {
    std::vector<TPlace> wanted;
    for (const TPlace& v : volumes_ ? volumes_() : std::vector<TPlace>{}) {
        const auto same = [&v](const auto& n) { return n->path == v.path; };
        const bool fixed = std::any_of(top_.begin(), top_.begin() + static_cast<std::ptrdiff_t>(fixedPlaces_), same);
        const bool dup = std::any_of(wanted.begin(), wanted.end(), [&v](const TPlace& w) { return w.path == v.path; });
        // Volumes whose path is already a fixed place, or was already taken in this round, are
        // dropped, so a path appears only once among the wanted volumes.
        if (!fixed && !dup) wanted.push_back(v);
    }
    for (int r = static_cast<int>(top_.size()) - 1; r >= static_cast<int>(fixedPlaces_); --r) {
        TNode* n = top_[static_cast<std::size_t>(r)].get();
        // All three fields must agree. A volume whose name or kind changed at the same path is
        // removed here and added again at the end by the loop below.
        const bool keep = std::any_of(wanted.begin(), wanted.end(), [n](const TPlace& w) {
            return w.path == n->path && w.name == n->name && w.kind == n->kind;
        });
        if (keep) continue;
        beginRemoveRows({}, r, r);
        Forget(n);
        top_.erase(top_.begin() + r);
        Renumber(top_, static_cast<std::size_t>(r));
        endRemoveRows();
    }
    for (const TPlace& w : wanted) {
        // The path alone is enough now, since any volume row left over has already matched in
        // every field.
        const bool present = std::any_of(top_.begin() + static_cast<std::ptrdiff_t>(fixedPlaces_), top_.end(),
                                         [&w](const auto& n) { return n->path == w.path; });
        if (present) continue;
        const int r = static_cast<int>(top_.size());
        beginInsertRows({}, r, r);
        top_.push_back(MakePlace(w));
        Renumber(top_, static_cast<std::size_t>(r));
        endInsertRows();
    }
}

// Walks down from a top-level place to the node of a path, listing folders on the way, so a call
// may insert rows. The result is invalid if a part of the path is not among the listed subfolders,
// which includes hidden folders below the starting place.
QModelIndex TFolderTreeModel::Find(const QString& path) {
    if (path.isEmpty()) return {};
    const QString target = QDir::cleanPath(QDir(path).absolutePath());
    TNode* best = nullptr;
    for (const auto& t : top_)
        if (IsUnder(target, t->path) && (!best || t->path.size() > best->path.size())) best = t.get();
    if (!best) return {};
    TNode* node = best;
    // Cuts off the place and its slash: for "/home/a" (7 characters) the rest of "/home/a/docs/x"
    // starts at 8 and is "docs/x". The root has no extra slash, hence 1. If the target is the
    // place itself, the rest is empty and the loop does not run.
    const QString rest = target.mid(best->path == QLatin1String("/") ? 1 : best->path.size() + 1);
    for (const QString& part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const auto named = [&part](const auto& c) { return c->name == part; };
        if (!node->loaded) Load(node);
        auto it = std::find_if(node->children.begin(), node->children.end(), named);
        if (it == node->children.end()) {
            // Made since the folder was listed, before its change was seen.
            Reload(node);
            // The search is repeated from the start, because Reload may have moved the child list
            // and made the old iterator invalid.
            it = std::find_if(node->children.begin(), node->children.end(), named);
            if (it == node->children.end()) return {};
        }
        node = it->get();
    }
    return IndexOf(node);
}

}  // namespace velmaro::gui
