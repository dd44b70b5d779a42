// Loading a source by its extension, and the reader tables of sources and
// logos. A format whose reader this build lacks is a row without a loader:
// the file fails with "no reader for .psp in this build".
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "codecs/gif.h"
#include "codecs/pcx.h"
#include "codecs/png_reader.h"
#include "codecs/psd.h"
#include "codecs/psp.h"
#include "codecs/tga.h"
#include "codecs/tiff_reader.h"
#include "engine/batch.h"
#include "engine/steps.h"
#include "platform/bitmap.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/jpeg.h"
#include "platform/metafile.h"
#include "platform/stream.h"
#include "platform/warnings.h"
#include "resample/filters.h"
#include "resample/resample.h"

namespace velmaro {

namespace {

void LoadBmp(const std::filesystem::path& path, TBitmap& bmp) { bmp.LoadFromFile(path); }

void LoadJpeg(const std::filesystem::path& path, TBitmap& bmp) {
    // libjpeg would take an empty file for one that ends at once and call it
    // "not a JPEG file"; the user is told what it is.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec)
        throw EInvalidGraphic("the file is empty");
    // Warnings come through the codec warning channel; a decoder that only
    // collects them is forwarded here so none is lost or doubled.
    bool channelSpoke = false;
    TJPEGImage jpeg;
    {
        WarningSink outer = [&](const std::string& text) {
            channelSpoke = true;
            EmitWarningUpstream(text);
        };
        ScopedWarningSink sink(outer);
        jpeg.LoadFromFile(path);
    }
    if (!channelSpoke)
        for (const auto& w : jpeg.Warnings()) EmitWarning(w);
    bmp.Assign(jpeg.Bitmap());
}

constexpr const char* kNoPixelsText = "Cannot load image. The picture in the file has no pixels.";

// A raster reader is itself a bitmap: it reads the file and is handed over.
// Its warnings go straight to the channel the batch listens to. A picture
// of no pixels (a side of 0 in the header) has nothing to stamp, resize or
// write, so the file fails as an empty PNG does.
template <class Reader>
void LoadRaster(const std::filesystem::path& path, TBitmap& bmp) {
    Reader reader;
    reader.LoadFromFile(path);
    if (reader.Empty()) throw EInvalidGraphic(kNoPixelsText);
    bmp.Assign(reader);
}

// The first frame at its own size. Damaged frame data reach the warning
// channel from the decoder itself. A file without an image fails as an
// empty raster picture does.
void LoadGif(const std::filesystem::path& path, TBitmap& bmp) {
    TGIFImage gif;
    gif.LoadFromFile(path);
    gif.AssignTo(bmp);
    if (bmp.Empty()) throw EInvalidGraphic(kNoPixelsText);
}

// Its warnings (image data ending early) go through the codec channel to the
// batch. A file without image data has no picture to stamp, resize or
// write, so it fails rather than giving an empty output.
void LoadPng(const std::filesystem::path& path, TBitmap& bmp) {
    TPNGGraphic png;
    png.LoadFromFile(path);
    if (png.Empty()) throw EInvalidGraphic("Cannot load image. The PNG file holds no image data.");
    bmp.Assign(png);
}

void LoadWmf(const std::filesystem::path& path, TBitmap& bmp) {
    TMetafile mf;
    mf.LoadFromFile(path);
    mf.Play(bmp);
}

// Source extension table, in the order the extensions are tested; window
// events are handled between the JPEG and the GIF rows.
const ReaderRow kSourceReaders[] = {
    {".BMP", nullptr, LoadBmp},
    {".JPG", ".JPEG", LoadJpeg, kEventsAfter},
    {".GIF", nullptr, LoadGif},
    {".TGA", nullptr, LoadRaster<TTargaGraphic>},
    {".TIF", ".TIFF", LoadRaster<TTIFFGraphic>},
    {".PCX", nullptr, LoadRaster<TPCXGraphic>},
    {".PNG", nullptr, LoadPng},
    {".PSD", ".PDD", LoadRaster<TPSDGraphic>},
    {".PSP", nullptr, LoadRaster<TPSPGraphic>},
    {".WMF", nullptr, LoadWmf},
};

// Logo extension table: the formats a logo may be in.
const ReaderRow kLogoReaders[] = {
    {".PSD", ".PDD", LoadRaster<TPSDGraphic>},
    {".PSP", nullptr, LoadRaster<TPSPGraphic>},
    {".PNG", nullptr, LoadPng},
    {".PCX", nullptr, LoadRaster<TPCXGraphic>},
    {".BMP", nullptr, LoadBmp},
};

// ASCII letters only, whatever the process's locale: under a Turkish locale
// the C library leaves 'i' as it is (its capital is not one byte), which
// would keep ".tif" from ever matching ".TIF".
std::string AsciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::vector<ReaderRow> BuiltInSourceReaders() { return {std::begin(kSourceReaders), std::end(kSourceReaders)}; }
std::vector<ReaderRow> BuiltInLogoReaders() { return {std::begin(kLogoReaders), std::end(kLogoReaders)}; }

// The warning sink the batch installed for this file; the JPEG loader
// forwards to it while it listens to the channel itself.
thread_local WarningSink* tlsFileWarningSink = nullptr;

void EmitWarningUpstream(const std::string& text) {
    if (tlsFileWarningSink && *tlsFileWarningSink) (*tlsFileWarningSink)(text);
}

std::string UpperCaseExt(const std::string& ext) {
    std::string s = ext;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string ExtensionOf(const std::string& path) {
    const std::string name = BareName(path);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

void RunReader(const ReaderRow& row, const std::string& ext, const std::filesystem::path& path, TBitmap& bmp) {
    if (!row.load) throw ENotInBuild("no reader for " + AsciiLower(ext) + " in this build");
    row.load(path, bmp);
}

void CheckAndLoadFromFile(BatchHost& host, FileJob& job, const TCodecTable& codecs) {
    job.SourceBitmap = TBitmap();
    const std::string ext = UpperCaseExt(job.CurrentExt);
    // The rows are tested in order, and window events are handled after the
    // rows that say so, whether or not a row matched before them.
    bool matched = false;
    for (const ReaderRow& row : codecs.sources) {
        if (!matched && row.Matches(ext)) {
            matched = true;
            try {
                TBitmap picture;
                RunReader(row, job.CurrentExt, job.Path, picture);
                job.SourceBitmap.Assign(picture);
            } catch (const ECancelled&) {
                throw;  // a stop request ends the batch; the file has not failed
            } catch (const std::exception& e) {
                job.Fail(e.what());
                host.Message(kLoadFailedText + job.CurrentName + "!");
                return;
            }
        }
        if (row.eventsAfter) host.ProcessEvents();
    }
    if (!matched) job.NoReader = true;
}

namespace {

// Decodes every row of `reader` into `resampler`, a strip at a time, and
// ends the decode; decode errors are thrown, the resampler's first error is
// kept in `resampleError` (the decode still runs to its end, so that its own
// errors and warnings come out as from a whole decode). With `overlap`, the
// horizontal pass of a strip runs on a thread of its own (and the resampler's
// worker pool) while this thread decodes the next strips; the strips go
// through a small ring of buffers, so memory stays a few strips.
void DecodeInto(TJPEGRowReader& reader, TRowResampler& resampler, bool overlap, std::exception_ptr& resampleError) {
    const int height = reader.Height();
    const std::size_t stride = static_cast<std::size_t>(reader.Width()) * 3;
    constexpr int kStrip = TRowResampler::kStripRows;
    constexpr std::size_t kRing = 3;
    struct Slot {
        std::vector<std::uint8_t> bits;
        int rows = 0;
    };
    std::vector<Slot> ring;
    if (overlap) {
        try {
            ring.resize(kRing);
            for (auto& slot : ring) slot.bits.resize(stride * kStrip);
        } catch (const std::bad_alloc&) {
            ring.clear();
            overlap = false;  // one strip on this thread still may do
        }
    }
    if (!overlap) {
        std::vector<std::uint8_t> strip;
        try {
            strip.resize(stride * kStrip);
        } catch (const std::bad_alloc&) {
            RaiseOutOfResources();  // as for a whole picture
        }
        for (int y = 0; y < height;) {
            const int got = reader.ReadRows(strip.data(), stride, kStrip);
            if (!resampleError) {
                try {
                    resampler.AddRows(strip.data(), stride, got);
                } catch (const std::exception&) {
                    resampleError = std::current_exception();
                }
            }
            y += got;
        }
        reader.Finish();
        return;
    }

    std::mutex m;
    std::condition_variable cv;
    std::size_t filled = 0, consumed = 0;  // strips decoded, strips passed
    bool stop = false;                     // no more strips will come
    std::exception_ptr passError;
    const auto pass = [&] {
        for (;;) {
            std::size_t k;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return consumed < filled || stop; });
                if (consumed >= filled) return;
                k = consumed;
            }
            Slot& slot = ring[k % kRing];
            if (!passError) {
                try {
                    resampler.AddRows(slot.bits.data(), stride, slot.rows);
                } catch (const std::exception&) {
                    passError = std::current_exception();
                }
            }
            {
                std::lock_guard lock(m);
                ++consumed;
            }
            cv.notify_all();
        }
    };
    std::thread passer;
    try {
        passer = std::thread(pass);
    } catch (const std::system_error&) {
        DecodeInto(reader, resampler, false, resampleError);  // no thread to be had: on this one
        return;
    }
    // The passing thread is stopped and joined however this ends.
    struct Joiner {
        std::mutex& m;
        std::condition_variable& cv;
        bool& stop;
        std::thread& t;
        ~Joiner() {
            {
                std::lock_guard lock(m);
                stop = true;
            }
            cv.notify_all();
            t.join();
        }
    } joiner{m, cv, stop, passer};

    for (int y = 0; y < height;) {
        std::size_t k;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return filled - consumed < kRing; });
            k = filled;
        }
        Slot& slot = ring[k % kRing];
        slot.rows = reader.ReadRows(slot.bits.data(), stride, kStrip);
        y += slot.rows;
        {
            std::lock_guard lock(m);
            ++filled;
        }
        cv.notify_all();
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return consumed == filled; });
    }
    resampleError = passError;
    reader.Finish();
}

}  // namespace

bool LoadAndResampleJpegStreamed(BatchHost& host, FileJob& job, const JobOptions& options, int threads,
                                 const TCodecTable& codecs) {
    if (options.logo || options.size == SizeRule::NoSize || codecs.resample != ResampleBitmap) return false;
    const ReaderRow* row = codecs.FindSource(UpperCaseExt(job.CurrentExt));
    if (!row || row->load != LoadJpeg) return false;

    // Everything up to the first decoded row can still turn back: a failure
    // here is met again, and reported, by the usual steps.
    const FilterEntry& filter = FilterForIndex(options.filterIndex);
    TJPEGRowReader reader;
    std::optional<TargetSize> target;
    std::unique_ptr<TRowResampler> resampler;
    try {
        reader.Open(job.Path);
        target = CheckedTargetSize(options, reader.Width(), reader.Height(), false);
        if (KeepsOwnSize(options, reader.Width(), reader.Height(), *target)) return false;  // copied, not resampled
        // Strips need the whole work image; where it would dwarf the
        // pictures, the whole-picture way does without it.
        if (WorkImageTooLarge(reader.Width(), reader.Height(), static_cast<int>(target->width),
                              static_cast<int>(target->height)))
            return false;
        resampler = std::make_unique<TRowResampler>(reader.Width(), reader.Height(), static_cast<int>(target->width),
                                                    static_cast<int>(target->height), filter.Kernel, filter.Support,
                                                    threads);
    } catch (const ECancelled&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }

    // The load step. The usual loader's picture is never made; a failure of
    // the decode fails the file with the load message, as there. An error of
    // the resampler belongs to the resample step: it is kept and raised
    // there, after the load and size steps have had their say.
    job.SourceBitmap = TBitmap();
    job.SourceWidth = reader.Width();
    job.SourceHeight = reader.Height();
    std::exception_ptr resampleError;
    try {
        DecodeInto(reader, *resampler, threads != 1, resampleError);
    } catch (const ECancelled&) {
        throw;
    } catch (const std::exception& e) {
        job.Fail(e.what());
        host.Message(kLoadFailedText + job.CurrentName + "!");
        host.ProcessEvents();  // the one the loop makes after its steps
        return true;
    }
    for (const auto& w : reader.Warnings()) EmitWarning(w);
    host.ProcessEvents();  // after a source from the first rows of the table

    // The size step: its rule already held for this size.
    job.TargetBitmap = TBitmap();
    job.TargetBitmap.SetPixelFormat(TPixelFormat::pf24bit);
    job.TargetBitmap.SetWidth(static_cast<int>(target->width));
    job.TargetBitmap.SetHeight(static_cast<int>(target->height));
    host.ProcessEvents();

    // The resample step: the vertical pass.
    if (resampleError) std::rethrow_exception(resampleError);
    resampler->Finish(job.TargetBitmap);
    host.ProcessEvents();
    return true;
}

}  // namespace velmaro
