// The contributor lists: which source pixels make up each output sample of a
// pass, and with what weight. Built once per pass; the kernel is called only
// here. Positions and arguments are formed in long double and rounded to 32
// bits exactly where the resampler's description names a 32-bit value
// (scale, Reach, Stretch, Center, the kernel's argument, the weight); Left
// and Right come from the unrounded Center -/+ Reach. Built with
// -ffp-contract=off like the kernels.
#include "resample/contributors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/limits.h"

namespace velmaro::resampling {

namespace {

float Round32(long double v) { return static_cast<float>(v); }

// Calls begin(i, capacity) for each output index i, then add(pixel, weight)
// for each of its non-zero weights in order of increasing source position.
// Output indices iBegin .. iEnd - 1 only.
// Only the source positions Left + kFirst .. Left + kEnd - 1 of each list
// are looked at (all of them by default).
template <class Begin, class Add>
void ForEachContributor(int dstLen, int srcLen, KernelFunction kernel, float support, int iBegin, int iEnd,
                        Begin&& begin, Add&& add, std::int64_t kFirst = 0,
                        std::int64_t kEnd = std::numeric_limits<std::int64_t>::max()) {
    const PassGeometry g = GeometryFor(dstLen, srcLen, support);
    if (g.Capacity > std::numeric_limits<std::int32_t>::max())
        RaiseOutOfResources();
    for (int i = iBegin; i < iEnd; ++i) {
        const float center = CenterFor(g, i, dstLen, srcLen);
        const auto left = static_cast<std::int64_t>(std::floor(static_cast<long double>(center) - g.Reach));
        const auto right = static_cast<std::int64_t>(std::ceil(static_cast<long double>(center) + g.Reach));
        begin(i, g.Capacity, right - left + 1);
        const std::int64_t from = left + kFirst;
        const std::int64_t to = kEnd - 1 < right - left ? left + kEnd - 1 : right;
        for (std::int64_t j = from; j <= to; ++j) {
            const long double offset = static_cast<long double>(center) - static_cast<long double>(j);
            float weight;
            if (g.Shrinking)
                weight = Round32(static_cast<long double>(kernel(Round32(offset / g.Stretch))) / g.Stretch);
            else
                weight = kernel(Round32(offset));
            if (weight != 0.0f) add(ReflectIndex(j, srcLen), weight);
        }
    }
}

}  // namespace

float ScaleFor(int dstLen, int srcLen) {
    if (srcLen == 1) return Round32(static_cast<long double>(dstLen) / srcLen);
    return Round32(static_cast<long double>(dstLen - 1) / (srcLen - 1));
}

PassGeometry GeometryFor(int dstLen, int srcLen, float support) {
    PassGeometry g;
    if (dstLen == 1 && srcLen > 1) {
        // (1 - 1) / (srcLen - 1) would be a scale of 0: shrink by 1 / srcLen
        // instead, so that the one sample sees the whole side.
        g.Shrinking = true;
        g.Scale = Round32(1.0L / srcLen);
        g.Reach = Round32(static_cast<long double>(support) * srcLen);
        g.Stretch = Round32(static_cast<long double>(srcLen));
    } else {
        g.Scale = ScaleFor(dstLen, srcLen);
        if (g.Scale < 1.0f) {
            g.Shrinking = true;
            g.Reach = Round32(static_cast<long double>(support) / g.Scale);
            g.Stretch = Round32(1.0L / g.Scale);
        } else {
            g.Reach = support;
        }
    }
    // Anything beyond a 32-bit count is refused by the list builder; keep the
    // conversion itself in range for absurd supports.
    const long double capacity = std::trunc(static_cast<long double>(g.Reach) * 2 + 1);
    constexpr auto kTooMany = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    g.Capacity = capacity >= static_cast<long double>(kTooMany) ? kTooMany : static_cast<std::int64_t>(capacity);
    return g;
}

float CenterFor(const PassGeometry& g, int i, int dstLen, int srcLen) {
    if (dstLen == 1 && srcLen > 1) return Round32(static_cast<long double>(srcLen - 1) / 2);
    return Round32(static_cast<long double>(i) / g.Scale);
}

std::int32_t ReflectIndex(std::int64_t j, std::int32_t n) {
    // Each two steps bring |j| closer to the row, so this ends; with the
    // reach of the filters it takes a handful of steps at most.
    while (j < 0 || j >= n) {
        if (j < 0)
            j = -j;
        else
            j = 2 * static_cast<std::int64_t>(n) - 1 - j;
    }
    return static_cast<std::int32_t>(j);
}

std::vector<ContributorList> BuildContributorLists(int dstLen, int srcLen, KernelFunction kernel,
                                                   float support) {
    std::vector<ContributorList> lists(static_cast<std::size_t>(dstLen));
    ContributorList* current = nullptr;
    ForEachContributor(
        dstLen, srcLen, kernel, support, 0, dstLen,
        [&](int i, std::int64_t capacity, std::int64_t span) {
            current = &lists[static_cast<std::size_t>(i)];
            current->Capacity = static_cast<std::int32_t>(capacity);
            current->Items.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(capacity, span))));
        },
        [&](std::int32_t pixel, float weight) {
            current->Items.push_back({pixel, weight});
            current->Count = static_cast<std::int32_t>(current->Items.size());
        });
    return lists;
}

FlatContributors BuildFlatContributors(int dstLen, int srcLen, KernelFunction kernel, float support, int iBegin,
                                       int iEnd) {
    FlatContributors flat;
    flat.First.reserve(static_cast<std::size_t>(iEnd - iBegin) + 1);
    const PassGeometry g = GeometryFor(dstLen, srcLen, support);
    const long double estimate = static_cast<long double>(iEnd - iBegin) * static_cast<long double>(g.Capacity);
    if (estimate > 0 && estimate < 1e8L) {
        flat.Pixel.reserve(static_cast<std::size_t>(estimate));
        flat.Weight.reserve(static_cast<std::size_t>(estimate));
    }
    ForEachContributor(
        dstLen, srcLen, kernel, support, iBegin, iEnd,
        [&](int, std::int64_t, std::int64_t) { flat.First.push_back(flat.Pixel.size()); },
        [&](std::int32_t pixel, float weight) {
            flat.Pixel.push_back(pixel);
            flat.Weight.push_back(weight);
        });
    flat.First.push_back(flat.Pixel.size());
    return flat;
}

std::int64_t SpanFor(int dstLen, int srcLen, float support, int i) {
    const PassGeometry g = GeometryFor(dstLen, srcLen, support);
    const float center = CenterFor(g, i, dstLen, srcLen);
    const auto left = static_cast<std::int64_t>(std::floor(static_cast<long double>(center) - g.Reach));
    const auto right = static_cast<std::int64_t>(std::ceil(static_cast<long double>(center) + g.Reach));
    return right - left + 1;
}

FlatContributors BuildFlatContributorsPart(int dstLen, int srcLen, KernelFunction kernel, float support, int i,
                                           std::int64_t kFirst, std::int64_t kEnd) {
    FlatContributors flat;
    flat.First.push_back(0);
    ForEachContributor(
        dstLen, srcLen, kernel, support, i, i + 1, [](int, std::int64_t, std::int64_t) {},
        [&](std::int32_t pixel, float weight) {
            flat.Pixel.push_back(pixel);
            flat.Weight.push_back(weight);
        },
        kFirst, kEnd);
    flat.First.push_back(flat.Pixel.size());
    return flat;
}

void CheckResampleArguments(const TBitmap& Src, const TBitmap& Dst, KernelFunction Kernel, float Support) {
    if (Src.Width() < 1 || Src.Height() < 1) throw EInvalidGraphic("Source bitmap too small");
    if (Dst.Width() < 1 || Dst.Height() < 1) throw EInvalidGraphic("Target bitmap too small");
    if (Kernel == nullptr || !std::isfinite(Support) || Support < 0)
        throw EInvalidGraphic("Invalid resampling filter");
    // The work image is target width x source height: it can be far larger
    // than either picture (a tall thin source made wide and flat).
    if (!PictureSizeAllowed(Dst.Width(), Src.Height())) RaiseOutOfResources();
}

}  // namespace velmaro::resampling
