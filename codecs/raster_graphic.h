// TRasterGraphic: the base of the raster readers. A reader is itself a
// bitmap: it is created empty, told to read a file, then handed to any other
// bitmap with Assign.
//
// How to write a reader (platform/bmp.cpp with platform/dib.cpp is the worked
// example). Every byte of the file is untrusted, so a reader goes in five
// plain steps and refuses what it cannot read before it allocates anything:
//   header      read the raw fields into a plain struct through a ByteReader
//               (platform/byte_reader.h; a StreamWindow for stream bytes),
//               which raises the format's own error when bytes are missing;
//   properties  fill TImageProperties from those fields as documented;
//   validation  check the (scheme, bits, samples) combination against a
//               table of the supported ones, the size against the one pixel
//               limit, and every row, plane and picture size through
//               CheckedMul / CheckedAdd / RowBytes (platform/checked.h);
//               raise through RaiseMalformed / RaiseUnsupported
//               (platform/errors.h);
//   converter   choose how stored rows become bitmap rows once (Converter,
//               a TColorManager), not per row;
//   rows        decode the rows (bit streams through platform/bit_reader.h)
//               and hand each to the converter.
//
// The common load sequence every reader's LoadFromStream follows:
//   1-4. BeginLoad: release the image, note StartPosition, ReadProperties
//        (refused headers raise the invalid-format text with the reader's
//        label), check the picture size against the one pixel limit, seek back,
//        ProgressArea := (0, 0, width, 1), notify "Preparing...".
//   5.   configure Converter from the header;
//   6.   set the bitmap's pixel format and palette, and its size through
//        SetPictureSize (checked against the limit again);
//   7.   BeginTransfer: notify ending, then starting "Transfering...";
//   8.   fill the rows top down, calling RowDone after each;
//   9.   EndLoad: notify ending.
// Progress notifications cost nothing when no one listens (OnProgress empty).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "codecs/color_manager.h"
#include "codecs/image_properties.h"
#include "platform/bitmap.h"
#include "platform/errors.h"

namespace velmaro {

class TStream;

// Texts of the readers' errors: gesInvalidImage, gesUnsupportedFeature,
// gesInvalidColorFormat and gesCompressionScheme live in platform/errors.h
// beside EInvalidGraphic (raised through RaiseMalformed / RaiseUnsupported).
inline constexpr const char* gesRegistration = "Attempt to register %s twice.";
// Progress texts.
inline constexpr const char* gesPreparing = "Preparing...";
inline constexpr const char* gesTransfering = "Transfering...";
inline constexpr const char* gesLoadingData = "Loading data...";

enum class TProgressStage : std::uint8_t { psStarting = 0, psRunning = 1, psEnding = 2 };

class TRasterGraphic;
using TProgressEvent = std::function<void(TRasterGraphic& sender, TProgressStage stage, int percentDone,
                                          bool redrawNow, const TRect& area, const char* message)>;

// Raise EInvalidGraphic with a plain or a formatted message.
[[noreturn]] void GraphicError(const std::string& message);
[[noreturn]] void GraphicError(const char* pattern, const std::string& a);
[[noreturn]] void GraphicError(const char* pattern, const std::string& a, const std::string& b);

// The warning of a picture whose data end before its last row: "The PCX
// file ends early: N of its M rows are complete; the rest are left blank."
void WarnEndsEarly(const std::string& format, std::uint64_t completeRows, std::uint64_t rows);

// Sizes a reader's work buffer to n zeroed elements; memory that cannot be
// had fails the file (EOutOfResources), not the program.
template <typename T>
void AllocateZeroed(std::vector<T>& buffer, std::size_t n) {
    try {
        buffer.assign(n, T{});
    } catch (const std::bad_alloc&) {
        RaiseOutOfResources();
    }
}

class TRasterGraphic : public TBitmap {
public:
    TRasterGraphic();
    ~TRasterGraphic() override;
    TRasterGraphic(const TRasterGraphic&) = delete;
    TRasterGraphic& operator=(const TRasterGraphic&) = delete;

    // Class-level signature tests. AcceptsFile opens the file for reading and
    // asks AcceptsStream; a reader class provides its own AcceptsStream and
    // `static bool AcceptsFile(p) { return AcceptsFileWith(p, &AcceptsStream); }`.
    // The base class answers false.
    static bool AcceptsStream(TStream& stream);
    static bool AcceptsFile(const std::filesystem::path& name) { return AcceptsFileWith(name, &AcceptsStream); }

    // Reads the header of image `index` (0 the first) at the stream's position
    // into Props. The base version resets Props (Gamma 1.0, all else zero or
    // empty) and answers false; readers call it first.
    virtual bool ReadProperties(TStream& stream, int index);

    // Takes Props from another reader first, then the bitmap.
    void Assign(const TBitmap& source) override;

    // The base class knows no format: it refuses every stream.
    void LoadFromStream(TStream& stream) override;

    TColorManager Converter;
    TImageProperties Props;
    std::int64_t StartPosition = 0;
    TRect ProgressArea;
    TProgressEvent OnProgress;

protected:
    static bool AcceptsFileWith(const std::filesystem::path& name, bool (*acceptsStream)(TStream&));

    // Steps 1-4 of the load sequence. `label` names the format in the error
    // texts ("TIF/TIFF", "PCX or SCR" ...). Readers whose ReadProperties
    // cannot refuse a header (TGA) are checked the same way.
    void BeginLoad(TStream& stream, const std::string& label);
    // Sets the bitmap's size, refusing pictures above the pixel limit.
    void SetPictureSize(int width, int height);
    // Notify ending, then starting with `text`.
    void BeginTransfer(const char* text = gesTransfering);
    // After each row: running, percent = row x 100 / height, ProgressArea moved down.
    // Also where a stop request (platform/cancel.h) ends a load: ECancelled.
    void RowDone(int row);
    void EndLoad() { Progress(TProgressStage::psEnding, 0, false, ""); }
    void Progress(TProgressStage stage, int percent, bool redraw, const char* message) {
        if (OnProgress) OnProgress(*this, stage, percent, redraw, ProgressArea, message);
    }
    const std::string& FormatLabel() const { return label_; }

private:
    std::string label_;
};

}  // namespace velmaro
