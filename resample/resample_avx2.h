// The AVX2 + FMA loops of the fast resampler. resample_avx2.cpp is the only
// file built with -mavx2 -mfma; it includes nothing but this header and the
// intrinsics, so no inline function compiled for AVX2 can leak into code
// that runs on other processors. Call these only when Avx2PathAvailable().
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmaro::resampling::avx2 {

// True when this build contains the AVX2 code (an x86-64 compiler).
bool Compiled();

// Rows per block of the horizontal pass: one per vector lane.
inline constexpr int kBlockRows = 8;

// A run of output columns of the horizontal pass and the source pixels
// their contributors use (PixelLast >= every index in their lists >= PixelFirst).
struct HorizontalTile {
    std::size_t OutFirst, OutEnd;
    std::size_t PixelFirst, PixelLast;
};

// Horizontal pass over kBlockRows rows at once, one row per lane: rows[r] to
// outRows[r] (dstWidth * 3 bytes each). The contributors of output column i
// are pixel[first[i]] .. with their weight; run[i] is pixel[first[i]] where
// they are consecutive pixels in ascending order, else -1. The columns are done tile by
// tile, so that only the source pixels of one tile are held as floats at a
// time: `transposed` holds (PixelLast - PixelFirst + 1) * 3 * kBlockRows
// floats for the widest tile, `staging` dstWidth * 3 * kBlockRows + 32 bytes.
void HorizontalBlock(const std::uint8_t* const* rows, std::uint8_t* const* outRows, std::size_t dstWidth,
                     const HorizontalTile* tiles, std::size_t tileCount, const std::size_t* first,
                     const std::int32_t* pixel, const std::int32_t* run, const float* weight, float* transposed,
                     std::uint8_t* staging);

// Vertical pass for one output row of nbytes bytes: the sum over the
// contributors of work rows pixel[k] (rows workStride apart) with weight[k].
void VerticalRow(const std::uint8_t* work, std::size_t workStride, const std::int32_t* pixel,
                 const float* weight, std::size_t count, std::uint8_t* out, std::size_t nbytes);

// One step of a sum kept from row to row: sums[b] = sums[b] + row[b] *
// weight, one fused multiply-add each, for b < nbytes.
void AccumulateRow(const std::uint8_t* row, float weight, float* sums, std::size_t nbytes);

}  // namespace velmaro::resampling::avx2
