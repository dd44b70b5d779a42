// Speed of the GIF codec. Decoding a photo-like 1000 x 667 GIF (written by
// our own writer) beside giflib's DGifSlurp of the same bytes; and the
// colour reduction plus LZW encoding of the 24-bit picture beside our JPEG
// (quality 60, the program's default) and PNG encoders of the same picture.
//
// The *SideBySide benchmarks alternate the contenders within every
// iteration and report each time and their ratios, so a noisy machine
// affects all alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "codecs/colour_reduction.h"
#include "codecs/gif.h"
#include "codecs/lzw.h"
#include "codecs/png_writer.h"
#include "platform/bitmap.h"
#include "platform/jpeg.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

#ifdef BENCH_HAVE_GIFLIB
#include "tests/support/giflib_memory.h"
#endif

using namespace velmaro;

namespace {

const TBitmap& Photo() {
    static const TBitmap photo = velmaro::test::MakePhotoLike(1000, 667, 11);
    return photo;
}

const std::vector<std::uint8_t>& PhotoGif() {
    static const std::vector<std::uint8_t> file = [] {
        TGIFImage gif;
        gif.Assign(Photo());
        TMemoryStream out;
        gif.SaveToStream(out);
        return out.Data();
    }();
    return file;
}

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::size_t DecodeOurs(const std::vector<std::uint8_t>& file) {
    TMemoryStream in(file);
    TGIFImage gif;
    gif.LoadFromStream(in);
    TBitmap bmp;
    gif.AssignTo(bmp);
    return static_cast<std::size_t>(bmp.Width());
}

#ifdef BENCH_HAVE_GIFLIB
std::size_t DecodeGiflib(const std::vector<std::uint8_t>& file) {
    velmaro::test::GifMemoryInput in{&file};
    int err = 0;
    GifFileType* g = velmaro::test::OpenGifMemory(in, &err);
    if (!g || DGifSlurp(g) != GIF_OK) std::abort();
    const std::size_t w = static_cast<std::size_t>(g->SavedImages[0].ImageDesc.Width);
    DGifCloseFile(g, &err);
    return w;
}
#endif

// ours_ms: the whole load into the display's 32-bit bitmap; ours_lzw_ms: the
// LZW decode alone into one index byte a pixel, which is what DGifSlurp
// gives.
void BM_GifDecodeSideBySide(benchmark::State& state) {
    const auto& file = PhotoGif();
    TGIFImage parsed;
    TMemoryStream in(file);
    parsed.LoadFromStream(in);
    const TGIFItem& item = *parsed.Frames[0]->Item;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(item.Width) * static_cast<std::size_t>(item.Height));
    double ours = 0, lzw = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(DecodeOurs(file));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(DecodeGifLzw(item.Data, item.Width, item.Height, false, item.BitsPerPixel, pixels));
        const auto t2 = Clock::now();
#ifdef BENCH_HAVE_GIFLIB
        benchmark::DoNotOptimize(DecodeGiflib(file));
#endif
        const auto t3 = Clock::now();
        ours += Ms(t0, t1);
        lzw += Ms(t1, t2);
        theirs += Ms(t2, t3);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["ours_lzw_ms"] = lzw / n;
#ifdef BENCH_HAVE_GIFLIB
    state.counters["giflib_ms"] = theirs / n;
    state.counters["ratio"] = ours / theirs;
    state.counters["lzw_ratio"] = lzw / theirs;
#endif
    state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_GifDecodeSideBySide)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::size_t EncodeGif(const TBitmap& bmp) {
    TGIFImage gif;
    gif.Assign(bmp);
    TMemoryStream out;
    gif.SaveToStream(out);
    return out.Data().size();
}

std::size_t EncodeJpeg(const TBitmap& bmp) {
    TJPEGImage jpeg;
    jpeg.Assign(bmp);
    jpeg.SetCompressionQuality(60);
    jpeg.Compress();
    TMemoryStream out;
    jpeg.SaveToStream(out);
    return out.Data().size();
}

std::size_t EncodePng(const TBitmap& bmp) {
    TPNGObject png;
    png.Assign(bmp);
    TMemoryStream out;
    png.SaveToStream(out);
    return out.Data().size();
}

void BM_GifEncodeSideBySide(benchmark::State& state) {
    const TBitmap& bmp = Photo();
    double gif = 0, reduce = 0, jpeg = 0, png = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(EncodeGif(bmp));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(ReduceToPalette(bmp).Rows.data());
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(EncodeJpeg(bmp));
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(EncodePng(bmp));
        const auto t4 = Clock::now();
        gif += Ms(t0, t1);
        reduce += Ms(t1, t2);
        jpeg += Ms(t2, t3);
        png += Ms(t3, t4);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["gif_ms"] = gif / n;
    state.counters["of_it_reduction_ms"] = reduce / n;
    state.counters["jpeg_ms"] = jpeg / n;
    state.counters["png_ms"] = png / n;
    state.counters["gif_over_jpeg"] = gif / jpeg;
    state.counters["gif_over_png"] = gif / png;
}
BENCHMARK(BM_GifEncodeSideBySide)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
