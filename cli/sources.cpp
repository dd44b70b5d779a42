/*
 * Works out what a run will read and write before any picture is converted. ExpandSources walks
 * the arguments into one ordered list, PlanOutputs gives each entry its output path and finds
 * repeated ones, and TargetSizeText reads a size from a header. PrepareSources ties these
 * together: it reports unreadable folders, refuses bad combinations and copies one shard into the
 * PreparedRun. PrintDryRun needs that filled PreparedRun. Output names are planned over the full
 * list, so numbering does not depend on the shard.
 */
#include "cli/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <utility>

#include "cli/escape.h"
#include "cli/options.h"
#include "codecs/file_format_list.h"
#include "codecs/raster_graphic.h"
#include "engine/batch.h"
#include "engine/codecs.h"
#include "engine/steps.h"
#include "platform/byte_reader.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro::cli {

namespace {

using FileId = std::pair<dev_t, ino_t>;

// An empty folder gives the bare name, not "/name", which would point at the root; "a/" and "b"
// give "a/b" without a doubled slash.
std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool SourceExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    // Only the last extension counts, with its dot: "a.tar.png" is looked up by its ".png" part. A
    // name without a dot is never a source here.
    return dot != std::string::npos && TCodecTable::Default().FindSource(UpperCaseExt(name.substr(dot))) != nullptr;
}

// Collects files across all arguments of one run. Files are told apart by device and inode, so two
// spellings or two hard links of one file count as the same. named_ holds those given directly and
// throughFolder_ those found in a folder; both must outlive a single argument for the duplicate
// rules to work between arguments.
class Walker {
public:
    Walker(ExpandedSources& out, bool recursive) : out_(out), recursive_(recursive) {}

    void File(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            const FileId id{st.st_dev, st.st_ino};
            // Only an earlier find through a folder drops the file. The same file named twice
            // stays in the list twice, because named_ is not consulted here.
            if (throughFolder_.count(id)) return;
            named_.insert(id);
        }
        out_.files.push_back({path, ""});
    }

    // Lists one folder and goes down into its sub-folders, adding files as they come up in name
    // order. `sub` is the path below the folder argument, empty at the top. `open` holds the
    // folders on the way down to this one, and the caller must have put this folder in it already.
    void Folder(const std::string& path, const std::string& sub, std::set<FileId>& open) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) {
            out_.problems.push_back(Escaped(path) + ": cannot read the folder: " + SystemMessage(errno));
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It is cleared again before each call because storing the name may have
            // changed it.
            errno = 0;
        }
        // Saved at once, since the calls below overwrite errno. The names read before an error are
        // still used, and the error is reported at the end.
        const int readError = errno;
        const int fd = ::dirfd(dir);
        std::sort(names.begin(), names.end());  // byte order
        for (const auto& name : names) {
            struct stat st {};
            // Names are looked up relative to the open directory, so `dir` has to stay open until
            // the loop ends, through the recursion too. An entry that has vanished meanwhile is
            // passed over.
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                // Links to files are taken; links to folders are not followed.
                if (::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            }
            const std::string full = Join(path, name);
            if (S_ISDIR(st.st_mode)) {
                if (!recursive_) continue;
                const FileId id{st.st_dev, st.st_ino};
                if (!open.insert(id).second) continue;  // a folder mounted inside itself
                Folder(full, sub.empty() ? name : sub + "/" + name, open);
                // Taken out again so that `open` describes the current branch only; a folder is
                // refused when it lies inside itself, not when it was seen in another branch.
                open.erase(id);
            } else if (S_ISREG(st.st_mode) && SourceExtension(name)) {
                const FileId id{st.st_dev, st.st_ino};
                // The order of the two tests matters: a file already named directly is skipped
                // without being entered in throughFolder_, so naming it directly once more still
                // adds it.
                if (named_.count(id) || !throughFolder_.insert(id).second) continue;
                out_.files.push_back({full, sub});
            }
        }
        ::closedir(dir);
        if (readError) out_.problems.push_back(Escaped(path) + ": cannot read the folder: " + SystemMessage(readError));
    }

private:
    ExpandedSources& out_;
    bool recursive_;
    std::set<FileId> named_, throughFolder_;
};

}  // namespace

ExpandedSources ExpandSources(const std::vector<std::string>& args, bool recursive) {
    ExpandedSources out;
    Walker walker(out, recursive);
    for (const auto& arg : args) {
        struct stat st {};
        if (::stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // The argument itself starts the set, which stops a mount of it further down from
            // being walked again. stat follows links, so an argument that is a link to a folder is
            // expanded.
            std::set<FileId> open{{st.st_dev, st.st_ino}};
            walker.Folder(arg, "", open);
        } else {
            walker.File(arg);  // a missing or unreadable file fails when it is loaded
        }
    }
    return out;
}

// Text that StrToInt rejects with an exception falls back to 1, so planning goes on.
std::int64_t FirstNumber(const JobOptions& options) {
    if (options.naming != NamingRule::NumFrom) return 1;
    try {
        return StrToInt(options.newCifr);
    } catch (const std::exception&) {
        return 1;
    }
}

std::vector<PlannedOutput> PlanOutputs(const JobOptions& options, const std::vector<SourceEntry>& files) {
    std::vector<PlannedOutput> out(files.size());
    std::map<std::string, std::int64_t> first;
    const std::string ext = OutputExtension(options.format);
    const std::int64_t start = FirstNumber(options);
    const bool advances = NamingAdvancesCounter(options.naming);
    for (std::size_t i = 0; i < files.size(); ++i) {
        FileJob job(files[i].path);
        job.OutputSubfolder = files[i].subfolder;
        // The counter is the place in the list, so file 4 with a start of 10 gets 14, even if its
        // neighbours later fail or belong to another shard.
        out[i].path = OutputPathFor(options, job, start + (advances ? static_cast<std::int64_t>(i) : 0), ext);
        // emplace keeps the first index stored for a path. With the paths x, y, x, x the sameAs
        // values are -1, -1, 0, 0: later repeats point at the earliest file, not at each other.
        const auto [it, added] = first.emplace(out[i].path, static_cast<std::int64_t>(i));
        if (!added) out[i].sameAs = it->second;
    }
    return out;
}

namespace {

[[noreturn]] void NoSize() { throw EInvalidGraphic("no size in the header"); }

// The stored size of a BMP file from its header.
bool BmpHeaderSize(const std::string& path, int& w, int& h) {
    TFileStream file(path, TFileMode::fmOpenRead);
    // 26 bytes reach the end of the height in both header kinds: 14 bytes of file header, 4 of
    // header size, then two 16-bit or two 32-bit numbers.
    std::uint8_t head[26] = {};
    const std::size_t got = file.Read(head, sizeof head);
    ByteReader in(std::span<const std::uint8_t>(head, got), NoSize);
    if (in.u16le() != 0x4D42) return false;  // "BM"
    in.skip(12);
    const std::uint32_t headerSize = in.u32le();
    // 64 bits let the lowest 32-bit height be negated without overflow; the result, 2147483648, is
    // then turned down by the range test.
    std::int64_t bw, bh;
    if (headerSize == 12) {
        bw = in.u16le();
        bh = in.u16le();
    } else {
        bw = in.i32le();
        bh = in.i32le();
    }
    if (bh < 0) bh = -bh;  // rows stored top to bottom
    if (bw <= 0 || bh <= 0 || bw > 0x7FFFFFFF || bh > 0x7FFFFFFF) return false;
    w = static_cast<int>(bw);
    h = static_cast<int>(bh);
    return true;
}

// The stored size from the header, through the reader the picture registry
// names for the extension (the readers of Props: TGA, TIFF, PCX, PNG, PSD, PSP ...).
bool RegistryHeaderSize(const std::string& path, const std::string& ext, int& w, int& h) {
    std::string lower = ext.substr(1);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Has to come before the Find below, which would otherwise search a registry not yet filled.
    FileFormatList();  // the registry is filled on first use
    const auto entry = PictureFormats().Find(lower);
    if (!entry || !entry->Class || !entry->Class->Create) return false;
    const std::unique_ptr<TBitmap> graphic = entry->Class->Create();
    auto* raster = dynamic_cast<TRasterGraphic*>(graphic.get());
    if (!raster) return false;
    TFileStream file(path, TFileMode::fmOpenRead);
    if (!raster->ReadProperties(file, 0)) return false;
    if (raster->Props.PixelWidth <= 0 || raster->Props.PixelHeight <= 0) return false;
    w = raster->Props.PixelWidth;
    h = raster->Props.PixelHeight;
    return true;
}

}  // namespace

// Any exception on the way ends as "?", so one broken source cannot stop the listing.
std::string TargetSizeText(const JobOptions& options, const std::string& path) {
    try {
        struct stat st {};
        // Opening a pipe could block, so anything but a regular file is turned away before a
        // reader touches it.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "?";
        const std::string ext = UpperCaseExt(ExtensionOf(path));
        const TCodecTable& codecs = TCodecTable::Default();
        const ReaderRow* row = codecs.FindSource(ext);
        int w = 0, h = 0;
        // Comparing table rows rather than extensions sends every extension that shares the JPEG
        // reader this way.
        if (row && row == codecs.FindSource(".JPG")) {
            const TJPEGMarkers m = ReadJpegMarkers(path);
            w = m.width;
            h = m.height;
            if (options.autoOrient && !m.exif.empty()) {
                try {
                    // ExifOrientation runs before UprightSize is entered, so when it throws, w and
                    // h keep the stored size.
                    UprightSize(ExifOrientation(m.exif), w, h);
                } catch (const std::exception&) {
                }
            }
        } else if (ext == ".BMP" ? !BmpHeaderSize(path, w, h) : !RegistryHeaderSize(path, ext, w, h)) {
            return "?";
        }
        if (options.size == SizeRule::NoSize) return std::to_string(w) + "x" + std::to_string(h);
        const TargetSize t = CheckedTargetSize(options, w, h, false);
        return std::to_string(t.width) + "x" + std::to_string(t.height);
    } catch (const std::exception&) {
        return "?";
    }
}

}  // namespace velmaro::cli


namespace velmaro::cli {

namespace {

constexpr const char* kProgram = "velmaro-batch";

// True when `path` names the file `report` names: the same file when the
// report exists, else the same absolute path.
class ReportFile {
public:
    explicit ReportFile(const std::string& report) : exists_(::stat(report.c_str(), &st_) == 0) {
        std::error_code ec;
        absolute_ = std::filesystem::absolute(report, ec).lexically_normal();
    }
    // Device and inode see through links and different spellings but need an existing report.
    // Without one, the normalised absolute paths are compared, so "out/../r.json" equals "r.json".
    bool Is(const std::string& path) const {
        if (exists_) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && st.st_dev == st_.st_dev && st.st_ino == st_.st_ino;
        }
        std::error_code ec;
        return std::filesystem::absolute(path, ec).lexically_normal() == absolute_;
    }

private:
    // Must stay declared before exists_: members are initialised in this order, and the
    // initialiser of exists_ fills st_. The other way round, st_ would be cleared after the stat
    // call.
    struct stat st_ {};
    bool exists_;
    std::filesystem::path absolute_;
};

}  // namespace

int PrepareSources(const CommandLine& cl, PreparedRun& run, std::ostream& err) {
    ExpandedSources expanded = ExpandSources(cl.files, cl.recursive);
    for (const auto& p : expanded.problems) err << kProgram << ": " << p << '\n';
    run.problems = !expanded.problems.empty();
    run.all = std::move(expanded.files);
    if (!cl.reportPath.empty() && cl.reportPath != "-") {
        const ReportFile report(cl.reportPath);
        // The full list is searched, not the shard, so each shard of a run refuses the same report
        // path.
        for (const auto& f : run.all)
            if (report.Is(f.path)) {
                err << kProgram << ": --report: '" << Escaped(cl.reportPath) << "' is also a source file\n";
                return 2;
            }
    }
    if (run.all.empty()) {
        err << kProgram << ": no source files\n";
        return 1;
    }
    if (cl.shardCount > 0) {
        // Shards cannot keep one run's order between two files of one name.
        const auto planned = PlanOutputs(cl.options, run.all);
        bool clash = false;
        for (std::size_t i = 0; i < planned.size(); ++i)
            if (planned[i].sameAs >= 0) {
                // The heading is printed once and the loop goes on, so one attempt shows every
                // clash.
                if (!clash) err << kProgram << ": --shard: sources share an output name:\n";
                clash = true;
                err << "  '" << Escaped(run.all[static_cast<std::size_t>(planned[i].sameAs)].path) << "' and '"
                    << Escaped(run.all[i].path) << "' -> '" << Escaped(planned[i].path) << "'\n";
            }
        if (clash) return 2;
    }
    const std::size_t n = cl.shardCount > 0 ? static_cast<std::size_t>(cl.shardCount) : 1;
    // Without a shard, n is 1 and k is 0, which takes every file. Shard 2/3 of seven files has k =
    // 1 and takes indices 1 and 4. A shard number above the file count gives an empty list and
    // still returns -1.
    const std::size_t k = cl.shardCount > 0 ? static_cast<std::size_t>(cl.shardIndex - 1) : 0;
    for (std::size_t i = 0; i < run.all.size(); ++i) {
        if (i % n != k) continue;
        run.files.push_back(run.all[i].path);
        run.subfolders.push_back(run.all[i].subfolder);
        run.positions.push_back(static_cast<std::int64_t>(i));
    }
    return -1;
}

void PrintDryRun(const CommandLine& cl, const PreparedRun& run, std::ostream& out) {
    // Planned over run.all, because run.positions and sameAs are both indices into the full list.
    const auto planned = PlanOutputs(cl.options, run.all);
    for (std::size_t j = 0; j < run.files.size(); ++j) {
        const auto i = static_cast<std::size_t>(run.positions[j]);
        // Names as in the messages: one line per source, whatever a name holds.
        std::string line = Escaped(planned[i].path) + "\t" + TargetSizeText(cl.options, run.all[i].path);
        std::vector<std::string> notes;
        struct stat st {};
        // lstat also finds a link whose target is missing, which stat would report as no file.
        if (::lstat(planned[i].path.c_str(), &st) == 0)
            notes.push_back(cl.overwrite == Overwrite::Never  ? "skipped: the file exists"
                            : cl.overwrite == Overwrite::Ask ? "replaces an existing file (asks first)"
                                                             : "replaces an existing file");
        if (planned[i].sameAs >= 0)
            notes.push_back("same output name as " + Escaped(run.all[static_cast<std::size_t>(planned[i].sameAs)].path));
        // The notes form one optional third column: a tab before the first, "; " between the
        // others.
        for (std::size_t n = 0; n < notes.size(); ++n) line += (n == 0 ? "\t" : "; ") + notes[n];
        out << line << '\n';
    }
}

}  // namespace velmaro::cli
