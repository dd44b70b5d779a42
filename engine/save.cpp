// Output naming and writing: the format table, the naming rules, the
// overwrite rule. Every file is written through a temporary file that is
// renamed over the target when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "codecs/gif.h"
#include "codecs/png_writer.h"
#include "codecs/tga.h"
#include "codecs/tiff_writer.h"
#include "engine/batch.h"
#include "engine/steps.h"
#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/jpeg.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

void EncodeBmp(const TBitmap& bmp, const JobOptions&, TStream& out) {
    TBitmap copy;
    copy.Assign(bmp);
    copy.SaveToStream(out);
}

void EncodeJpeg(const TBitmap& bmp, const JobOptions& options, TStream& out) {
    TJPEGImage jpeg;
    jpeg.Assign(bmp);
    jpeg.SetCompressionQuality(StrToInt(options.QualityItemText()));
    if (const SourceMetadata* md = CurrentOutputMetadata(); md && options.keepMetadata) {
        TJPEGMarkers markers = md->markers;
        // The block was checked when it was read.
        if (!markers.exif.empty()) SetExifPixelSize(markers.exif, bmp.Width(), bmp.Height());
        jpeg.SetMarkers(std::move(markers));
    }
    jpeg.Compress();
    jpeg.SaveToStream(out);
}

void EncodeGif(const TBitmap& bmp, const JobOptions&, TStream& out) {
    TGIFImage gif;
    gif.Assign(bmp);
    gif.SaveToStream(out);
}

void EncodeTga(const TBitmap& bmp, const JobOptions&, TStream& out) {
    TTargaGraphic tga;
    tga.Assign(bmp);
    tga.SaveToStream(out);  // run-length compressed
}

void EncodeTiff(const TBitmap& bmp, const JobOptions&, TStream& out) { WriteTiffStream(out, bmp); }

void EncodePng(const TBitmap& bmp, const JobOptions& options, TStream& out) {
    TPNGObject png;
    png.Assign(bmp);
    if (const SourceMetadata* md = CurrentOutputMetadata(); md && options.keepMetadata && !md->markers.icc.empty())
        png.SetIccProfile(md->markers.icc);
    png.SaveToStream(out);
}

// The formats in the order they are tested; window events are handled after
// the BMP, JPEG and GIF tests.
const WriterRow kWriters[] = {
    {OutputFormat::Bmp, ".bmp", EncodeBmp, kEventsAfter},
    {OutputFormat::Jpg, ".jpg", EncodeJpeg, kEventsAfter},
    {OutputFormat::Gif, ".gif", EncodeGif, kEventsAfter},
    {OutputFormat::Tga, ".tga", EncodeTga},
    {OutputFormat::Tiff, ".tif", EncodeTiff},
    {OutputFormat::Png, ".png", EncodePng},
};

// Replaces the part from the last dot to the end by `ext`; a name without
// a dot gets it appended.
std::string SetExtension(const std::string& name, const std::string& ext) {
    const auto dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

}  // namespace

std::vector<WriterRow> BuiltInWriters() { return {std::begin(kWriters), std::end(kWriters)}; }

std::string OutputExtension(OutputFormat format) {
    for (const auto& row : kWriters)
        if (row.format == format) return row.extension;
    return "";
}

std::string OutputName(const JobOptions& o, const std::string& currentName, std::int64_t counter,
                       const std::string& e) {
    switch (o.naming) {
        case NamingRule::AddThumb: return SetExtension(currentName, "_thumb" + e);
        case NamingRule::AddWord: return SetExtension(currentName, "_" + o.newName + e);
        case NamingRule::NoChange: return SetExtension(currentName, e);
        case NamingRule::NumAuto:
        case NamingRule::NumFrom: return std::to_string(counter) + e;
        case NamingRule::Prefix: return o.prefix + "_" + std::to_string(counter) + e;
        case NamingRule::None: break;
    }
    return e;
}

std::string OutputPathFor(const JobOptions& options, const FileJob& job, std::int64_t nameCounter,
                          const std::string& extension) {
    std::string folder = options.outputFolder;
    if (!job.OutputSubfolder.empty()) folder += (folder.empty() || folder.back() != '/' ? "/" : "") + job.OutputSubfolder;
    const std::string name = OutputName(options, job.CurrentName, nameCounter, extension);
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::optional<EncodedOutput> EncodeTarget(BatchHost& host, FileJob& job, const TCodecTable& codecs) {
    const JobOptions options = host.Options();
    std::optional<EncodedOutput> result;
    for (const WriterRow& row : codecs.writers) {
        if (options.format == row.format && !result) {
            if (!row.encode) {
                job.Fail(std::string("no writer for ") + row.extension + " in this build");
                return std::nullopt;
            }
            TMemoryStream out;
            try {
                row.encode(job.TargetBitmap, options, out);
            } catch (const EInvalidGraphicOperation& e) {
                // A picture the format cannot hold (none at all, or too
                // large for GIF's 16-bit sizes) fails this file only.
                job.Fail(e.what());
                return std::nullopt;
            }
            result = EncodedOutput{row.extension, std::move(out.Data())};
        }
        if (row.eventsAfter) host.ProcessEvents();
    }
    return result;
}

const TOutputFolder& OutputFolders::For(const std::string& path, const std::string& target) {
    if (!current_ || current_->Path() != path) {
        below_.reset();
        current_.reset();
        int err = 0;
        current_ = TOutputFolder::TryOpen(path, err);
        if (!current_) throw EFCreateError(Format("Cannot create file \"%s\". %s", target, SystemMessage(err)));
    }
    return *current_;
}

const TOutputFolder& OutputFolders::Below(const TOutputFolder& root, const std::string& sub) {
    if (below_ && belowName_ == sub) return *below_;
    below_.reset();
    std::unique_ptr<TOutputFolder> at;
    const TOutputFolder* parent = &root;
    std::size_t from = 0;
    while (from <= sub.size()) {
        std::size_t to = sub.find('/', from);
        if (to == std::string::npos) to = sub.size();
        const std::string part = sub.substr(from, to - from);
        from = to + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..")
            throw EFCreateError(Format("Cannot make the folder \"%s\". It would leave the output folder",
                                       parent->Path() + "/" + part));
        auto next = std::make_unique<TOutputFolder>(*parent, part);
        at = std::move(next);
        parent = at.get();
    }
    if (!at) return root;
    below_ = std::move(at);
    belowName_ = sub;
    if (onFirstOpen && opened_.insert(sub).second) onFirstOpen(*below_);
    return *below_;
}

FileOutcome WriteOutput(BatchHost& host, FileJob& job, const EncodedOutput& output, std::int64_t nameCounter,
                        std::string* outputPath, OutputFolders* folders) {
    const JobOptions options = host.Options();
    const std::string name = OutputName(options, job.CurrentName, nameCounter, output.extension);
    // A name that could leave the output folder only comes from a damaged
    // settings file; it fails this file instead of writing elsewhere.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        job.Fail("the output name \"" + name.substr(0, name.find('\0')) + "\" contains \"/\" or a NUL byte");
        return FileOutcome::Failed;
    }
    // The folder is read anew for every file; with none selected the file
    // fails instead of landing at the root of the file system.
    const std::string root = host.Options().outputFolder;
    if (root.empty()) {
        job.Fail("no output folder is selected");
        return FileOutcome::Failed;
    }
    // The folder is held open for the run (or this file alone): files are
    // made and renamed in the folder opened, never in one that took its path.
    // A sub-folder (a recursive run's) is made and opened below it.
    std::string folder = root;
    if (!job.OutputSubfolder.empty()) folder += (folder.back() == '/' ? "" : "/") + job.OutputSubfolder;
    const std::string full = folder.back() == '/' ? folder + name : folder + "/" + name;
    OutputFolders own;
    OutputFolders& run = folders ? *folders : own;
    const TOutputFolder* heldFolder = &run.For(root, full);
    if (!job.OutputSubfolder.empty()) {
        try {
            heldFolder = &run.Below(*heldFolder, job.OutputSubfolder);
        } catch (const Exception& e) {
            job.Fail(e.Message());
            return FileOutcome::Failed;
        }
    }
    const TOutputFolder& held = *heldFolder;
    long nameMax = ::fpathconf(held.Handle(), _PC_NAME_MAX);
    if (nameMax <= 0) nameMax = NAME_MAX;
    if (name.size() > static_cast<std::size_t>(nameMax) || full.size() >= PATH_MAX) {
        job.Fail("the output name \"" + name + "\" is too long");
        return FileOutcome::Failed;
    }
    if (outputPath) *outputPath = full;

    // Ask unless replacing without warning is chosen (the two flags are kept
    // complementary; with neither set the safe choice, asking, holds).
    const bool ask = options.warnBeforeReplace || !options.replaceWithoutWarning;
    struct stat st {};
    if (ask && ::fstatat(held.Handle(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!host.AskOverwrite(full, kReplaceText)) {
            job.Reason = "not replaced: the file exists";
            return FileOutcome::Skipped;
        }
    }
    try {
        WriteFileAtomically(held, name,
                            [&](TStream& s) { s.WriteBuffer(output.bytes.data(), output.bytes.size()); });
    } catch (const EWriteError& e) {
        // A full disk says only "No space left on device": name the file.
        const std::string text = e.what();
        if (text.find(full) != std::string::npos) throw;
        throw EWriteError(Format("Cannot write file \"%s\". %s", full, text));
    }
    return FileOutcome::Written;
}

FileOutcome SaveResizeFiles(BatchHost& host, FileJob& job, std::int64_t nameCounter, std::string* outputPath,
                            const TCodecTable& codecs) {
    const auto output = EncodeTarget(host, job, codecs);
    if (job.FileFailed) return FileOutcome::Failed;
    if (!output) {
        job.Reason = "no output format is chosen";
        return FileOutcome::Skipped;
    }
    return WriteOutput(host, job, *output, nameCounter, outputPath);
}

}  // namespace velmaro
