/*
 * Gives the raster readers their shared error raising, signature test on a file, and the load
 * steps that surround a reader's own row decoding. BeginLoad sets the label, StartPosition and
 * ProgressArea that the later steps use, so it comes first; RowDone then moves ProgressArea on by
 * one row per call.
 */
#include "codecs/raster_graphic.h"

#include <cmath>

#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/stream.h"
#include "platform/warnings.h"

namespace velmaro {

void GraphicError(const std::string& message) { throw EInvalidGraphic(message); }

void WarnEndsEarly(const std::string& format, std::uint64_t completeRows, std::uint64_t rows) {
    EmitWarning("The " + format + " file ends early: " + std::to_string(completeRows) + " of its " +
                std::to_string(rows) + " rows are complete; the rest are left blank.");
}
void GraphicError(const char* pattern, const std::string& a) { throw EInvalidGraphic(Format(pattern, a)); }
void GraphicError(const char* pattern, const std::string& a, const std::string& b) {
    throw EInvalidGraphic(Format(pattern, a, b));
}

TRasterGraphic::TRasterGraphic() = default;
TRasterGraphic::~TRasterGraphic() = default;

bool TRasterGraphic::AcceptsStream(TStream&) { return false; }

// The test arrives as a function pointer because a static member cannot be virtual.
bool TRasterGraphic::AcceptsFileWith(const std::filesystem::path& name, bool (*acceptsStream)(TStream&)) {
    TFileStream stream(name, TFileMode::fmOpenRead);
    return acceptsStream(stream);
}

bool TRasterGraphic::ReadProperties(TStream&, int) {
    Props = TImageProperties{};
    return false;
}

void TRasterGraphic::Assign(const TBitmap& source) {
    if (const auto* raster = dynamic_cast<const TRasterGraphic*>(&source)) {
        // A source that is not a raster reader leaves Props as they were.
        if (raster != this) Props = raster->Props;
    }
    TBitmap::Assign(source);
}

void TRasterGraphic::LoadFromStream(TStream& stream) { BeginLoad(stream, "raster"); }

void TRasterGraphic::BeginLoad(TStream& stream, const std::string& label) {
    label_ = label;
    ReleaseImage();
    StartPosition = stream.Position();
    if (!ReadProperties(stream, 0)) RaiseMalformed(label);
    // The size a header declares is checked before anything is allocated.
    CheckPictureSize(Props.PixelWidth, Props.PixelHeight, label, true);
    // ReadProperties has consumed the header; rewinding lets the reader parse it again from the
    // start, as TGA does.
    stream.SetPosition(StartPosition);
    ProgressArea = TRect{0, 0, Props.PixelWidth, 1};
    Progress(TProgressStage::psStarting, 0, false, gesPreparing);
}

void TRasterGraphic::SetPictureSize(int width, int height) {
    // The label is still empty if BeginLoad has not run.
    CheckPictureSize(width, height, label_.empty() ? std::string("raster") : label_, true);
    SetSize(width, height);
}

void TRasterGraphic::BeginTransfer(const char* text) {
    Progress(TProgressStage::psEnding, 0, false, "");
    Progress(TProgressStage::psStarting, 0, false, text);
}

// Polling happens at rows 0, 32, 64 and so on, so up to 32 more rows may be decoded after a
// request.
void TRasterGraphic::RowDone(int row) {
    // Every reader passes here after each row: a stop request ends the load.
    if ((row & 31) == 0) ThrowIfCancelled();
    if (OnProgress) {
        const int h = Height() > 0 ? Height() : 1;
        // The row is zero-based, so row 2 of 8 reports 25 and the last row 88, not 100.
        const int percent = static_cast<int>(std::nearbyint(static_cast<double>(row) * 100.0 / h));
        Progress(TProgressStage::psRunning, percent, true, "");
    }
    // Moved after notifying, so listeners get the finished row. It counts rows done, not bitmap
    // position: bottom-up TGA files also pass 0, 1, 2.
    ++ProgressArea.top;
    ++ProgressArea.bottom;
}

}  // namespace velmaro
