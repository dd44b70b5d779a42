// Stamping the logo into a corner of the source, with a colour key.
#include "engine/batch.h"
#include "engine/steps.h"
#include "platform/cancel.h"
#include "platform/stream.h"

namespace velmaro {

bool LogoPosition(LogoCorner corner, int width, int height, int logoW, int logoH, int& x, int& y) {
    // One length serves both axes: the logo's longer side.
    const int L = logoH > logoW ? logoH : logoW;
    switch (corner) {
        case LogoCorner::TopLeft: x = 0, y = 0; return true;
        case LogoCorner::TopRight: x = width - L, y = 0; return true;
        case LogoCorner::BottomLeft: x = 0, y = height - L; return true;
        case LogoCorner::BottomRight: x = width - L, y = height - L; return true;
        case LogoCorner::None: break;
    }
    return false;
}

void OperationWishLogotip(BatchHost& host, FileJob& job, const TCodecTable& codecs) {
    const JobOptions options = host.Options();
    TBitmap logo;
    const std::string ext = ExtensionOf(options.logoFile);
    const ReaderRow* row = codecs.FindLogo(UpperCaseExt(ext));
    if (row) {
        try {
            TBitmap picture;
            RunReader(*row, ext, options.logoFile, picture);
            logo.Assign(picture);
        } catch (const ECancelled&) {
            throw;  // a stop request, not a logo that cannot be read
        } catch (const std::exception& e) {
            job.LogoFailed = true;
            if (job.Reason.empty()) job.Reason = "cannot load the logo " + BareName(options.logoFile) + ": " + e.what();
            host.Message(kLogoFailedText);
            return;
        }
    }
    if (logo.Empty()) return;
    logo.SetTransparent(true);
    int x = 0, y = 0;
    if (!LogoPosition(options.corner, job.SourceBitmap.Width(), job.SourceBitmap.Height(), logo.Width(),
                      logo.Height(), x, y))
        return;
    if (job.SourceBitmap.Empty()) return;
    // A source of fewer than 24 bits would force the logo into its palette
    // or its 5-bit channels; it takes the logo's colours at 24 bits.
    if (job.SourceBitmap.BitsPerPixel() < 24) job.SourceBitmap.SetPixelFormat(TPixelFormat::pf24bit);
    job.SourceBitmap.Draw(x, y, logo);
}

}  // namespace velmaro
