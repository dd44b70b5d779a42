// Resampler speed: the plain reference, the fast version on one thread and
// on every core, for two shrinks with Lanczos 3 (a 24-megapixel picture, and
// a 6-megapixel photo to the batch's 800 pixels) and an enlargement with
// Mitchell on photo-like pictures. Before timing, each case checks that the
// fast outputs equal the reference byte for byte and reports the count of
// differing bytes as the counter "byte_differences" (it must be 0).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include "platform/bitmap.h"
#include "resample/filters.h"
#include "resample/resample.h"
#include "resample/resample_internal.h"
#include "tests/support/test_support.h"

namespace velmaro {
namespace {

enum Variant { kReference = 0, kFastOneThread = 1, kFastAllCores = 2, kPortableOneThread = 3 };

struct Case {
    int sw, sh, dw, dh;
    int filter;
};

const Case kShrink{6000, 4000, 1000, 667, 5};
const Case kShrinkPhoto{3000, 2000, 800, 533, 5};
const Case kEnlarge{640, 480, 2560, 1920, 6};

const TBitmap& Source(const Case& c) {
    static std::map<std::pair<int, int>, TBitmap> cache;
    auto key = std::make_pair(c.sw, c.sh);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, test::MakePhotoLike(c.sw, c.sh, 42)).first;
    return it->second;
}

void Run(Variant v, const Case& c, TBitmap& src, TBitmap& dst) {
    const FilterEntry& f = FilterTable[static_cast<std::size_t>(c.filter)];
    ResampleTuning tuning;
    switch (v) {
        case kReference:
            ResampleBitmapReference(src, dst, f.Kernel, f.Support);
            return;
        case kFastOneThread:
            tuning.Threads = 1;
            break;
        case kFastAllCores:
            tuning.Threads = 0;
            break;
        case kPortableOneThread:
            tuning.Threads = 1;
            tuning.Path = ResamplePath::Portable;
            break;
    }
    ResampleBitmapTuned(src, dst, f.Kernel, f.Support, tuning);
}

// Bytes in which the variant differs from the reference (computed once per case).
long Differences(Variant v, const Case& c) {
    static std::map<std::tuple<int, int, int>, TBitmap> references;
    const auto key = std::make_tuple(c.sw, c.dw, c.filter);
    auto it = references.find(key);
    if (it == references.end()) {
        TBitmap src = Source(c), ref;
        ref.SetSize(c.dw, c.dh);
        Run(kReference, c, src, ref);
        it = references.emplace(key, ref).first;
    }
    TBitmap src = Source(c), out;
    out.SetSize(c.dw, c.dh);
    Run(v, c, src, out);
    long diff = 0;
    for (int y = 0; y < c.dh; ++y) {
        const std::uint8_t* a = out.ScanLineRead(y);
        const std::uint8_t* b = it->second.ScanLineRead(y);
        for (int i = 0; i < c.dw * 3; ++i) diff += a[i] != b[i];
    }
    return diff;
}

void BM_Resample(benchmark::State& state, Case c) {
    const auto v = static_cast<Variant>(state.range(0));
    const long diff = v == kReference ? 0 : Differences(v, c);
    TBitmap src = Source(c), dst;
    dst.SetSize(c.dw, c.dh);
    for (auto _ : state) {
        Run(v, c, src, dst);
        benchmark::DoNotOptimize(dst.BitsRead());
    }
    state.counters["byte_differences"] = static_cast<double>(diff);
    state.counters["threads"] = v == kFastAllCores ? std::thread::hardware_concurrency() : 1;
    state.counters["avx2"] = Avx2PathAvailable() && v != kPortableOneThread && v != kReference ? 1 : 0;
    static const char* const names[] = {"reference", "fast_1_thread", "fast_all_cores", "portable_1_thread"};
    state.SetLabel(names[v]);
}

BENCHMARK_CAPTURE(BM_Resample, Lanczos3_6000x4000_to_1000x667, kShrink)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Resample, Lanczos3_3000x2000_to_800x533, kShrinkPhoto)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Resample, Mitchell_640x480_to_2560x1920, kEnlarge)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The cost of the split itself on a picture too small to need it: every
// core asked for, against one thread.
void BM_SmallPicture(benchmark::State& state) {
    const Case c{320, 240, 160, 120, 5};
    TBitmap src = Source(c), dst;
    dst.SetSize(c.dw, c.dh);
    const FilterEntry& f = FilterTable[5];
    for (auto _ : state) {
        ResampleBitmap(src, dst, f.Kernel, f.Support, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(dst.BitsRead());
    }
}
BENCHMARK(BM_SmallPicture)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velmaro

BENCHMARK_MAIN();
