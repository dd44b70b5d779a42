// The fast resampler against the plain one: every filter, every code path,
// one thread and several, on a table of sizes chosen to hit the edges of
// the fast loops (vector tails, short row blocks, one-pixel and thin sides,
// sources shorter than the filter's reach, extreme ratios). Any byte that
// differs fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "resample/filters.h"
#include "resample/resample.h"
#include "resample/resample_internal.h"
#include "resample/worker_pool.h"
#include "support/test_support.h"

namespace velmaro {
namespace {

struct SizeCase {
    int sw, sh, dw, dh;
};

std::string Describe(const SizeCase& c) {
    return std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" + std::to_string(c.dh);
}

// First differing byte, or -1.
long FirstDifference(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return 0;
    const std::size_t n = static_cast<std::size_t>(a.Width()) * 3;
    for (int y = 0; y < a.Height(); ++y) {
        const std::uint8_t* ra = a.ScanLineRead(y);
        const std::uint8_t* rb = b.ScanLineRead(y);
        for (std::size_t i = 0; i < n; ++i)
            if (ra[i] != rb[i]) return static_cast<long>(static_cast<std::size_t>(y) * n + i);
    }
    return -1;
}

std::vector<ResamplePath> Paths() {
    std::vector<ResamplePath> paths = {ResamplePath::Portable};
    if (Avx2PathAvailable()) paths.push_back(ResamplePath::Avx2);
    return paths;
}

// A picture with hard edges as well as smooth parts, so that clamping and
// ringing are exercised too.
TBitmap TestPicture(int w, int h, std::uint32_t seed) {
    TBitmap b = test::MakePhotoLike(w, h, seed);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        for (int x = 0; x < w; ++x)
            if ((x / 3 + y / 2) % 5 == 0) {
                const std::uint8_t v = ((x + y) & 1) ? 255 : 0;
                row[3 * x] = v;
                row[3 * x + 2] = static_cast<std::uint8_t>(255 - v);
            }
    }
    return b;
}

void ExpectSameAsReference(const SizeCase& c, std::size_t filter, std::uint32_t seed) {
    const FilterEntry& f = FilterTable[filter];
    const TBitmap picture = TestPicture(c.sw, c.sh, seed);
    TBitmap refSrc = picture, expected;
    expected.SetSize(c.dw, c.dh);
    ResampleBitmapReference(refSrc, expected, f.Kernel, f.Support);
    for (ResamplePath path : Paths())
        for (int threads : {1, 3}) {
            TBitmap src = picture, out;
            out.SetSize(c.dw, c.dh);
            ResampleTuning tuning;
            tuning.Threads = threads;
            tuning.Path = path;
            tuning.SplitSmallWork = true;
            ResampleBitmapTuned(src, out, f.Kernel, f.Support, tuning);
            EXPECT_EQ(FirstDifference(out, expected), -1)
                << Describe(c) << " filter " << filter << (path == ResamplePath::Avx2 ? " avx2" : " portable")
                << " threads " << threads;
        }
}

const SizeCase kCases[] = {
    // equal sizes
    {31, 7, 31, 7}, {1, 1, 1, 1},
    // shrinking, enlarging, mixed
    {67, 45, 23, 17}, {13, 9, 41, 29}, {40, 11, 17, 30}, {9, 26, 25, 8},
    // one-pixel and very thin sides
    {1, 1, 5, 3}, {1, 9, 4, 9}, {9, 1, 9, 4}, {7, 5, 1, 1}, {7, 5, 1, 5}, {7, 5, 7, 1},
    {2, 40, 3, 13}, {40, 2, 11, 3}, {1, 17, 1, 3}, {17, 1, 3, 1},
    // sources shorter than the filter's reach
    {3, 2, 2, 2}, {2, 2, 7, 7}, {2, 3, 1, 2}, {3, 3, 2, 2},
    // widths leaving vector tails (3 bytes a pixel; blocks of 8 and 32 bytes),
    // heights leaving short row blocks
    {5, 9, 11, 17}, {11, 17, 13, 10}, {21, 15, 33, 9}, {16, 8, 32, 16}, {35, 12, 10, 23},
};

class FastMatchesReference : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FastMatchesReference, TableOfSizes) {
    std::uint32_t seed = 1;
    for (const SizeCase& c : kCases) ExpectSameAsReference(c, GetParam(), seed++);
}

TEST_P(FastMatchesReference, ExtremeRatios) {
    const SizeCase cases[] = {{4000, 2, 3, 2}, {3, 2, 4000, 2}, {2, 4000, 2, 3}, {2, 3, 3, 1500}, {4000, 1, 1, 1}};
    for (const SizeCase& c : cases) ExpectSameAsReference(c, GetParam(), 77);
}

INSTANTIATE_TEST_SUITE_P(EveryFilter, FastMatchesReference, ::testing::Range<std::size_t>(0, 7));

// Photo-sized work split across the automatic number of threads.
TEST(FastResample, PhotoLikeWithAllCores) {
    const SizeCase cases[] = {{300, 200, 97, 61}, {120, 90, 250, 170}};
    for (const SizeCase& c : cases)
        for (std::size_t filter : {std::size_t{5}, std::size_t{6}}) {
            const FilterEntry& f = FilterTable[filter];
            const TBitmap picture = test::MakePhotoLike(c.sw, c.sh, 3);
            TBitmap refSrc = picture, expected;
            expected.SetSize(c.dw, c.dh);
            ResampleBitmapReference(refSrc, expected, f.Kernel, f.Support);
            TBitmap src = picture, out;
            out.SetSize(c.dw, c.dh);
            ResampleBitmap(src, out, f.Kernel, f.Support, 0);
            EXPECT_EQ(FirstDifference(out, expected), -1) << Describe(c) << " filter " << filter;
        }
}

// Several callers splitting their work over the shared pool at once.
TEST(FastResample, ConcurrentMultiThreadCallsAgree) {
    const TBitmap picture = TestPicture(83, 57, 11);
    TBitmap refSrc = picture, expected;
    expected.SetSize(41, 95);
    ResampleBitmapReference(refSrc, expected, Lanczos3Kernel, 3.0f);
    std::vector<TBitmap> outs(4);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < outs.size(); ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                TBitmap src = picture;
                outs[t].SetSize(41, 95);
                ResampleTuning tuning;
                tuning.Threads = t % 2 == 0 ? 0 : 4;
                tuning.SplitSmallWork = true;
                tuning.Path = t < 2 ? ResamplePath::Automatic : ResamplePath::Portable;
                ResampleBitmapTuned(src, outs[t], Lanczos3Kernel, 3.0f, tuning);
            }
        });
    }
    for (auto& c : callers) c.join();
    for (const auto& out : outs) EXPECT_EQ(FirstDifference(out, expected), -1);
}

TEST(WorkerPool, EveryUnitDoneOnceWhateverTheHelpers) {
    resampling::WorkerPool pool(2);
    for (int helpers : {0, 1, 2, 5}) {
        std::vector<std::atomic<int>> done(1000);
        std::atomic<std::size_t> next{0};
        std::atomic<int> copies{0};
        const std::function<void()> task = [&] {
            ++copies;
            for (std::size_t u; (u = next.fetch_add(1)) < done.size();) ++done[u];
        };
        pool.Run(helpers, task);
        for (const auto& d : done) EXPECT_EQ(d.load(), 1);
        EXPECT_GE(copies.load(), 1);
        EXPECT_LE(copies.load(), 1 + std::min(helpers, 2));
    }
}

// A caller whose helpers are all busy with someone else's work does its own
// work and returns: its queued copies are withdrawn, not waited for.
TEST(WorkerPool, BusyPoolDoesNotHoldUpAnotherCaller) {
    resampling::WorkerPool pool(1);
    std::atomic<bool> workerBusy{false}, release{false}, waitedTooLong{false};
    std::thread first([&] {
        const auto me = std::this_thread::get_id();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::function<void()> slow = [&] {
            if (std::this_thread::get_id() == me) {
                // The caller's own copy: stay until the worker has taken its
                // copy, which would otherwise be withdrawn.
                while (!workerBusy && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                return;
            }
            workerBusy = true;
            while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (!release) waitedTooLong = true;
        };
        pool.Run(1, slow);
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!workerBusy && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    if (!workerBusy) {
        release = true;
        first.join();
        FAIL() << "the worker never took its copy";
    }
    std::atomic<int> copies{0};
    const std::function<void()> quick = [&] { ++copies; };
    pool.Run(1, quick);  // would wait out the 10 s above if it waited for its queued copy
    EXPECT_EQ(copies.load(), 1);
    release = true;
    first.join();
    EXPECT_FALSE(waitedTooLong.load());
}

}  // namespace
}  // namespace velmaro
