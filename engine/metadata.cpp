// EXIF orientation and thumbnail handling, turning pictures upright, and the
// source metadata the writers carry over.
#include "engine/metadata.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "engine/batch.h"
#include "engine/codecs.h"
#include "engine/steps.h"
#include "platform/bitmap.h"
#include "platform/byte_reader.h"
#include "platform/errors.h"
#include "platform/warnings.h"

namespace velmaro {

namespace {

[[noreturn]] void ExifDamaged() { throw EInvalidGraphic("the EXIF block is damaged"); }

constexpr std::size_t kExifHeader = 6;  // "Exif\0\0"
constexpr std::uint16_t kTagOrientation = 0x0112;

// The TIFF structure inside an EXIF block, read in its own byte order.
class ExifTiff {
public:
    explicit ExifTiff(std::span<const std::uint8_t> app1) {
        if (app1.size() < kExifHeader + 8 || std::memcmp(app1.data(), "Exif\0\0", kExifHeader) != 0) ExifDamaged();
        data_ = app1.subspan(kExifHeader);
        if (data_[0] == 'I' && data_[1] == 'I') little_ = true;
        else if (data_[0] == 'M' && data_[1] == 'M') little_ = false;
        else ExifDamaged();
        if (U16(2) != 42) ExifDamaged();
    }
    std::uint16_t U16(std::uint64_t at) const {
        ByteReader r = ByteReader(data_, ExifDamaged).at(at, 2);
        return little_ ? r.u16le() : r.u16be();
    }
    std::uint32_t U32(std::uint64_t at) const {
        ByteReader r = ByteReader(data_, ExifDamaged).at(at, 4);
        return little_ ? r.u32le() : r.u32be();
    }
    void Put16(std::vector<std::uint8_t>& app1, std::uint64_t at, std::uint16_t v) const {
        std::uint8_t* p = app1.data() + kExifHeader + at;
        p[little_ ? 0 : 1] = static_cast<std::uint8_t>(v);
        p[little_ ? 1 : 0] = static_cast<std::uint8_t>(v >> 8);
    }
    void Put32(std::vector<std::uint8_t>& app1, std::uint64_t at, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i)
            app1[kExifHeader + at + static_cast<std::uint64_t>(little_ ? i : 3 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::size_t size() const { return data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    bool little_ = true;
};

std::uint64_t TypeSize(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;  // unknown types: nothing beyond the entry is assumed
    }
}

// What a walk of the first image directory and the directories it points to
// (EXIF, GPS, interoperability) found.
struct ExifLayout {
    std::uint64_t end = 0;              // the end of every byte they use
    std::uint64_t nextLink = 0;         // where the first directory's link to the next one is
    std::uint64_t orientationAt = 0;    // the Orientation value (0: none)
    std::uint16_t orientation = 1;
    // The picture's size in the EXIF sub-directory (0: none), SHORT or LONG.
    std::uint64_t pixelXAt = 0, pixelYAt = 0;
    std::uint16_t pixelXType = 0, pixelYType = 0;
};

void WalkDirectory(const ExifTiff& t, std::uint32_t offset, int depth, std::set<std::uint32_t>& seen, ExifLayout& out) {
    if (depth > 4 || !seen.insert(offset).second) ExifDamaged();
    const std::uint16_t count = t.U16(offset);
    const std::uint64_t entries = static_cast<std::uint64_t>(offset) + 2;
    const std::uint64_t link = entries + 12ull * count;
    (void)t.U32(link);  // the directory and its link lie within the block
    out.end = std::max(out.end, link + 4);
    if (depth == 0) out.nextLink = link;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint64_t e = entries + 12ull * i;
        const std::uint16_t tag = t.U16(e), type = t.U16(e + 2);
        const std::uint32_t n = t.U32(e + 4);
        const std::uint64_t bytes = CheckedMul(TypeSize(type), n, ExifDamaged);
        if (bytes > 4) {
            const std::uint64_t at = t.U32(e + 8);
            if (at > t.size() || bytes > t.size() - at) ExifDamaged();
            out.end = std::max(out.end, at + bytes);
        }
        if (depth == 0 && tag == kTagOrientation) {
            if (type != 3 || n != 1) ExifDamaged();
            out.orientation = t.U16(e + 8);
            out.orientationAt = e + 8;
        }
        if (depth == 1 && (tag == 0xA002 || tag == 0xA003) && (type == 3 || type == 4) && n == 1) {
            (tag == 0xA002 ? out.pixelXAt : out.pixelYAt) = e + 8;
            (tag == 0xA002 ? out.pixelXType : out.pixelYType) = type;
        }
        const bool subDirectory = tag == 0x8769 || tag == 0x8825 || tag == 0xA005;
        if (subDirectory && (type == 4 || type == 13) && n == 1) WalkDirectory(t, t.U32(e + 8), depth + 1, seen, out);
    }
}

ExifLayout Walk(const ExifTiff& t) {
    ExifLayout layout;
    std::set<std::uint32_t> seen;
    WalkDirectory(t, t.U32(4), 0, seen, layout);
    if (layout.orientation < 1 || layout.orientation > 8)
        throw EInvalidGraphic("the EXIF orientation " + std::to_string(layout.orientation) + " is not 1 to 8");
    return layout;
}

thread_local const SourceMetadata* tlsOutputMetadata = nullptr;

}  // namespace

int ExifOrientation(std::span<const std::uint8_t> app1) { return Walk(ExifTiff(app1)).orientation; }

std::vector<std::uint8_t> ExifForOutput(std::span<const std::uint8_t> app1, bool turned) {
    const ExifTiff t(app1);
    const ExifLayout layout = Walk(t);
    std::vector<std::uint8_t> out(app1.begin(), app1.end());
    if (turned && layout.orientationAt) t.Put16(out, layout.orientationAt, 1);
    // The thumbnail lives in the second directory: unlinked, and its bytes cut
    // off when they follow everything the first directory uses.
    const std::uint32_t next = t.U32(layout.nextLink);
    t.Put32(out, layout.nextLink, 0);
    if (next != 0 && next >= layout.end) out.resize(kExifHeader + static_cast<std::size_t>(layout.end));
    return out;
}

void SetExifPixelSize(std::vector<std::uint8_t>& app1, int width, int height) {
    const ExifTiff t(app1);
    const ExifLayout layout = Walk(t);
    auto put = [&](std::uint64_t at, std::uint16_t type, int value) {
        if (!at) return;
        if (type == 3) t.Put16(app1, at, static_cast<std::uint16_t>(std::min(value, 0xFFFF)));
        else t.Put32(app1, at, static_cast<std::uint32_t>(value));
    };
    put(layout.pixelXAt, layout.pixelXType, width);
    put(layout.pixelYAt, layout.pixelYType, height);
}

void ReadSourceMetadata(FileJob& job, const JobOptions& options, const TCodecTable& codecs) {
    job.Metadata = SourceMetadata();
    if (!options.autoOrient && !options.keepMetadata) return;
    const ReaderRow* row = codecs.FindSource(UpperCaseExt(job.CurrentExt));
    if (!row || row != codecs.FindSource(".JPG")) return;
    // Only regular files: a FIFO or device is refused by the load step, never
    // opened here (it could block).
    std::error_code ec;
    if (!std::filesystem::is_regular_file(job.Path, ec)) return;
    TJPEGMarkers markers;
    try {
        markers = ReadJpegMarkers(job.Path);
    } catch (const std::exception&) {
        return;  // the load step reports a file that is no JPEG
    }
    SourceMetadata& md = job.Metadata;
    if (!markers.exif.empty()) {
        try {
            md.orientation = ExifOrientation(markers.exif);
            md.turned = options.autoOrient && md.orientation != 1;
            if (options.keepMetadata) markers.exif = ExifForOutput(markers.exif, md.turned);
        } catch (const std::exception& e) {
            EmitWarning(std::string(e.what()) + "; it is ignored");
            md.orientation = 1;
            md.turned = false;
            markers.exif.clear();
        }
    }
    if (markers.iccDamaged) EmitWarning("the ICC profile is split wrongly; it is left out");
    // Every output is RGB (grey and CMYK sources are converted): a profile of
    // another colour space would describe colours the output does not hold.
    if (options.keepMetadata && !markers.icc.empty() &&
        (markers.icc.size() < 20 || std::memcmp(markers.icc.data() + 16, "RGB ", 4) != 0)) {
        EmitWarning("the ICC profile is not one of RGB colours, as the output is; it is left out");
        markers.icc.clear();
    }
    if (!options.keepMetadata) markers = TJPEGMarkers{markers.width, markers.height, {}, {}, {}, false};
    md.markers = std::move(markers);
}

std::uint64_t TurnedCopyBytes(const std::string& path, const JobOptions& options, const TCodecTable& codecs,
                              bool& turned) {
    turned = false;
    if (!options.autoOrient) return 0;
    const ReaderRow* row = codecs.FindSource(UpperCaseExt(ExtensionOf(path)));
    std::error_code ec;
    if (!row || row != codecs.FindSource(".JPG") || !std::filesystem::is_regular_file(path, ec)) return 0;
    try {
        const TJPEGMarkers m = ReadJpegMarkers(path);
        if (m.exif.empty() || ExifOrientation(m.exif) == 1) return 0;
        turned = true;
        const bool strips = !options.logo && options.size != SizeRule::NoSize;
        return strips ? 0 : static_cast<std::uint64_t>(m.width) * static_cast<std::uint64_t>(m.height) * 3;
    } catch (const std::exception&) {
        return 0;  // not turned: the block is ignored, or the file fails to load
    }
}

const SourceMetadata* CurrentOutputMetadata() { return tlsOutputMetadata; }

ScopedOutputMetadata::ScopedOutputMetadata(const SourceMetadata* metadata) : previous_(tlsOutputMetadata) {
    tlsOutputMetadata = metadata;
}

ScopedOutputMetadata::~ScopedOutputMetadata() { tlsOutputMetadata = previous_; }

}  // namespace velmaro
