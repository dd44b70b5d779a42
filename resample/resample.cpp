// The fast two-pass resampler.
//
// It gives exactly the bytes of the plain version (resample_reference.cpp):
// the contributor lists are the same, and every output sample sums its
// contributors in list order with one fused multiply-add per step. What
// differs is only the order in which samples are visited:
// - the lists are flat arrays of indices and weights;
// - the vertical pass runs row by row over contiguous memory instead of
//   down each column;
// - with AVX2 + FMA (checked at run time) eight samples go side by side in
//   vector lanes; the portable path does the same loops one sample at a time;
// - the rows of each pass are shared among threads.
// Memory beyond the work image: the lists and a few row buffers per thread.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "resample/contributors.h"
#include "resample/resample_avx2.h"
#include "resample/resample_internal.h"
#include "resample/worker_pool.h"

namespace velmaro {

namespace {

using resampling::ByteFromSum;
using resampling::FlatContributors;
using resampling::MultiplyAdd;
namespace avx2 = resampling::avx2;

constexpr std::size_t kBlockRows = avx2::kBlockRows;
// Below this many multiply-adds per thread, waking a worker costs more than
// it saves.
constexpr double kWorkPerThread = 1.0e6;
// A kernel call (long double arithmetic, sines) costs about this many
// multiply-adds of the passes.
constexpr double kWorkPerKernelCall = 2000.0;

bool CpuHasAvx2Fma() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
#else
    return false;
#endif
}

// Number of threads for `units` pieces of work totalling `work` multiply-adds.
int ThreadsFor(int requested, std::size_t units, double work, bool splitSmallWork) {
    std::size_t n = requested > 0 ? static_cast<std::size_t>(requested) : std::thread::hardware_concurrency();
    n = std::max<std::size_t>(n, 1);
    n = std::min(n, std::max<std::size_t>(units, 1));
    const double byWork = work / kWorkPerThread;
    if (!splitSmallWork && byWork < static_cast<double>(n))
        n = std::max<std::size_t>(1, static_cast<std::size_t>(byWork));
    return static_cast<int>(n);
}

// Runs body(unit, scratch) for every unit 0..units-1 on up to `threads`
// threads, the caller's one included (the others come from the shared
// worker pool; one thread never touches it). Each thread makes its own
// scratch with makeScratch() and takes units one after another from a shared
// counter, so the work is complete however many threads join in. The first
// error of any thread is raised here after all have stopped.
template <class MakeScratch, class Body>
void ForEachUnit(std::size_t units, int threads, const MakeScratch& makeScratch, const Body& body) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex errorLock;
    const std::function<void()> worker = [&] {
        try {
            if (next.load(std::memory_order_relaxed) >= units) return;
            auto scratch = makeScratch();
            for (;;) {
                const std::size_t unit = next.fetch_add(1, std::memory_order_relaxed);
                if (unit >= units) break;
                body(unit, scratch);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(errorLock);
            if (!error) error = std::current_exception();
            next.store(units, std::memory_order_relaxed);
        }
    };
    if (threads > 1)
        resampling::WorkerPool::Shared().Run(threads - 1, worker);
    else
        worker();
    if (error) std::rethrow_exception(error);
}

// Joins lists built for consecutive runs of outputs.
FlatContributors JoinLists(std::vector<FlatContributors>& parts, int dstLen) {
    FlatContributors all;
    std::size_t total = 0;
    for (const auto& p : parts) total += p.Pixel.size();
    all.First.reserve(static_cast<std::size_t>(dstLen) + 1);
    all.Pixel.reserve(total);
    all.Weight.reserve(total);
    for (auto& p : parts) {
        const std::size_t base = all.Pixel.size();
        for (std::size_t i = 0; i + 1 < p.First.size(); ++i) all.First.push_back(base + p.First[i]);
        all.Pixel.insert(all.Pixel.end(), p.Pixel.begin(), p.Pixel.end());
        all.Weight.insert(all.Weight.end(), p.Weight.begin(), p.Weight.end());
        p = FlatContributors{};
    }
    all.First.push_back(all.Pixel.size());
    return all;
}

// The contributor lists of both passes, built in small runs of outputs
// spread over the threads (the kernel calls are the costly part) and joined
// in order. Both are built up front so that one split serves them all.
void BuildLists(int dstWidth, int srcWidth, int dstHeight, int srcHeight, KernelFunction kernel, float support,
                const ResampleTuning& tuning, FlatContributors& horizontal, FlatContributors& vertical) {
    constexpr int kListsPerChunk = 4;
    const auto hChunks = static_cast<std::size_t>((dstWidth + kListsPerChunk - 1) / kListsPerChunk);
    const auto vChunks = static_cast<std::size_t>((dstHeight + kListsPerChunk - 1) / kListsPerChunk);
    const auto span = [&](int dstLen, int srcLen) {
        return static_cast<double>(dstLen) * (2.0 * resampling::GeometryFor(dstLen, srcLen, support).Reach + 2.0);
    };
    const double calls = span(dstWidth, srcWidth) + span(dstHeight, srcHeight);
    const int n = ThreadsFor(tuning.Threads, hChunks + vChunks, calls * kWorkPerKernelCall, tuning.SplitSmallWork);
    if (n <= 1) {
        horizontal = resampling::BuildFlatContributors(dstWidth, srcWidth, kernel, support, 0, dstWidth);
        vertical = resampling::BuildFlatContributors(dstHeight, srcHeight, kernel, support, 0, dstHeight);
        return;
    }
    std::vector<FlatContributors> hParts(hChunks), vParts(vChunks);
    ForEachUnit(
        hChunks + vChunks, n, [] { return 0; },
        [&](std::size_t c, int&) {
            const bool h = c < hChunks;
            const std::size_t chunk = h ? c : c - hChunks;
            const int dstLen = h ? dstWidth : dstHeight;
            const int begin = static_cast<int>(chunk) * kListsPerChunk;
            (h ? hParts : vParts)[chunk] = resampling::BuildFlatContributors(
                dstLen, h ? srcWidth : srcHeight, kernel, support, begin, std::min(dstLen, begin + kListsPerChunk));
        });
    horizontal = JoinLists(hParts, dstWidth);
    vertical = JoinLists(vParts, dstHeight);
}

struct Plane {
    const std::uint8_t* bits;
    std::size_t stride;
};

// Output columns in runs whose source pixels span about kTileSourcePixels,
// so that one run's pixels, as floats for eight rows, stay in the cache.
std::vector<avx2::HorizontalTile> HorizontalTiles(const FlatContributors& lists, int dstWidth, int srcWidth) {
    constexpr double kTileSourcePixels = 384;
    const double scale = static_cast<double>(dstWidth) / srcWidth;
    const auto perTile =
        static_cast<std::size_t>(std::clamp(kTileSourcePixels * scale, 16.0, 1024.0));
    std::vector<avx2::HorizontalTile> tiles;
    for (std::size_t i0 = 0; i0 < static_cast<std::size_t>(dstWidth); i0 += perTile) {
        avx2::HorizontalTile t{i0, std::min<std::size_t>(dstWidth, i0 + perTile), 0, 0};
        std::size_t lo = static_cast<std::size_t>(srcWidth) - 1, hi = 0;
        for (std::size_t k = lists.First[t.OutFirst]; k < lists.First[t.OutEnd]; ++k) {
            lo = std::min(lo, static_cast<std::size_t>(lists.Pixel[k]));
            hi = std::max(hi, static_cast<std::size_t>(lists.Pixel[k]));
        }
        if (lo > hi) lo = hi = 0;  // no contributors at all
        t.PixelFirst = lo;
        t.PixelLast = hi;
        tiles.push_back(t);
    }
    return tiles;
}

void HorizontalPass(const Plane& src, int srcWidth, int srcHeight, std::uint8_t* work, std::size_t workStride,
                    int dstWidth, const FlatContributors& lists, const ResampleTuning& tuning, bool useAvx2) {
    const std::size_t dstBytes = static_cast<std::size_t>(dstWidth) * 3;
    const std::size_t height = static_cast<std::size_t>(srcHeight);
    const std::size_t blocks = (height + kBlockRows - 1) / kBlockRows;
    const double fmas = static_cast<double>(lists.Pixel.size()) * 3.0 * srcHeight;
    const int n = ThreadsFor(tuning.Threads, blocks, fmas, tuning.SplitSmallWork);

    if (useAvx2) {
        const std::vector<avx2::HorizontalTile> tiles = HorizontalTiles(lists, dstWidth, srcWidth);
        std::size_t widest = 0;
        for (const auto& t : tiles) widest = std::max(widest, t.PixelLast - t.PixelFirst + 1);
        struct Scratch {
            std::vector<float> transposed;
            std::vector<std::uint8_t> staging;
            std::vector<std::uint8_t> spareRow;  // output of the rows past the end of a short last block
        };
        ForEachUnit(
            blocks, n,
            [&] {
                return Scratch{std::vector<float>(widest * 3 * kBlockRows),
                               std::vector<std::uint8_t>(dstBytes * kBlockRows + 32),
                               std::vector<std::uint8_t>(dstBytes)};
            },
            [&](std::size_t block, Scratch& s) {
                const std::uint8_t* rows[kBlockRows];
                std::uint8_t* outRows[kBlockRows];
                for (std::size_t r = 0; r < kBlockRows; ++r) {
                    const std::size_t y = block * kBlockRows + r;
                    rows[r] = src.bits + std::min(y, height - 1) * src.stride;
                    outRows[r] = y < height ? work + y * workStride : s.spareRow.data();
                }
                avx2::HorizontalBlock(rows, outRows, static_cast<std::size_t>(dstWidth), tiles.data(), tiles.size(),
                                      lists.First.data(), lists.Pixel.data(), lists.Weight.data(),
                                      s.transposed.data(), s.staging.data());
            });
        return;
    }

    ForEachUnit(
        blocks, n, [] { return 0; },
        [&](std::size_t block, int&) {
            const std::size_t yEnd = std::min(height, (block + 1) * kBlockRows);
            for (std::size_t y = block * kBlockRows; y < yEnd; ++y) {
                const std::uint8_t* in = src.bits + y * src.stride;
                std::uint8_t* out = work + y * workStride;
                for (std::size_t i = 0; i < static_cast<std::size_t>(dstWidth); ++i) {
                    float s0 = 0, s1 = 0, s2 = 0;
                    for (std::size_t k = lists.First[i], end = lists.First[i + 1]; k < end; ++k) {
                        const std::uint8_t* px = in + static_cast<std::size_t>(lists.Pixel[k]) * 3;
                        const float w = lists.Weight[k];
                        s0 = MultiplyAdd(px[0], w, s0);
                        s1 = MultiplyAdd(px[1], w, s1);
                        s2 = MultiplyAdd(px[2], w, s2);
                    }
                    out[i * 3] = ByteFromSum(s0);
                    out[i * 3 + 1] = ByteFromSum(s1);
                    out[i * 3 + 2] = ByteFromSum(s2);
                }
            }
        });
}

void VerticalPass(const std::uint8_t* work, std::size_t workStride, int dstWidth, std::uint8_t* dst,
                  std::size_t dstStride, int dstHeight, const FlatContributors& lists, const ResampleTuning& tuning,
                  bool useAvx2) {
    const std::size_t rowBytes = static_cast<std::size_t>(dstWidth) * 3;
    const std::size_t rows = static_cast<std::size_t>(dstHeight);
    const double fmas = static_cast<double>(lists.Pixel.size()) * static_cast<double>(rowBytes);
    // Each thread takes a few neighbouring output rows at a time: they share
    // most of their work rows, which then come from the thread's own cache.
    constexpr std::size_t kRowsPerUnit = 8;
    const std::size_t units = (rows + kRowsPerUnit - 1) / kRowsPerUnit;
    const int n = ThreadsFor(tuning.Threads, units, fmas, tuning.SplitSmallWork);

    if (useAvx2) {
        ForEachUnit(
            units, n, [] { return 0; },
            [&](std::size_t unit, int&) {
                for (std::size_t i = unit * kRowsPerUnit, end = std::min(rows, i + kRowsPerUnit); i < end; ++i) {
                    const std::size_t first = lists.First[i];
                    avx2::VerticalRow(work, workStride, lists.Pixel.data() + first, lists.Weight.data() + first,
                                      lists.CountOf(i), dst + i * dstStride, rowBytes);
                }
            });
        return;
    }

    ForEachUnit(
        units, n, [&] { return std::vector<float>(rowBytes); },
        [&](std::size_t unit, std::vector<float>& sums) {
            for (std::size_t i = unit * kRowsPerUnit, last = std::min(rows, i + kRowsPerUnit); i < last; ++i) {
                std::fill(sums.begin(), sums.end(), 0.0f);
                for (std::size_t k = lists.First[i], end = lists.First[i + 1]; k < end; ++k) {
                    const std::uint8_t* row = work + static_cast<std::size_t>(lists.Pixel[k]) * workStride;
                    const float w = lists.Weight[k];
                    for (std::size_t b = 0; b < rowBytes; ++b) sums[b] = MultiplyAdd(row[b], w, sums[b]);
                }
                std::uint8_t* out = dst + i * dstStride;
                for (std::size_t b = 0; b < rowBytes; ++b) out[b] = ByteFromSum(sums[b]);
            }
        });
}

}  // namespace

bool Avx2PathAvailable() { return avx2::Compiled() && CpuHasAvx2Fma(); }

void ResampleBitmapTuned(TBitmap& Src, TBitmap& Dst, KernelFunction Kernel, float Support,
                         const ResampleTuning& tuning) {
    resampling::CheckResampleArguments(Src, Dst, Kernel, Support);
    const bool useAvx2 = tuning.Path != ResamplePath::Portable && Avx2PathAvailable();
    const int dstWidth = Dst.Width();
    const int dstHeight = Dst.Height();
    const int srcWidth = Src.Width();
    const int srcHeight = Src.Height();

    try {
        Src.SetPixelFormat(TPixelFormat::pf24bit);
        Dst.SetPixelFormat(TPixelFormat::pf24bit);
        // A copy sharing the source's pixels: Src and Dst may be one bitmap,
        // and writing Dst then detaches it from this copy.
        const TBitmap source = Src;
        const Plane src{source.BitsRead(), source.Stride()};

        FlatContributors horizontal, vertical;
        BuildLists(dstWidth, srcWidth, dstHeight, srcHeight, Kernel, Support, tuning, horizontal, vertical);
        const std::size_t workStride = static_cast<std::size_t>(dstWidth) * 3;
        // Not zeroed: the horizontal pass writes every byte.
        const auto work =
            std::make_unique_for_overwrite<std::uint8_t[]>(workStride * static_cast<std::size_t>(srcHeight));
        HorizontalPass(src, srcWidth, srcHeight, work.get(), workStride, dstWidth, horizontal, tuning, useAvx2);
        horizontal = FlatContributors{};
        std::uint8_t* dst = Dst.Bits();
        VerticalPass(work.get(), workStride, dstWidth, dst, Dst.Stride(), dstHeight, vertical, tuning, useAvx2);
    } catch (const std::bad_alloc&) {
        RaiseOutOfResources();
    }
}

// ---- the row-fed resampler ----
// The same lists, work image and passes as ResampleBitmapTuned; the
// horizontal pass is only called once per strip with the strip as its source
// and the strip's rows of the work image as its output. A row's output
// depends on that row alone (the last short block of a strip repeats its last
// row into a spare row, as at the foot of a whole picture), so the bytes do
// not change with the cut.

struct TRowResampler::Impl {
    ResampleTuning tuning;
    bool useAvx2 = false;
    int srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0;
    FlatContributors horizontal, vertical;
    std::size_t workStride = 0;
    std::unique_ptr<std::uint8_t[]> work;
    int added = 0;
};

TRowResampler::TRowResampler(int srcWidth, int srcHeight, int dstWidth, int dstHeight, KernelFunction Kernel,
                             float Support, int threads) {
    // The argument checks of ResampleBitmap, on bitmaps of the sizes only.
    if (srcWidth < 1 || srcHeight < 1) throw EInvalidGraphic("Source bitmap too small");
    if (dstWidth < 1 || dstHeight < 1) throw EInvalidGraphic("Target bitmap too small");
    if (Kernel == nullptr || !std::isfinite(Support) || Support < 0) throw EInvalidGraphic("Invalid resampling filter");
    if (!PictureSizeAllowed(dstWidth, srcHeight)) RaiseOutOfResources();
    try {
        auto impl = std::make_unique<Impl>();
        impl->tuning.Threads = threads;
        impl->useAvx2 = Avx2PathAvailable();
        impl->srcWidth = srcWidth;
        impl->srcHeight = srcHeight;
        impl->dstWidth = dstWidth;
        impl->dstHeight = dstHeight;
        BuildLists(dstWidth, srcWidth, dstHeight, srcHeight, Kernel, Support, impl->tuning, impl->horizontal,
                   impl->vertical);
        impl->workStride = static_cast<std::size_t>(dstWidth) * 3;
        // Not zeroed: the horizontal pass writes every byte.
        impl->work = std::make_unique_for_overwrite<std::uint8_t[]>(impl->workStride *
                                                                    static_cast<std::size_t>(srcHeight));
        impl_ = std::move(impl);
    } catch (const std::bad_alloc&) {
        RaiseOutOfResources();
    }
}

TRowResampler::~TRowResampler() = default;

int TRowResampler::RowsAdded() const { return impl_->added; }

void TRowResampler::AddRows(const std::uint8_t* rows, std::size_t stride, int count) {
    Impl& m = *impl_;
    if (count <= 0) return;
    if (count > m.srcHeight - m.added) throw EInvalidGraphic("Source bitmap too small");
    try {
        HorizontalPass(Plane{rows, stride}, m.srcWidth, count,
                       m.work.get() + static_cast<std::size_t>(m.added) * m.workStride, m.workStride, m.dstWidth,
                       m.horizontal, m.tuning, m.useAvx2);
    } catch (const std::bad_alloc&) {
        RaiseOutOfResources();
    }
    m.added += count;
}

void TRowResampler::Finish(TBitmap& Dst) {
    Impl& m = *impl_;
    if (m.added != m.srcHeight) throw EInvalidGraphic("Source bitmap too small");
    try {
        m.horizontal = FlatContributors{};
        Dst.SetPixelFormat(TPixelFormat::pf24bit);
        Dst.SetSize(m.dstWidth, m.dstHeight);
        VerticalPass(m.work.get(), m.workStride, m.dstWidth, Dst.Bits(), Dst.Stride(), m.dstHeight, m.vertical,
                     m.tuning, m.useAvx2);
        m.work.reset();
        m.vertical = FlatContributors{};
    } catch (const std::bad_alloc&) {
        RaiseOutOfResources();
    }
}

void ResampleBitmap(TBitmap& Src, TBitmap& Dst, KernelFunction Kernel, float Support, int threads) {
    ResampleTuning tuning;
    tuning.Threads = threads;
    ResampleBitmapTuned(Src, Dst, Kernel, Support, tuning);
}

}  // namespace velmaro
