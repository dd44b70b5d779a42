// The resampler's memory follows the pictures, not the ratio: lists too long
// to hold at once are built and used in blocks (and one very long list in
// parts), with exactly the bytes of the plain version.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "platform/bitmap.h"
#include "resample/filters.h"
#include "resample/resample.h"
#include "resample/resample_internal.h"
#include "support/test_support.h"

namespace velmaro {
namespace {

bool SameBytes(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    for (int y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.ScanLineRead(y), b.ScanLineRead(y), static_cast<std::size_t>(a.Width()) * 3) != 0)
            return false;
    return true;
}

struct BlockCase {
    int sw, sh, dw, dh;
    std::int64_t maxEntries;  // 1: every list in parts; larger: blocks of a few outputs
    bool rowsOnDemand = false;
};

TEST(BoundedResample, BlocksAndPartsGiveTheBytesOfThePlainVersion) {
    const BlockCase cases[] = {
        {400, 7, 3, 5, 1},    {400, 7, 3, 5, 37},  {7, 400, 5, 3, 1},   {7, 400, 5, 3, 50},
        {9, 6, 40, 30, 5},    {9, 6, 40, 30, 64},  {120, 40, 1, 1, 13}, {40, 120, 1, 1, 13},
        {33, 17, 12, 44, 9},  {3, 2, 2, 2, 1},
        // no work image: rows made on demand (and, with a tiny bound, their lists in parts)
        {3, 90, 40, 7, 0, true},  {5, 41, 33, 40, 0, true}, {2, 300, 9, 1, 1, true}, {7, 30, 20, 5, 13, true},
    };
    std::vector<ResamplePath> paths = {ResamplePath::Portable};
    if (Avx2PathAvailable()) paths.push_back(ResamplePath::Avx2);
    std::uint32_t seed = 5;
    for (const BlockCase& c : cases)
        for (std::size_t filter = 0; filter < 7; ++filter) {
            const FilterEntry& f = FilterTable[filter];
            const TBitmap picture = test::MakePhotoLike(c.sw, c.sh, seed++);
            TBitmap refSrc = picture, expected;
            expected.SetSize(c.dw, c.dh);
            ResampleBitmapReference(refSrc, expected, f.Kernel, f.Support);
            for (ResamplePath path : paths)
                for (int threads : {1, 3}) {
                    TBitmap src = picture, out;
                    out.SetSize(c.dw, c.dh);
                    ResampleTuning tuning;
                    tuning.Threads = threads;
                    tuning.Path = path;
                    tuning.SplitSmallWork = true;
                    tuning.MaxListEntries = c.maxEntries;
                    tuning.RowsOnDemand = c.rowsOnDemand;
                    ResampleBitmapTuned(src, out, f.Kernel, f.Support, tuning);
                    EXPECT_TRUE(SameBytes(out, expected))
                        << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh << " max " << c.maxEntries
                        << (c.rowsOnDemand ? " rows on demand" : "")
                        << " filter " << filter << " threads " << threads;
                }
        }
}

// The address space of the process now, in bytes.
std::uint64_t AddressSpaceNow() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::uint64_t kb = 0;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> kb;
            return kb * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// Runs `resample` in a child whose address space may grow by `extraMB`
// beyond what the pictures `prepare` made need; true when it finished.
void ExpectFinishesWithin(std::uint64_t extraMB, const std::function<void()>& prepare,
                          const std::function<void()>& resample) {
    EXPECT_EXIT(
        {
            prepare();
            rlimit cap{};
            cap.rlim_cur = cap.rlim_max = AddressSpaceNow() + extraMB * 1024 * 1024;
            ::setrlimit(RLIMIT_AS, &cap);
            try {
                resample();
            } catch (...) {
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A shrink of a million to 3 pixels with Lanczos 3: whole lists would hold
// 3 x 3 million contributors (72 MB); the source is 6 MB. With 48 MB to
// spare it must finish, both ways.
TEST(BoundedResample, ExtremeShrinkFitsInASmallMultipleOfThePictures) {
    TBitmap wide, tall, narrow, flat;
    ExpectFinishesWithin(
        48,
        [&] {
            wide.SetPixelFormat(TPixelFormat::pf24bit);
            wide.SetSize(1'000'000, 2);
            tall.SetPixelFormat(TPixelFormat::pf24bit);
            tall.SetSize(2, 1'000'000);
            narrow.SetSize(3, 2);
            flat.SetSize(2, 1);
        },
        [&] {
            ResampleBitmap(wide, narrow, FilterTable[5].Kernel, FilterTable[5].Support, 1);
            ResampleBitmap(tall, flat, FilterTable[5].Kernel, FilterTable[5].Support, 1);
        });
}

// A thin tall picture made wide and flat: 4 x 200,000 (2.4 MB) to 2000 x 20
// would need a work image of 2000 x 200,000 (1.2 GB). With 64 MB to spare it
// must finish.
TEST(BoundedResample, ThinToWideNeedsNoWorkImage) {
    TBitmap src, dst;
    ExpectFinishesWithin(
        64,
        [&] {
            src = test::MakePhotoLike(4, 200'000, 3);
            dst.SetSize(2000, 20);
        },
        [&] { ResampleBitmap(src, dst, FilterTable[6].Kernel, FilterTable[6].Support, 1); });
}

}  // namespace
}  // namespace velmaro
