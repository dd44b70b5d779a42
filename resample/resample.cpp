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
// - the rows of each pass are shared among threads;
// - the lists of recent passes are kept for the next picture of the same
//   sizes (the kernel calls cost more than a pass).
// Memory beyond the work image: the lists (those kept: 2 MB at most) and a
// few row buffers per thread.
// Where the work image would be far larger than source and target (a thin
// picture made wide and flat), there is none: the work rows are made as the
// vertical pass needs them (ResampleWithoutWorkImage).
// The lists of a pass are held whole only while they stay under
// kMaxListEntries contributors; beyond (an extreme shrink of a very long
// side) they are built and used a block of outputs at a time, and a single
// list longer than that in parts, its sums carried from part to part. The
// sums see the same contributors in the same order, so the bytes do not
// change.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bitmap.h"
#include "platform/cancel.h"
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
// The most contributors of one pass held at once (8 bytes each).
constexpr std::int64_t kMaxListEntries = std::int64_t{1} << 20;
// The widest run of source pixels the AVX2 horizontal pass holds as floats
// (24 floats a pixel per thread); a shrink whose single output spans more
// takes the portable loop, which reads the source bytes directly.
constexpr std::size_t kMaxTilePixels = 1 << 16;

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
                ThrowIfCancelled();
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

// True when the lists of a whole pass stay under kMaxListEntries.
std::int64_t MaxListEntries(const ResampleTuning& tuning) {
    return tuning.MaxListEntries > 0 ? tuning.MaxListEntries : kMaxListEntries;
}

bool ListsFit(int dstLen, int srcLen, float support, std::int64_t maxEntries) {
    const resampling::PassGeometry g = resampling::GeometryFor(dstLen, srcLen, support);
    return static_cast<long double>(g.Capacity) * dstLen <= static_cast<long double>(maxEntries);
}

// The number of consecutive outputs whose lists are built and used together
// in a pass that does not fit (at least one).
int OutputsPerBlock(int dstLen, int srcLen, float support, std::int64_t maxEntries) {
    const resampling::PassGeometry g = resampling::GeometryFor(dstLen, srcLen, support);
    return static_cast<int>(std::clamp<std::int64_t>(maxEntries / std::max<std::int64_t>(g.Capacity, 1), 1,
                                                     std::max(dstLen, 1)));
}

// The lists of outputs begin .. end - 1 of one pass, built in small runs
// spread over the threads and joined in order.
FlatContributors BuildRange(int dstLen, int srcLen, KernelFunction kernel, float support, int begin, int end,
                            const ResampleTuning& tuning) {
    constexpr int kListsPerChunk = 4;
    const auto chunks = static_cast<std::size_t>((end - begin + kListsPerChunk - 1) / kListsPerChunk);
    const double calls = static_cast<double>(end - begin) *
                         (2.0 * resampling::GeometryFor(dstLen, srcLen, support).Reach + 2.0);
    const int n = ThreadsFor(tuning.Threads, chunks, calls * kWorkPerKernelCall, tuning.SplitSmallWork);
    if (n <= 1) return resampling::BuildFlatContributors(dstLen, srcLen, kernel, support, begin, end);
    std::vector<FlatContributors> parts(chunks);
    ForEachUnit(
        chunks, n, [] { return 0; },
        [&](std::size_t c, int&) {
            const int b = begin + static_cast<int>(c) * kListsPerChunk;
            parts[c] = resampling::BuildFlatContributors(dstLen, srcLen, kernel, support, b,
                                                         std::min(end, b + kListsPerChunk));
        });
    return JoinLists(parts, end - begin);
}

struct Plane {
    const std::uint8_t* bits;
    std::size_t stride;
};

// Output columns in runs whose source pixels span about kTileSourcePixels,
// so that one run's pixels, as floats for eight rows (about 100 KB), stay
// in the second-level cache; longer runs convert fewer of the pixels that
// neighbouring runs share twice.
std::vector<avx2::HorizontalTile> HorizontalTiles(const FlatContributors& lists, int dstWidth, int srcWidth,
                                                  double scale) {
    constexpr double kTileSourcePixels = 1024;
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

// The scratch of the AVX2 horizontal pass, one per thread and call. The
// pass writes every byte it later reads, so nothing is cleared: a picture
// decoded in strips makes these once per strip.
struct HorizontalScratch {
    HorizontalScratch(std::size_t floats, std::size_t stagingBytes, std::size_t rowBytes)
        : transposed(std::make_unique_for_overwrite<float[]>(floats)),
          staging(std::make_unique_for_overwrite<std::uint8_t[]>(stagingBytes)),
          spareRow(std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes)) {}
    std::unique_ptr<float[]> transposed;
    std::unique_ptr<std::uint8_t[]> staging;
    std::unique_ptr<std::uint8_t[]> spareRow;  // output of the rows past the end of a short last block
};

// The tiles of a pass's lists and the widest run of source pixels among them.
// `run[i]`: the first contributor of output i where its contributors are
// consecutive source pixels in ascending order, else -1.
struct TiledLists {
    std::vector<avx2::HorizontalTile> tiles;
    std::size_t widest = 0;
    std::vector<std::int32_t> run;
};

TiledLists TilesFor(const FlatContributors& lists, int dstWidth, int srcWidth, double scale) {
    TiledLists t;
    t.tiles = HorizontalTiles(lists, dstWidth, srcWidth, scale);
    for (const auto& tile : t.tiles) t.widest = std::max(t.widest, tile.PixelLast - tile.PixelFirst + 1);
    t.run.assign(static_cast<std::size_t>(dstWidth), -1);
    for (std::size_t i = 0; i < t.run.size(); ++i) {
        const std::size_t k0 = lists.First[i], end = lists.First[i + 1];
        if (k0 == end) continue;
        bool consecutive = true;
        for (std::size_t k = k0 + 1; k < end && consecutive; ++k)
            consecutive = lists.Pixel[k] == lists.Pixel[k - 1] + 1;
        if (consecutive) t.run[i] = lists.Pixel[k0];
    }
    return t;
}

// The horizontal pass of the output columns whose lists are `lists`
// (dstWidth of them, written from `work` on); `scale` is that of the whole
// pass. `tiled`: the lists' tiles when already made (AVX2 only).
void HorizontalPass(const Plane& src, int srcWidth, int srcHeight, std::uint8_t* work, std::size_t workStride,
                    int dstWidth, const FlatContributors& lists, const ResampleTuning& tuning, bool useAvx2,
                    double scale, const TiledLists* tiled = nullptr) {
    const std::size_t dstBytes = static_cast<std::size_t>(dstWidth) * 3;
    const std::size_t height = static_cast<std::size_t>(srcHeight);
    const std::size_t blocks = (height + kBlockRows - 1) / kBlockRows;
    const double fmas = static_cast<double>(lists.Pixel.size()) * 3.0 * srcHeight;
    const int n = ThreadsFor(tuning.Threads, blocks, fmas, tuning.SplitSmallWork);

    TiledLists made;
    if (useAvx2 && !tiled) {
        made = TilesFor(lists, dstWidth, srcWidth, scale);
        tiled = &made;
    }
    if (useAvx2 && tiled->widest <= kMaxTilePixels) {
        const std::size_t widest = tiled->widest;
        ForEachUnit(
            blocks, n,
            [&] { return HorizontalScratch(widest * 3 * kBlockRows, dstBytes * kBlockRows + 32, dstBytes); },
            [&](std::size_t block, HorizontalScratch& s) {
                const std::uint8_t* rows[kBlockRows];
                std::uint8_t* outRows[kBlockRows];
                for (std::size_t r = 0; r < kBlockRows; ++r) {
                    const std::size_t y = block * kBlockRows + r;
                    rows[r] = src.bits + std::min(y, height - 1) * src.stride;
                    outRows[r] = y < height ? work + y * workStride : s.spareRow.get();
                }
                avx2::HorizontalBlock(rows, outRows, static_cast<std::size_t>(dstWidth), tiled->tiles.data(),
                                      tiled->tiles.size(), lists.First.data(), lists.Pixel.data(),
                                      tiled->run.data(), lists.Weight.data(), s.transposed.get(),
                                      s.staging.get());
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

// One output row of the vertical pass: the sum over the contributors of
// work rows pixel[k] (rows workStride apart) with weight[k], in list order.
// `sums`: rowBytes floats of scratch for the portable loop.
void VerticalOutputRow(const std::uint8_t* work, std::size_t workStride, const std::int32_t* pixel,
                       const float* weight, std::size_t count, std::uint8_t* out, std::size_t rowBytes, bool useAvx2,
                       float* sums) {
    if (useAvx2) {
        avx2::VerticalRow(work, workStride, pixel, weight, count, out, rowBytes);
        return;
    }
    std::fill(sums, sums + rowBytes, 0.0f);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* row = work + static_cast<std::size_t>(pixel[k]) * workStride;
        const float w = weight[k];
        for (std::size_t b = 0; b < rowBytes; ++b) sums[b] = MultiplyAdd(row[b], w, sums[b]);
    }
    for (std::size_t b = 0; b < rowBytes; ++b) out[b] = ByteFromSum(sums[b]);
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

    ForEachUnit(
        units, n, [&] { return std::vector<float>(useAvx2 ? 0 : rowBytes); },
        [&](std::size_t unit, std::vector<float>& sums) {
            for (std::size_t i = unit * kRowsPerUnit, end = std::min(rows, i + kRowsPerUnit); i < end; ++i) {
                const std::size_t first = lists.First[i];
                VerticalOutputRow(work, workStride, lists.Pixel.data() + first, lists.Weight.data() + first,
                                  lists.CountOf(i), dst + i * dstStride, rowBytes, useAvx2, sums.data());
            }
        });
}

// One output column whose list alone is longer than kMaxListEntries: its
// list in parts, each row's three sums kept from part to part.
void HorizontalColumnInParts(const Plane& src, int srcWidth, int srcHeight, std::uint8_t* work,
                             std::size_t workStride, int dstWidth, int column, KernelFunction kernel, float support,
                             const ResampleTuning& tuning) {
    const std::size_t height = static_cast<std::size_t>(srcHeight);
    std::vector<float> sums(height * 3, 0.0f);
    const std::int64_t span = resampling::SpanFor(dstWidth, srcWidth, support, column);
    const std::size_t blocks = (height + kBlockRows - 1) / kBlockRows;
    const std::int64_t maxEntries = MaxListEntries(tuning);
    for (std::int64_t k0 = 0; k0 < span; k0 += maxEntries) {
        const FlatContributors part =
            resampling::BuildFlatContributorsPart(dstWidth, srcWidth, kernel, support, column, k0, k0 + maxEntries);
        const double fmas = static_cast<double>(part.Pixel.size()) * 3.0 * srcHeight;
        ForEachUnit(
            blocks, ThreadsFor(tuning.Threads, blocks, fmas, tuning.SplitSmallWork), [] { return 0; },
            [&](std::size_t block, int&) {
                const std::size_t yEnd = std::min(height, (block + 1) * kBlockRows);
                for (std::size_t y = block * kBlockRows; y < yEnd; ++y) {
                    const std::uint8_t* in = src.bits + y * src.stride;
                    float* s = sums.data() + y * 3;
                    for (std::size_t k = 0; k < part.Pixel.size(); ++k) {
                        const std::uint8_t* px = in + static_cast<std::size_t>(part.Pixel[k]) * 3;
                        const float w = part.Weight[k];
                        s[0] = MultiplyAdd(px[0], w, s[0]);
                        s[1] = MultiplyAdd(px[1], w, s[1]);
                        s[2] = MultiplyAdd(px[2], w, s[2]);
                    }
                }
            });
    }
    for (std::size_t y = 0; y < height; ++y)
        for (int c = 0; c < 3; ++c)
            work[y * workStride + static_cast<std::size_t>(column) * 3 + c] = ByteFromSum(sums[y * 3 + c]);
}

// The horizontal pass of a width whose lists do not fit: a block of output
// columns at a time.
void HorizontalPassBlocked(const Plane& src, int srcWidth, int srcHeight, std::uint8_t* work, std::size_t workStride,
                           int dstWidth, KernelFunction kernel, float support, const ResampleTuning& tuning,
                           bool useAvx2) {
    const resampling::PassGeometry g = resampling::GeometryFor(dstWidth, srcWidth, support);
    const std::int64_t maxEntries = MaxListEntries(tuning);
    const int perBlock = OutputsPerBlock(dstWidth, srcWidth, support, maxEntries);
    const double scale = static_cast<double>(dstWidth) / srcWidth;
    for (int c0 = 0; c0 < dstWidth; c0 += perBlock) {
        const int c1 = std::min(dstWidth, c0 + perBlock);
        if (g.Capacity > maxEntries) {
            for (int c = c0; c < c1; ++c)
                HorizontalColumnInParts(src, srcWidth, srcHeight, work, workStride, dstWidth, c, kernel, support,
                                        tuning);
            continue;
        }
        const FlatContributors lists = BuildRange(dstWidth, srcWidth, kernel, support, c0, c1, tuning);
        HorizontalPass(src, srcWidth, srcHeight, work + static_cast<std::size_t>(c0) * 3, workStride, c1 - c0, lists,
                       tuning, useAvx2, scale);
    }
}

// The vertical pass of a height whose lists do not fit: a block of output
// rows at a time; a row whose list alone is too long in parts, its sums kept
// from part to part.
void VerticalPassBlocked(const std::uint8_t* work, std::size_t workStride, int dstWidth, std::uint8_t* dst,
                         std::size_t dstStride, int dstHeight, int srcHeight, KernelFunction kernel, float support,
                         const ResampleTuning& tuning, bool useAvx2) {
    const resampling::PassGeometry g = resampling::GeometryFor(dstHeight, srcHeight, support);
    const std::int64_t maxEntries = MaxListEntries(tuning);
    const int perBlock = OutputsPerBlock(dstHeight, srcHeight, support, maxEntries);
    const std::size_t rowBytes = static_cast<std::size_t>(dstWidth) * 3;
    for (int r0 = 0; r0 < dstHeight; r0 += perBlock) {
        const int r1 = std::min(dstHeight, r0 + perBlock);
        if (g.Capacity <= maxEntries) {
            const FlatContributors lists = BuildRange(dstHeight, srcHeight, kernel, support, r0, r1, tuning);
            VerticalPass(work, workStride, dstWidth, dst + static_cast<std::size_t>(r0) * dstStride, dstStride,
                         r1 - r0, lists, tuning, useAvx2);
            continue;
        }
        for (int r = r0; r < r1; ++r) {
            std::vector<float> sums(rowBytes, 0.0f);
            const std::int64_t span = resampling::SpanFor(dstHeight, srcHeight, support, r);
            for (std::int64_t k0 = 0; k0 < span; k0 += maxEntries) {
                const FlatContributors part = resampling::BuildFlatContributorsPart(dstHeight, srcHeight, kernel,
                                                                                    support, r, k0, k0 + maxEntries);
                for (std::size_t k = 0; k < part.Pixel.size(); ++k) {
                    if (k % 4096 == 0) ThrowIfCancelled();
                    const std::uint8_t* row = work + static_cast<std::size_t>(part.Pixel[k]) * workStride;
                    const float w = part.Weight[k];
                    for (std::size_t b = 0; b < rowBytes; ++b) sums[b] = MultiplyAdd(row[b], w, sums[b]);
                }
            }
            std::uint8_t* out = dst + static_cast<std::size_t>(r) * dstStride;
            for (std::size_t b = 0; b < rowBytes; ++b) out[b] = ByteFromSum(sums[b]);
        }
    }
}

// The whole lists of recent passes, kept for the next picture of the same
// sizes (a batch of photos from one camera builds them once): the kernel
// calls cost more than the passes' multiply-adds. The lists are a pure
// function of the two lengths, the kernel and its support, so a remembered
// list gives the same bytes. Threads asking for lists that another thread is
// building wait for them (the workers of a parallel batch all start on
// pictures of one size). Bounded in entries and in contributors held.
class ListCache {
public:
    using Lists = std::shared_ptr<const FlatContributors>;

    static ListCache& Shared() {
        static ListCache cache;
        return cache;
    }

    // The lists for the key, from the cache or made by build().
    template <class Build>
    Lists Get(int dstLen, int srcLen, KernelFunction kernel, float support, const Build& build) {
        std::shared_ptr<Pending> pending;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            auto it = Locate(dstLen, srcLen, kernel, support);
            if (it != entries_.end()) {
                std::rotate(entries_.begin(), it, it + 1);  // most recently used first
                Entry& e = entries_.front();
                if (e.lists) return e.lists;
                const std::shared_ptr<Pending> other = e.pending;
                ready_.wait(lock, [&] { return other->done; });
                if (other->lists) return other->lists;
                // Its builder failed: build here, outside the cache.
                lock.unlock();
                return std::make_shared<const FlatContributors>(build());
            }
            pending = std::make_shared<Pending>();
            entries_.insert(entries_.begin(), Entry{dstLen, srcLen, kernel, support, nullptr, pending});
        }
        Lists lists;
        try {
            lists = std::make_shared<const FlatContributors>(build());
        } catch (...) {
            Settle(pending, nullptr);
            throw;
        }
        Settle(pending, lists);
        return lists;
    }

private:
    static constexpr std::size_t kMaxEntries = 8;
    static constexpr std::size_t kMaxContributors = std::size_t{1} << 18;  // 2 MB of indices and weights
    struct Pending {
        bool done = false;
        Lists lists;  // null when the build failed
    };
    struct Entry {
        int dstLen, srcLen;
        KernelFunction kernel;
        float support;
        Lists lists;                       // null while being built
        std::shared_ptr<Pending> pending;  // while being built
    };

    std::vector<Entry>::iterator Locate(int dstLen, int srcLen, KernelFunction kernel, float support) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.dstLen == dstLen && e.srcLen == srcLen && e.kernel == kernel &&
                   std::memcmp(&e.support, &support, sizeof support) == 0;
        });
    }

    // Ends a build: its waiters are woken, and the lists are kept when they
    // are within the bound (older complete entries make way).
    void Settle(const std::shared_ptr<Pending>& pending, const Lists& lists) {
        const std::lock_guard<std::mutex> lock(mutex_);
        pending->done = true;
        pending->lists = lists;
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& e) { return e.pending == pending; });
        if (it != entries_.end()) {
            if (lists && lists->Pixel.size() <= kMaxContributors) {
                it->lists = lists;
                it->pending.reset();
                held_ += lists->Pixel.size();
            } else {
                entries_.erase(it);
            }
        }
        for (std::size_t i = entries_.size(); i-- > 0 && (entries_.size() > kMaxEntries || held_ > kMaxContributors);) {
            if (!entries_[i].lists) continue;  // still being built
            held_ -= entries_[i].lists->Pixel.size();
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        ready_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Entry> entries_;
    std::size_t held_ = 0;
};

// Both passes over a whole source (or, for the row-fed resampler, the
// horizontal pass over one strip): whole lists where they fit, blocks where
// they do not.
struct PassLists {
    bool hFits = false, vFits = false;
    ListCache::Lists horizontal, vertical;
    TiledLists tiled;  // of `horizontal`, for the AVX2 pass
};

ListCache::Lists VerticalLists(int dstHeight, int srcHeight, KernelFunction kernel, float support,
                               const ResampleTuning& tuning) {
    return ListCache::Shared().Get(dstHeight, srcHeight, kernel, support, [&] {
        return BuildRange(dstHeight, srcHeight, kernel, support, 0, dstHeight, tuning);
    });
}

// `withVertical` false: the vertical lists are left to the caller (vFits
// still says whether they fit).
PassLists MakePassLists(int dstWidth, int srcWidth, int dstHeight, int srcHeight, KernelFunction kernel,
                        float support, const ResampleTuning& tuning, bool withVertical = true) {
    PassLists p;
    p.hFits = ListsFit(dstWidth, srcWidth, support, MaxListEntries(tuning));
    p.vFits = ListsFit(dstHeight, srcHeight, support, MaxListEntries(tuning));
    if (p.hFits)
        p.horizontal = ListCache::Shared().Get(dstWidth, srcWidth, kernel, support, [&] {
            return BuildRange(dstWidth, srcWidth, kernel, support, 0, dstWidth, tuning);
        });
    if (p.vFits && withVertical) p.vertical = VerticalLists(dstHeight, srcHeight, kernel, support, tuning);
    if (p.hFits) p.tiled = TilesFor(*p.horizontal, dstWidth, srcWidth, static_cast<double>(dstWidth) / srcWidth);
    return p;
}

void RunHorizontal(const PassLists& p, const Plane& src, int srcWidth, int rows, std::uint8_t* work,
                   std::size_t workStride, int dstWidth, KernelFunction kernel, float support,
                   const ResampleTuning& tuning, bool useAvx2) {
    if (p.hFits)
        HorizontalPass(src, srcWidth, rows, work, workStride, dstWidth, *p.horizontal, tuning, useAvx2,
                       static_cast<double>(dstWidth) / srcWidth, &p.tiled);
    else
        HorizontalPassBlocked(src, srcWidth, rows, work, workStride, dstWidth, kernel, support, tuning, useAvx2);
}

void RunVertical(const PassLists& p, const std::uint8_t* work, std::size_t workStride, int dstWidth,
                 std::uint8_t* dst, std::size_t dstStride, int dstHeight, int srcHeight, KernelFunction kernel,
                 float support, const ResampleTuning& tuning, bool useAvx2) {
    if (p.vFits)
        VerticalPass(work, workStride, dstWidth, dst, dstStride, dstHeight, *p.vertical, tuning, useAvx2);
    else
        VerticalPassBlocked(work, workStride, dstWidth, dst, dstStride, dstHeight, srcHeight, kernel, support, tuning,
                            useAvx2);
}


// Both passes without a work image: each output row sums its contributors
// in list order as the vertical pass does, and the work rows it needs are
// made from the source when first needed, eight at a time, into a small
// cache per thread (a row that fell out is made again, with the same
// bytes). Used where the work image would be far larger than the pictures;
// then the horizontal pass is an enlargement, whose lists always fit.
void ResampleWithoutWorkImage(const Plane& src, int srcWidth, int srcHeight, int dstWidth, std::uint8_t* dst,
                              std::size_t dstStride, int dstHeight, const PassLists& lists, KernelFunction kernel,
                              float support, const ResampleTuning& tuning, bool useAvx2) {
    const std::size_t rowBytes = static_cast<std::size_t>(dstWidth) * 3;
    constexpr std::size_t kCacheBytes = std::size_t{16} << 20;
    const std::size_t blocksOfSource = (static_cast<std::size_t>(srcHeight) + kBlockRows - 1) / kBlockRows;
    const std::size_t sets = std::clamp<std::size_t>(kCacheBytes / (rowBytes * kBlockRows), 1, blocksOfSource);
    ResampleTuning one = tuning;
    one.Threads = 1;
    const std::int64_t maxEntries = MaxListEntries(tuning);
    struct Cache {
        std::vector<std::uint8_t> rows;  // sets x kBlockRows rows
        std::vector<std::size_t> tag;    // the source block each set holds
        std::vector<float> sums;
    };
    constexpr std::size_t kRowsPerUnit = 8;
    const std::size_t units = (static_cast<std::size_t>(dstHeight) + kRowsPerUnit - 1) / kRowsPerUnit;
    const double fmas = static_cast<double>(rowBytes) * dstHeight *
                        (2.0 * resampling::GeometryFor(dstHeight, srcHeight, support).Reach + 1);
    ForEachUnit(
        units, ThreadsFor(tuning.Threads, units, fmas, tuning.SplitSmallWork),
        [&] {
            return Cache{std::vector<std::uint8_t>(sets * kBlockRows * rowBytes),
                         std::vector<std::size_t>(sets, SIZE_MAX), std::vector<float>(rowBytes)};
        },
        [&](std::size_t unit, Cache& c) {
            auto row = [&](std::int32_t r) -> const std::uint8_t* {
                const std::size_t block = static_cast<std::size_t>(r) / kBlockRows, set = block % sets;
                std::uint8_t* base = c.rows.data() + set * kBlockRows * rowBytes;
                if (c.tag[set] != block) {
                    const std::size_t first = block * kBlockRows;
                    const int count = static_cast<int>(std::min<std::size_t>(kBlockRows, srcHeight - first));
                    RunHorizontal(lists, Plane{src.bits + first * src.stride, src.stride}, srcWidth, count, base,
                                  rowBytes, dstWidth, kernel, support, one, useAvx2);
                    c.tag[set] = block;
                }
                return base + (static_cast<std::size_t>(r) - block * kBlockRows) * rowBytes;
            };
            auto add = [&](const FlatContributors& l, std::size_t from, std::size_t to) {
                for (std::size_t k = from; k < to; ++k) {
                    const std::uint8_t* in = row(l.Pixel[k]);
                    const float w = l.Weight[k];
                    if (useAvx2) {
                        avx2::AccumulateRow(in, w, c.sums.data(), rowBytes);
                        continue;
                    }
                    for (std::size_t b = 0; b < rowBytes; ++b) c.sums[b] = MultiplyAdd(in[b], w, c.sums[b]);
                }
            };
            const std::size_t end = std::min<std::size_t>(dstHeight, (unit + 1) * kRowsPerUnit);
            for (std::size_t i = unit * kRowsPerUnit; i < end; ++i) {
                std::fill(c.sums.begin(), c.sums.end(), 0.0f);
                if (lists.vFits) {
                    add(*lists.vertical, lists.vertical->First[i], lists.vertical->First[i + 1]);
                } else {
                    const int out = static_cast<int>(i);
                    const std::int64_t span = resampling::SpanFor(dstHeight, srcHeight, support, out);
                    for (std::int64_t k0 = 0; k0 < span; k0 += maxEntries) {
                        ThrowIfCancelled();
                        const FlatContributors part = resampling::BuildFlatContributorsPart(
                            dstHeight, srcHeight, kernel, support, out, k0, k0 + maxEntries);
                        add(part, 0, part.Pixel.size());
                    }
                }
                std::uint8_t* o = dst + i * dstStride;
                for (std::size_t b = 0; b < rowBytes; ++b) o[b] = ByteFromSum(c.sums[b]);
            }
        });
}

}  // namespace

bool Avx2PathAvailable() { return avx2::Compiled() && CpuHasAvx2Fma(); }

bool WorkImageTooLarge(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
    const double work = static_cast<double>(dstWidth) * srcHeight;
    return work > 4.0 * (static_cast<double>(srcWidth) * srcHeight + static_cast<double>(dstWidth) * dstHeight);
}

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

        PassLists lists = MakePassLists(dstWidth, srcWidth, dstHeight, srcHeight, Kernel, Support, tuning);
        if (lists.hFits && (tuning.RowsOnDemand || WorkImageTooLarge(srcWidth, srcHeight, dstWidth, dstHeight))) {
            ResampleWithoutWorkImage(src, srcWidth, srcHeight, dstWidth, Dst.Bits(), Dst.Stride(), dstHeight, lists,
                                     Kernel, Support, tuning, useAvx2);
            return;
        }
        const std::size_t workStride = static_cast<std::size_t>(dstWidth) * 3;
        // Not zeroed: the horizontal pass writes every byte.
        const auto work =
            std::make_unique_for_overwrite<std::uint8_t[]>(workStride * static_cast<std::size_t>(srcHeight));
        RunHorizontal(lists, src, srcWidth, srcHeight, work.get(), workStride, dstWidth, Kernel, Support, tuning,
                      useAvx2);
        lists.horizontal.reset();
        std::uint8_t* dst = Dst.Bits();
        RunVertical(lists, work.get(), workStride, dstWidth, dst, Dst.Stride(), dstHeight, srcHeight, Kernel, Support,
                    tuning, useAvx2);
    } catch (const std::bad_alloc&) {
        RaiseOutOfResources();
    }
}

// ---- the row-fed resampler ----
// The same lists and passes as ResampleBitmapTuned; the horizontal pass is
// only called once per piece of a strip with the piece as its source and
// the matching work rows as its output. A row's output depends on that row
// alone (the last short block of a piece repeats its last row into a spare
// row, as at the foot of a whole picture), so the bytes do not change with
// the cut.
//
// On one thread the work rows go round a ring of a few dozen rows instead of
// a whole work image: after each piece, every output row whose contributors
// have all arrived is summed at once, from rows that are still in the
// cache, into the target held here. A piece is at most kRingStep rows and
// never runs past the ring's end, and the ring holds kRingStep rows more
// than any output row spans, so no row is overwritten while a waiting
// output row still needs it. With threads to share, the whole work image is
// kept and the vertical pass runs in Finish over all of them.

namespace {

constexpr int kRingStep = TRowResampler::kStripRows;

// When each output row of `lists` can be made: the last work row it reads,
// taken as the largest of its own and all earlier ones (output rows are
// made in order); output rows without contributors are ready at once.
struct RowReach {
    std::vector<std::int32_t> last;  // output row i is ready once rows 0..last[i] are in
    std::int64_t span = 0;           // the most rows from one output row's first row to its `last`
    std::size_t longest = 0;         // the most contributors of one output row
};

RowReach ReachOf(const FlatContributors& lists, std::size_t outputs) {
    RowReach r;
    r.last.resize(outputs);
    std::int32_t lastSoFar = -1;
    for (std::size_t i = 0; i < outputs; ++i) {
        std::int32_t lo = INT32_MAX;
        for (std::size_t k = lists.First[i]; k < lists.First[i + 1]; ++k) {
            lo = std::min(lo, lists.Pixel[k]);
            lastSoFar = std::max(lastSoFar, lists.Pixel[k]);
        }
        r.last[i] = lastSoFar;
        r.longest = std::max(r.longest, lists.CountOf(i));
        if (lo != INT32_MAX) r.span = std::max<std::int64_t>(r.span, std::int64_t{lastSoFar} - lo + 1);
    }
    return r;
}

}  // namespace

struct TRowResampler::Impl {
    ResampleTuning tuning;
    bool useAvx2 = false;
    int srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0;
    KernelFunction kernel = nullptr;
    float support = 0;
    PassLists lists;
    std::size_t workStride = 0;
    std::unique_ptr<std::uint8_t[]> work;  // the whole work image, or the ring
    int added = 0;
    // The ring (ringRows > 0): the rows in it, the next output row to make,
    // the readiness of each, the target being filled, and scratch for the
    // ring positions of one output row's contributors.
    int ringRows = 0;
    int nextOutput = 0;
    RowReach reach;
    TBitmap target;
    std::vector<std::int32_t> slots;
    std::vector<float> sums;
    // With threads to spare, the vertical lists are built beside the
    // horizontal pass, which needs only its own lists to start.
    std::thread verticalBuilder;
    std::exception_ptr verticalError;

    void StartVerticalLists() {
        ResampleTuning one = tuning;
        one.Threads = 1;
        verticalBuilder = std::thread([this, one] {
            try {
                lists.vertical = VerticalLists(dstHeight, srcHeight, kernel, support, one);
            } catch (...) {
                verticalError = std::current_exception();
            }
        });
    }
    void AwaitVerticalLists() {
        if (verticalBuilder.joinable()) verticalBuilder.join();
        if (verticalError) std::rethrow_exception(std::exchange(verticalError, nullptr));
    }
    ~Impl() {
        if (verticalBuilder.joinable()) verticalBuilder.join();
    }

    // The horizontal pass of `count` rows into work rows added .. added + count - 1.
    void Horizontal(const std::uint8_t* rows, std::size_t stride, int count) {
        const std::size_t at = ringRows > 0 ? static_cast<std::size_t>(added % ringRows)
                                            : static_cast<std::size_t>(added);
        RunHorizontal(lists, Plane{rows, stride}, srcWidth, count, work.get() + at * workStride, workStride,
                      dstWidth, kernel, support, tuning, useAvx2);
        added += count;
    }

    // Every output row whose contributors are all in the ring, in order.
    void MakeReadyOutputs() {
        const FlatContributors& v = *lists.vertical;
        const std::size_t rowBytes = static_cast<std::size_t>(dstWidth) * 3;
        while (nextOutput < dstHeight && reach.last[static_cast<std::size_t>(nextOutput)] < added) {
            const auto i = static_cast<std::size_t>(nextOutput);
            const std::size_t first = v.First[i], count = v.CountOf(i);
            for (std::size_t k = 0; k < count; ++k) slots[k] = v.Pixel[first + k] % ringRows;
            VerticalOutputRow(work.get(), workStride, slots.data(), v.Weight.data() + first, count,
                              target.ScanLine(nextOutput), rowBytes, useAvx2, sums.data());
            ++nextOutput;
        }
    }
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
        impl->kernel = Kernel;
        impl->support = Support;
        const bool aside = threads != 1;
        impl->lists = MakePassLists(dstWidth, srcWidth, dstHeight, srcHeight, Kernel, Support, impl->tuning, !aside);
        impl->workStride = static_cast<std::size_t>(dstWidth) * 3;
        std::size_t workRows = static_cast<std::size_t>(srcHeight);
        if (!aside && impl->lists.vFits) {
            impl->reach = ReachOf(*impl->lists.vertical, static_cast<std::size_t>(dstHeight));
            // A multiple of kRingStep, so that no piece wraps round.
            const std::int64_t ring = (impl->reach.span + 2 * kRingStep - 1) / kRingStep * kRingStep;
            if (ring < srcHeight) {
                impl->ringRows = static_cast<int>(ring);
                workRows = static_cast<std::size_t>(ring);
                impl->slots.resize(impl->reach.longest);
                impl->sums.resize(impl->useAvx2 ? 0 : impl->workStride);
                impl->target.SetPixelFormat(TPixelFormat::pf24bit);
                impl->target.SetSize(dstWidth, dstHeight);
            } else {
                impl->reach = RowReach{};
            }
        }
        // Not zeroed: the horizontal pass writes every byte.
        impl->work = std::make_unique_for_overwrite<std::uint8_t[]>(impl->workStride * workRows);
        if (aside && impl->lists.vFits) {
            try {
                impl->StartVerticalLists();
            } catch (const std::system_error&) {  // no thread to be had: here, then
                impl->lists.vertical = VerticalLists(dstHeight, srcHeight, Kernel, Support, impl->tuning);
            }
        }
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
        if (m.ringRows == 0) {
            m.Horizontal(rows, stride, count);
            return;
        }
        while (count > 0) {
            const int piece = std::min(count, kRingStep - m.added % kRingStep);
            m.Horizontal(rows, stride, piece);
            m.MakeReadyOutputs();
            rows += static_cast<std::size_t>(piece) * stride;
            count -= piece;
        }
    } catch (const std::bad_alloc&) {
        RaiseOutOfResources();
    }
}

void TRowResampler::Finish(TBitmap& Dst) {
    Impl& m = *impl_;
    if (m.added != m.srcHeight) throw EInvalidGraphic("Source bitmap too small");
    try {
        if (m.ringRows > 0) {
            m.MakeReadyOutputs();  // all were made with the last rows; this is only a guard
            m.work.reset();
            m.lists = PassLists{};
            Dst = std::move(m.target);
            return;
        }
        m.AwaitVerticalLists();
        m.lists.horizontal.reset();
        Dst.SetPixelFormat(TPixelFormat::pf24bit);
        Dst.SetSize(m.dstWidth, m.dstHeight);
        RunVertical(m.lists, m.work.get(), m.workStride, m.dstWidth, Dst.Bits(), Dst.Stride(), m.dstHeight,
                    m.srcHeight, m.kernel, m.support, m.tuning, m.useAvx2);
        m.work.reset();
        m.lists = PassLists{};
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
