// TColorManager: turns stored rows of any supported colour scheme, depth,
// sample count and byte order into rows of the bitmap's pixel formats, and
// builds palettes.
//
// A reader describes both sides once per file (schemes, bits per sample,
// samples per pixel, option bits), asks PixelFormatFor(1) which bitmap format
// to create, builds its palette, and passes each stored row through
// TransformRow. The row converter, the component function and the chroma
// tables are chosen once (lazily, at the first row after a setting changed);
// the per-pixel loops carry no decisions.
//
// Sources: one pointer (interleaved samples) or one pointer per plane (three
// for three-sample schemes, four for CMYK or with alpha). 16-bit samples are
// read in machine order and byte-swapped first under OptSwap.
//
// SelectMask: a selection bit starts at 0x80 and rotates right after every
// pixel; a pixel whose bit is clear in the mask is skipped (the target is left
// as it was and the source does not advance). 0xFF converts every pixel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/image_properties.h"
#include "platform/bitmap.h"

namespace velmaro {

// Option bits of TColorManager::SrcOptions / DstOptions.
inline constexpr std::uint8_t OptAlpha = 0x01;        // the side carries alpha (set from the scheme)
inline constexpr std::uint8_t OptGamma = 0x02;        // target: components go through GammaTable
inline constexpr std::uint8_t OptSwap = 0x04;         // source: 16-bit samples stored high byte first
inline constexpr std::uint8_t OptLabByteL = 0x08;     // source: Lab L stored as 0-255
inline constexpr std::uint8_t OptLabOffsetAB = 0x10;  // source: Lab a, b unsigned with 128 as zero

// Layouts of MakePalette's sources.
enum TPaletteLayout : int {
    PalRGB3 = 0,        // one array, 3 bytes per entry
    PalRGB4 = 1,        // one array, 4 bytes per entry (fourth skipped)
    PalPlanar = 2,      // three arrays of red, green, blue bytes
    PalPlanar2 = 3,     // the same
    PalRGB3W = 4,       // one array, three 16-bit values per entry
    PalRGB4W = 5,       // one array, four 16-bit values per entry (fourth skipped)
    PalPlanarW = 6,     // three arrays of 16-bit red, green, blue values
    PalPlanarW2 = 7,    // the same
};

// Error texts of the colour manager (raised as EColorConversionError).
inline constexpr const char* gesInvalidColorDepth =
    "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16.";
inline constexpr const char* gesInvalidSampleCount =
    "Sample count per pixel does not correspond to the given color scheme.";
inline constexpr const char* gesIndexedNotSupported =
    "Conversion between indexed and non-indexed pixel formats is not supported.";
inline constexpr const char* gesConversionUnsupported =
    "Color conversion failed. Could not find a proper method.";
inline constexpr const char* gesInvalidSubSampling =
    "Subsampling value is invalid. Allowed are 1, 2 and 4.";
inline constexpr const char* gesVerticalSubSamplingError =
    "Vertical subsampling value must be <= horizontal subsampling value.";

class TColorManager {
public:
    TColorManager();

    void SetSrcBits(int n);
    void SetDstBits(int n);
    void SetSrcSamples(int n);
    void SetDstSamples(int n);
    void SetSrcScheme(ColorSchemeKind s);
    void SetDstScheme(ColorSchemeKind s);
    int SrcBits() const { return srcBits_; }
    int DstBits() const { return dstBits_; }
    int SrcSamples() const { return srcSamples_; }
    int DstSamples() const { return dstSamples_; }
    ColorSchemeKind SrcScheme() const { return srcScheme_; }
    ColorSchemeKind DstScheme() const { return dstScheme_; }
    bool Dirty() const { return dirty_; }

    // Option bits; readers write them directly. OptAlpha is derived from the
    // schemes when the converter is chosen.
    std::uint8_t SrcOptions = 0;
    std::uint8_t DstOptions = 0;

    // The bitmap format for side 0 (source) or 1 (target); empty for the
    // "custom" case that has no bitmap format.
    std::optional<TPixelFormat> PixelFormatFor(int side) const;
    std::optional<TPixelFormat> TargetPixelFormat() const { return PixelFormatFor(1); }

    // Converts `count` pixels. `sources` holds one pointer (interleaved) or
    // one per plane. The caller provides at least SourceRowBytes(count,
    // planar) bytes behind each source pointer and TargetRowBytes(count)
    // behind `target`. Throws EColorConversionError when no converter fits.
    void TransformRow(std::span<const std::uint8_t* const> sources, std::uint8_t* target,
                      std::size_t count, std::uint8_t selectMask = 0xFF);
    void TransformRow(const std::uint8_t* source, std::uint8_t* target, std::size_t count,
                      std::uint8_t selectMask = 0xFF) {
        const std::uint8_t* one[1] = {source};
        TransformRow(std::span<const std::uint8_t* const>(one, 1), target, count, selectMask);
    }
    // Bytes a conversion of `count` pixels reads behind each source pointer
    // (planar: one sample per pixel per plane) and writes behind the target,
    // for the converter the current settings choose (choosing it if needed).
    // Throws like TransformRow when there is no converter.
    std::size_t SourceRowBytes(std::size_t count, bool planar);
    std::size_t TargetRowBytes(std::size_t count);
    // Planes a planar conversion reads (3 or 4).
    int PlanesNeeded();

    // A palette from a colour table; `sources` holds one array (layouts 0, 1,
    // 4, 5) or three (layouts 2, 3, 6, 7). At most min(entryCount, 256)
    // entries are read, and never past the end of a source array.
    TPalette MakePalette(std::span<const std::span<const std::uint8_t>> sources, bool orderFlag,
                         std::size_t entryCount, int layout) const;
    TPalette MakePalette(std::span<const std::uint8_t> source, bool orderFlag, std::size_t entryCount,
                         int layout) const {
        const std::span<const std::uint8_t> one[1] = {source};
        return MakePalette(std::span<const std::span<const std::uint8_t>>(one, 1), orderFlag,
                           entryCount, layout);
    }
    // A grey ramp of 2^min(DstBits x DstSamples, 8) entries; inverted puts
    // white first.
    TPalette MakeGreyPalette(bool inverted) const;

    void SetGammaValues(float sourceGamma, float screenGamma);
    // weights: one to three luma weights (red, green, blue); the subsampling
    // values are validated and stored only.
    void SetChromaParameters(std::span<const float> weights, int horizontal, int vertical);

    float SourceGamma() const { return sourceGamma_; }
    float ScreenGamma() const { return screenGamma_; }
    const std::array<std::uint8_t, 256>& GammaTable() const { return gammaTable_; }
    const std::array<float, 3>& LumaWeights() const { return lumaWeights_; }
    int SubsamplingH() const { return subsamplingH_; }
    int SubsamplingV() const { return subsamplingV_; }
    const std::vector<std::int32_t>& CrToRed() const { return crToRed_; }
    const std::vector<std::int32_t>& CbToBlue() const { return cbToBlue_; }
    const std::vector<std::int32_t>& CrToGreen() const { return crToGreen_; }
    const std::vector<std::int32_t>& CbToGreen() const { return cbToGreen_; }

private:
    struct RowArgs {
        std::span<const std::uint8_t* const> src;
        std::uint8_t* dst;
        std::size_t count;
        std::uint8_t mask;
    };
    using Converter = void (TColorManager::*)(const RowArgs&);

    void PickConverter();
    void BuildChromaTables();
    // Source samples per pixel with one pointer; target bytes per pixel.
    int SrcPixelSamples() const;
    int DstPixelSamples() const;

    void RowRepack(const RowArgs& a);
    void RowIndexed16To16(const RowArgs& a);
    void RowIndexed16ToFewer(const RowArgs& a);
    void RowIndexedFewerTo16(const RowArgs& a);
    void RowFirstSample(const RowArgs& a);
    void RowTrueColor(const RowArgs& a);
    void RowCMYK(const RowArgs& a);
    void RowLab(const RowArgs& a);
    void RowYCC(const RowArgs& a);

    bool dirty_ = true;
    std::uint8_t srcBits_ = 8, dstBits_ = 8;
    std::uint8_t srcSamples_ = 3, dstSamples_ = 3;
    float sourceGamma_ = 1.0f, screenGamma_ = 2.2f;
    std::array<std::uint8_t, 256> gammaTable_{};
    std::array<float, 3> lumaWeights_{0.299f, 0.587f, 0.114f};
    std::uint8_t subsamplingH_ = 1, subsamplingV_ = 1;
    std::vector<std::int32_t> crToRed_, cbToBlue_, crToGreen_, cbToGreen_;
    ColorSchemeKind srcScheme_ = SchemeRGB, dstScheme_ = SchemeBGR;
    Converter rowConverter_ = nullptr;
    bool reverseOrder_ = false;  // target red and blue exchanged relative to the converter's own order
};

}  // namespace velmaro
