// The target size: the size rules with their integer and double arithmetic.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/batch.h"
#include "engine/steps.h"
#include "platform/limits.h"

namespace velmaro {

namespace {

constexpr double kPixelsPerCentimetre = 28.4;

// Round to nearest, an exact half to the even neighbour; NaN and values
// beyond 64 bits have no integer and fail the step.
std::int64_t RoundHalfEven(double v) {
    // The bound lies just under 2^63, about 9.22e18, so the cast below stays in range. With the
    // default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
    if (!std::isfinite(v) || std::fabs(v) > 9.0e18) throw EInvalidGraphic("Invalid floating point operation");
    return static_cast<std::int64_t>(std::nearbyint(v));
}

}  // namespace

// Accepts an optional sign followed by decimal digits only: an empty text, a lone sign or a space
// anywhere throws EConvertError.
std::int32_t StrToInt(const std::string& text) {
    const auto fail = [&]() -> std::int32_t { throw EConvertError("'" + text + "' is not a valid integer value"); };
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return fail();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return fail();
        value = value * 10 + (text[i] - '0');
        // Checking after each digit keeps the running value small enough that the next
        // multiplication cannot overflow 64 bits. The limit is one above the 32-bit maximum so
        // that -2147483648 can still be read; the positive 2147483648 is refused after the sign is
        // applied.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return fail();
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return fail();
    return static_cast<std::int32_t>(value);
}

// Applies the rule without judging the result: zero or negative sides pass through, and
// CheckedTargetSize rejects them.
TargetSize ComputeTargetSize(const JobOptions& o, int W, int H) {
    TargetSize t;
    switch (o.size) {
        case SizeRule::User: {
            const double w = StrToInt(o.sWidth), h = StrToInt(o.sHeight);
            // W x width / W: exactly the typed number, and no number for an
            // empty source.
            t.width = RoundHalfEven(static_cast<double>(W) * w / static_cast<double>(W));
            t.height = RoundHalfEven(static_cast<double>(H) * h / static_cast<double>(H));
            return t;
        }
        case SizeRule::Pixels:
        case SizeRule::Percent:
        case SizeRule::Centimetres:
        case SizeRule::Millimetres: {
            // These four rules set the length of the longer side and scale both sides by the same
            // factor. A 4000 x 3000 picture with 800 pixels gives s = 0.2 and a target of 800 x
            // 600. With 50 percent, a 333 x 200 picture gives A = 16650 / 100 = 166, then 166 x
            // 100 after rounding.
            const std::int64_t M = H > W ? H : W;
            double A = 0;
            if (o.size == SizeRule::Pixels) {
                A = StrToInt(o.sMaks);
            } else if (o.size == SizeRule::Percent) {
                // Integer arithmetic, truncated; 64 bits so no product wraps.
                A = static_cast<double>(M * StrToInt(o.sProc) / 100);
            } else if (o.size == SizeRule::Centimetres) {
                A = StrToInt(o.sm) * kPixelsPerCentimetre;
            } else {
                A = StrToInt(o.mm) * kPixelsPerCentimetre / 10;
            }
            const double s = A / static_cast<double>(M);
            t.width = RoundHalfEven(static_cast<double>(W) * s);
            t.height = RoundHalfEven(static_cast<double>(H) * s);
            return t;
        }
        case SizeRule::NoSize:
        case SizeRule::None: break;
    }
    return t;  // no rule checked: 0 x 0
}

TargetSize CheckedTargetSize(const JobOptions& options, int W, int H, bool noReader) {
    // With no size rule an empty picture skips this branch and is refused further down for its 0 x
    // 0 target. The trial size of 1 x 1 avoids dividing by zero while the typed fields are
    // converted.
    if ((W == 0 || H == 0) && options.size != SizeRule::None) {
        // Still convert the fields first, so a bad field reads as such.
        (void)ComputeTargetSize(options, 1, 1);
        throw EInvalidGraphic(noReader ? "no reader for this file type" : "the picture is empty");
    }
    TargetSize t = ComputeTargetSize(options, W, H);
    // Only shrinking: a side the rule would make longer keeps its length.
    if (options.onlyShrink) {
        // Each side is limited by itself, so the User rule can end with other proportions than
        // typed: 800 x 600 for a 1000 x 500 source becomes 800 x 500.
        t.width = std::min<std::int64_t>(t.width, W);
        t.height = std::min<std::int64_t>(t.height, H);
    }
    // Very narrow pictures can get here with a valid rule: 4000 x 10 scaled to 100 pixels has a
    // height of 0.25, which rounds to 0.
    if (t.width <= 0 || t.height <= 0)
        throw EInvalidGraphic("the target size " + std::to_string(t.width) + " x " + std::to_string(t.height) +
                              " has a side of 0");
    // Both sides must fit an int because CheckSizeFiles casts them when it sizes the bitmap.
    if (t.width > std::numeric_limits<int>::max() || t.height > std::numeric_limits<int>::max() ||
        !PictureSizeAllowed(t.width, t.height))
        throw EInvalidGraphic("the target size " + std::to_string(t.width) + " x " + std::to_string(t.height) +
                              " is larger than the limit of " + std::to_string(kMaxPicturePixels / 1'000'000) +
                              " megapixels");
    return t;
}

// Equal sizes alone are not enough: without onlyShrink, a rule that happens to give the source
// size still goes through the normal target bitmap.
bool KeepsOwnSize(const JobOptions& options, int W, int H, const TargetSize& t) {
    return options.onlyShrink && t.width == W && t.height == H;
}

void CheckSizeFiles(BatchHost& host, FileJob& job) {
    const JobOptions options = host.Options();
    // Cleared first so that no early exit leaves a bitmap from before; when the picture keeps its
    // own size, the target stays empty and KeepOwnSize carries the result.
    job.TargetBitmap = TBitmap();
    const int W = job.SourceBitmap.Width(), H = job.SourceBitmap.Height();
    try {
        const TargetSize t = CheckedTargetSize(options, W, H, job.NoReader);
        if (KeepsOwnSize(options, W, H, t)) {
            job.KeepOwnSize = true;
            return;
        }
        job.TargetBitmap.SetPixelFormat(TPixelFormat::pf24bit);
        job.TargetBitmap.SetWidth(static_cast<int>(t.width));
        job.TargetBitmap.SetHeight(static_cast<int>(t.height));
    } catch (const std::exception& e) {
        // A failure may come after the bitmap was partly set up, so it is emptied again. The error
        // is recorded on this job instead of being passed on to the caller.
        job.TargetBitmap = TBitmap();
        job.Fail(e.what());
    }
}

}  // namespace velmaro
