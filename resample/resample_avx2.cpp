// AVX2 + FMA loops of the fast resampler (built with -mavx2 -mfma).
//
// Each output sample still sums its contributors one by one in list order,
// every step one fused multiply-add rounded to 32 bits, exactly as the plain
// version; the vectors only work on eight samples side by side:
// - horizontal pass: eight source rows at once, one per lane, after a
//   transpose of the rows into [byte position][row] floats, a tile of
//   output columns at a time so that the floats stay in the cache;
// - vertical pass: 64 (then 32) consecutive bytes of one output row at once.
// The byte conversion clamps to 0..255 and rounds halves to even, as the
// plain version does (min/max also turn a NaN into 0 like it).
#include "resample/resample_avx2.h"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

namespace velmaro::resampling::avx2 {

namespace {

// Transposes an 8 x 8 byte matrix whose rows are the low 8 bytes of in[0..7].
// out[q] holds columns 2q and 2q + 1 (8 bytes each).
inline void Transpose8x8(const __m128i in[8], __m128i out[4]) {
    const __m128i t0 = _mm_unpacklo_epi8(in[0], in[1]);
    const __m128i t1 = _mm_unpacklo_epi8(in[2], in[3]);
    const __m128i t2 = _mm_unpacklo_epi8(in[4], in[5]);
    const __m128i t3 = _mm_unpacklo_epi8(in[6], in[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
    const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
    const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
    out[0] = _mm_unpacklo_epi32(u0, u2);
    out[1] = _mm_unpackhi_epi32(u0, u2);
    out[2] = _mm_unpacklo_epi32(u1, u3);
    out[3] = _mm_unpackhi_epi32(u1, u3);
}

// The low 8 bytes of v as 8 floats.
inline __m256 BytesToFloats(__m128i v) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)); }

// Eight sums as eight 32-bit integers 0..255.
inline __m256i SumsToInts(__m256 s) {
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(s, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_cvtps_epi32(clamped);  // rounds to nearest, halves to even
}

// Four vectors of eight integers 0..255 as 32 bytes: a's eight, then b's, c's, d's.
inline __m256i PackBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_packus_epi32(a, b);
    const __m256i cd = _mm256_packus_epi32(c, d);
    const __m256i bytes = _mm256_packus_epi16(ab, cd);
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

inline float ScalarMultiplyAdd(float value, float weight, float sum) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(value), _mm_set_ss(weight), _mm_set_ss(sum)));
}

inline std::uint8_t ScalarByte(float s) {
    const __m128 clamped = _mm_min_ss(_mm_max_ss(_mm_set_ss(s), _mm_setzero_ps()), _mm_set_ss(255.0f));
    return static_cast<std::uint8_t>(_mm_cvtss_si32(clamped));
}

// Source bytes [byteFirst, byteEnd) of the eight rows to
// transposed[(byte - byteFirst) * 8 + row] as floats.
void TransposeIn(const std::uint8_t* const* rows, std::size_t byteFirst, std::size_t byteEnd, float* transposed) {
    std::size_t b = byteFirst;
    // 16 bytes of each row at a time, rows r and r + 4 in the two halves of
    // one register: two rounds of unpacks leave, in each 32-bit element,
    // four rows of one byte position (rows 0-3 in the low half, 4-7 in the
    // high half), and one byte shuffle per position spreads them to eight
    // 32-bit integers in row order.
    const auto spread = [](int j) {
        const auto c = [j](int k) { return static_cast<char>(4 * j + k); };
        constexpr char z = static_cast<char>(0x80);
        return _mm256_setr_epi8(c(0), z, z, z, c(1), z, z, z, c(2), z, z, z, c(3), z, z, z,  //
                                c(0), z, z, z, c(1), z, z, z, c(2), z, z, z, c(3), z, z, z);
    };
    const __m256i spread0 = spread(0), spread1 = spread(1), spread2 = spread(2), spread3 = spread(3);
    for (; b + 16 <= byteEnd; b += 16) {
        const auto load = [&](int r) {
            return _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + b))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 4] + b)), 1);
        };
        const __m256i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
        const __m256i a0 = _mm256_unpacklo_epi8(r0, r1), a1 = _mm256_unpackhi_epi8(r0, r1);
        const __m256i a2 = _mm256_unpacklo_epi8(r2, r3), a3 = _mm256_unpackhi_epi8(r2, r3);
        // Byte positions 0-3, 4-7, 8-11, 12-15.
        const __m256i q[4] = {_mm256_unpacklo_epi16(a0, a2), _mm256_unpackhi_epi16(a0, a2),
                              _mm256_unpacklo_epi16(a1, a3), _mm256_unpackhi_epi16(a1, a3)};
        float* t = transposed + (b - byteFirst) * 8;
        for (int g = 0; g < 4; ++g) {
            _mm256_storeu_ps(t + (4 * g) * 8, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(q[g], spread0)));
            _mm256_storeu_ps(t + (4 * g + 1) * 8, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(q[g], spread1)));
            _mm256_storeu_ps(t + (4 * g + 2) * 8, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(q[g], spread2)));
            _mm256_storeu_ps(t + (4 * g + 3) * 8, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(q[g], spread3)));
        }
    }
    for (; b + 8 <= byteEnd; b += 8) {
        __m128i in[8];
        for (int r = 0; r < kBlockRows; ++r) in[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + b));
        __m128i cols[4];
        Transpose8x8(in, cols);
        float* t = transposed + (b - byteFirst) * 8;
        for (int q = 0; q < 4; ++q) {
            _mm256_storeu_ps(t + (2 * q) * 8, BytesToFloats(cols[q]));
            _mm256_storeu_ps(t + (2 * q + 1) * 8, BytesToFloats(_mm_srli_si128(cols[q], 8)));
        }
    }
    for (; b < byteEnd; ++b)
        for (int r = 0; r < kBlockRows; ++r) transposed[(b - byteFirst) * 8 + r] = static_cast<float>(rows[r][b]);
}

// The three channel sums of output pixels i and i + 1 for eight rows, side
// by side (each still in its own list order) so that six independent chains
// of multiply-adds keep the FMA units busy. kRuns: the contributors of each
// are consecutive source pixels in ascending order, from run[i] and run[i +
// 1] on (every list away from the picture's sides), so their floats are
// found by stepping a pointer instead of reading every index. Each 32-byte
// store runs 8 bytes past its pixel; the next pixel overwrites them.
template <bool kRuns>
inline void SumPair(std::size_t i, std::size_t pixelBase, const std::size_t* first, const std::int32_t* pixel,
                    const std::int32_t* run, const float* weight, const float* transposed, std::uint8_t* staging) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps();
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps();
    std::size_t ka = first[i];
    const std::size_t endA = first[i + 1];
    std::size_t kb = endA;
    const std::size_t endB = first[i + 2];
    const auto at = [&](std::size_t k) {
        return transposed + (static_cast<std::size_t>(pixel[k]) - pixelBase) * 24;
    };
    const float* ra = nullptr;
    const float* rb = nullptr;
    if constexpr (kRuns) {
        ra = transposed + (static_cast<std::size_t>(run[i]) - pixelBase) * 24;
        rb = transposed + (static_cast<std::size_t>(run[i + 1]) - pixelBase) * 24;
    }
    for (; ka < endA && kb < endB; ++ka, ++kb) {
        const float* ta = kRuns ? ra : at(ka);
        const float* tb = kRuns ? rb : at(kb);
        const __m256 wa = _mm256_broadcast_ss(weight + ka);
        const __m256 wb = _mm256_broadcast_ss(weight + kb);
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(ta), wa, a0);
        b0 = _mm256_fmadd_ps(_mm256_loadu_ps(tb), wb, b0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(ta + 8), wa, a1);
        b1 = _mm256_fmadd_ps(_mm256_loadu_ps(tb + 8), wb, b1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(ta + 16), wa, a2);
        b2 = _mm256_fmadd_ps(_mm256_loadu_ps(tb + 16), wb, b2);
        if constexpr (kRuns) {
            ra += 24;
            rb += 24;
        }
    }
    // The rest of the longer list.
    const auto rest = [&](std::size_t k, std::size_t end, const float* r, __m256& s0, __m256& s1, __m256& s2) {
        for (; k < end; ++k) {
            const float* t = kRuns ? r : at(k);
            const __m256 w = _mm256_broadcast_ss(weight + k);
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(t), w, s0);
            s1 = _mm256_fmadd_ps(_mm256_loadu_ps(t + 8), w, s1);
            s2 = _mm256_fmadd_ps(_mm256_loadu_ps(t + 16), w, s2);
            if constexpr (kRuns) r += 24;
        }
    };
    rest(ka, endA, ra, a0, a1, a2);
    rest(kb, endB, rb, b0, b1, b2);
    const __m256i ia2 = SumsToInts(a2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(staging + i * 24),
                        PackBytes(SumsToInts(a0), SumsToInts(a1), ia2, ia2));
    const __m256i ib2 = SumsToInts(b2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(staging + (i + 1) * 24),
                        PackBytes(SumsToInts(b0), SumsToInts(b1), ib2, ib2));
}

// The three channel sums of output pixels [outFirst, outEnd), eight rows at
// a time, into staging[(i * 3 + channel) * 8 + row]; `transposed` starts at
// source pixel pixelBase.
void SumTile(std::size_t outFirst, std::size_t outEnd, std::size_t pixelBase, const std::size_t* first,
             const std::int32_t* pixel, const std::int32_t* run, const float* weight, const float* transposed,
             std::uint8_t* staging) {
    std::size_t i = outFirst;
    for (; i + 2 <= outEnd; i += 2) {
        if (run[i] >= 0 && run[i + 1] >= 0)
            SumPair<true>(i, pixelBase, first, pixel, run, weight, transposed, staging);
        else
            SumPair<false>(i, pixelBase, first, pixel, run, weight, transposed, staging);
    }
    for (; i < outEnd; ++i) {
        __m256 s0 = _mm256_setzero_ps();
        __m256 s1 = _mm256_setzero_ps();
        __m256 s2 = _mm256_setzero_ps();
        for (std::size_t k = first[i], end = first[i + 1]; k < end; ++k) {
            const float* t = transposed + (static_cast<std::size_t>(pixel[k]) - pixelBase) * 24;
            const __m256 w = _mm256_broadcast_ss(weight + k);
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(t), w, s0);
            s1 = _mm256_fmadd_ps(_mm256_loadu_ps(t + 8), w, s1);
            s2 = _mm256_fmadd_ps(_mm256_loadu_ps(t + 16), w, s2);
        }
        const __m256i i2 = SumsToInts(s2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(staging + i * 24),
                            PackBytes(SumsToInts(s0), SumsToInts(s1), i2, i2));
    }

}

}  // namespace

bool Compiled() { return true; }

void HorizontalBlock(const std::uint8_t* const* rows, std::uint8_t* const* outRows, std::size_t dstWidth,
                     const HorizontalTile* tiles, std::size_t tileCount, const std::size_t* first,
                     const std::int32_t* pixel, const std::int32_t* run, const float* weight, float* transposed,
                     std::uint8_t* staging) {
    for (std::size_t t = 0; t < tileCount; ++t) {
        const HorizontalTile& tile = tiles[t];
        TransposeIn(rows, tile.PixelFirst * 3, (tile.PixelLast + 1) * 3, transposed);
        SumTile(tile.OutFirst, tile.OutEnd, tile.PixelFirst, first, pixel, run, weight, transposed, staging);
    }

    // Back from [byte][row] to rows.
    const std::size_t dstBytes = dstWidth * 3;
    std::size_t b = 0;
    for (; b + 8 <= dstBytes; b += 8) {
        __m128i in[8];
        for (int q = 0; q < 8; ++q) in[q] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(staging + (b + q) * 8));
        __m128i rowsOut[4];
        Transpose8x8(in, rowsOut);
        for (int q = 0; q < 4; ++q) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(outRows[2 * q] + b), rowsOut[q]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(outRows[2 * q + 1] + b), _mm_srli_si128(rowsOut[q], 8));
        }
    }
    for (; b < dstBytes; ++b)
        for (int r = 0; r < kBlockRows; ++r) outRows[r][b] = staging[b * 8 + r];
}

void VerticalRow(const std::uint8_t* work, std::size_t workStride, const std::int32_t* pixel,
                 const float* weight, std::size_t count, std::uint8_t* out, std::size_t nbytes) {
    std::size_t b = 0;
    // 64 bytes at a time: eight independent chains of multiply-adds.
    for (; b + 64 <= nbytes; b += 64) {
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps();
        __m256 s3 = _mm256_setzero_ps(), s4 = _mm256_setzero_ps(), s5 = _mm256_setzero_ps();
        __m256 s6 = _mm256_setzero_ps(), s7 = _mm256_setzero_ps();
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t* p = work + static_cast<std::size_t>(pixel[k]) * workStride + b;
            const __m256 w = _mm256_broadcast_ss(weight + k);
            s0 = _mm256_fmadd_ps(BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))), w, s0);
            s1 = _mm256_fmadd_ps(BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))), w, s1);
            s2 = _mm256_fmadd_ps(BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16))), w, s2);
            s3 = _mm256_fmadd_ps(BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 24))), w, s3);
            s4 = _mm256_fmadd_ps(BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 32))), w, s4);
            s5 = _mm256_fmadd_ps(BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 40))), w, s5);
            s6 = _mm256_fmadd_ps(BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 48))), w, s6);
            s7 = _mm256_fmadd_ps(BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 56))), w, s7);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b),
                            PackBytes(SumsToInts(s0), SumsToInts(s1), SumsToInts(s2), SumsToInts(s3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b + 32),
                            PackBytes(SumsToInts(s4), SumsToInts(s5), SumsToInts(s6), SumsToInts(s7)));
    }
    for (; b + 32 <= nbytes; b += 32) {
        __m256 s0 = _mm256_setzero_ps();
        __m256 s1 = _mm256_setzero_ps();
        __m256 s2 = _mm256_setzero_ps();
        __m256 s3 = _mm256_setzero_ps();
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t* p = work + static_cast<std::size_t>(pixel[k]) * workStride + b;
            const __m256 w = _mm256_broadcast_ss(weight + k);
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            s0 = _mm256_fmadd_ps(BytesToFloats(lo), w, s0);
            s1 = _mm256_fmadd_ps(BytesToFloats(_mm_srli_si128(lo, 8)), w, s1);
            s2 = _mm256_fmadd_ps(BytesToFloats(hi), w, s2);
            s3 = _mm256_fmadd_ps(BytesToFloats(_mm_srli_si128(hi, 8)), w, s3);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b),
                            PackBytes(SumsToInts(s0), SumsToInts(s1), SumsToInts(s2), SumsToInts(s3)));
    }
    for (; b < nbytes; ++b) {
        float s = 0.0f;
        for (std::size_t k = 0; k < count; ++k)
            s = ScalarMultiplyAdd(work[static_cast<std::size_t>(pixel[k]) * workStride + b], weight[k], s);
        out[b] = ScalarByte(s);
    }
}

void AccumulateRow(const std::uint8_t* row, float weight, float* sums, std::size_t nbytes) {
    const __m256 w = _mm256_set1_ps(weight);
    std::size_t b = 0;
    for (; b + 8 <= nbytes; b += 8) {
        const __m256 v = BytesToFloats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + b)));
        _mm256_storeu_ps(sums + b, _mm256_fmadd_ps(v, w, _mm256_loadu_ps(sums + b)));
    }
    for (; b < nbytes; ++b) sums[b] = ScalarMultiplyAdd(row[b], weight, sums[b]);
}

}  // namespace velmaro::resampling::avx2

#else  // no AVX2 in this build: the dispatcher never calls these

namespace velmaro::resampling::avx2 {
bool Compiled() { return false; }
void HorizontalBlock(const std::uint8_t* const*, std::uint8_t* const*, std::size_t, const HorizontalTile*, std::size_t,
                     const std::size_t*, const std::int32_t*, const std::int32_t*, const float*, float*,
                     std::uint8_t*) {}
void VerticalRow(const std::uint8_t*, std::size_t, const std::int32_t*, const float*, std::size_t, std::uint8_t*,
                 std::size_t) {}
void AccumulateRow(const std::uint8_t*, float, float*, std::size_t) {}
}  // namespace velmaro::resampling::avx2

#endif
