// Speed of the PNG reader beside libpng reading the same file into 8-bit RGB
// rows, and the share of the time inflate alone takes (zlib inflating the
// same IDAT stream row by row, with nothing else done).
//
// The files are photo-like RGB pictures written by libpng with its default
// row filters and compression, so every filter type occurs. The benchmark
// alternates the three within every iteration and reports each time and the
// ratios, so a noisy machine affects all alike.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "codecs/png_reader.h"
#include "platform/bitmap.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

#if __has_include(<png.h>)
#include <png.h>

using namespace velmaro;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MemoryReader {
    const Bytes* data;
    std::size_t pos;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    auto* m = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (n > m->data->size() - m->pos) png_error(png, "read past the end");
    std::memcpy(out, m->data->data() + m->pos, n);
    m->pos += n;
}

void WriteToMemory(png_structp png, png_bytep in, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), in, in + n);
}

Bytes EncodeWithLibpng(const TBitmap& bmp) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, WriteToMemory, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bmp.Width()), static_cast<png_uint_32>(bmp.Height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);  // the bitmap's rows are blue, green, red
    for (int y = 0; y < bmp.Height(); ++y) png_write_row(png, const_cast<png_bytep>(bmp.ScanLineRead(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct Sample {
    Bytes file;
    Bytes idat;  // the zlib stream, all IDAT data joined
    int width = 0, height = 0;
};

const Sample& File(int w, int h) {
    static std::map<std::pair<int, int>, Sample> cache;
    auto it = cache.find({w, h});
    if (it != cache.end()) return it->second;
    Sample s;
    s.width = w;
    s.height = h;
    s.file = EncodeWithLibpng(velmaro::test::MakePhotoLike(w, h, 11));
    for (std::size_t p = 8; p + 12 <= s.file.size();) {
        const std::size_t len = (std::size_t(s.file[p]) << 24) | (std::size_t(s.file[p + 1]) << 16) |
                                (std::size_t(s.file[p + 2]) << 8) | s.file[p + 3];
        if (std::memcmp(&s.file[p + 4], "IDAT", 4) == 0)
            s.idat.insert(s.idat.end(), s.file.begin() + static_cast<std::ptrdiff_t>(p + 8),
                          s.file.begin() + static_cast<std::ptrdiff_t>(p + 8 + len));
        p += 12 + len;
    }
    return cache.emplace(std::pair{w, h}, std::move(s)).first->second;
}

void DecodeOurs(const Sample& s) {
    TMemoryStream in(s.file.data(), s.file.size());
    TPNGGraphic png;
    png.LoadFromStream(in);
    benchmark::DoNotOptimize(png.ScanLineRead(png.Height() - 1));
}

void DecodeLibpng(const Sample& s, Bytes& row) {
    MemoryReader m{&s.file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return;
    }
    png_set_read_fn(png, &m, ReadFromMemory);
    png_read_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(row.data());
}

// zlib alone: the same stream inflated one row at a time.
void InflateOnly(const Sample& s, Bytes& row) {
    row.resize(static_cast<std::size_t>(s.width) * 3 + 1);
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytes::value_type*>(s.idat.data());
    z.avail_in = static_cast<uInt>(s.idat.size());
    for (int y = 0; y < s.height; ++y) {
        z.next_out = row.data();
        z.avail_out = static_cast<uInt>(row.size());
        if (inflate(&z, Z_PARTIAL_FLUSH) < 0) break;
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(row.data());
}

void BM_PngReadSideBySide(benchmark::State& state) {
    const Sample& s = File(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Bytes row;
    double ours = 0, theirs = 0, inflateMs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        DecodeOurs(s);
        const auto t1 = std::chrono::steady_clock::now();
        DecodeLibpng(s, row);
        const auto t2 = std::chrono::steady_clock::now();
        InflateOnly(s, row);
        const auto t3 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        inflateMs += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["libpng_ms"] = theirs / n;
    state.counters["inflate_ms"] = inflateMs / n;
    state.counters["ratio"] = ours / theirs;
    state.counters["inflate_share"] = inflateMs / ours;
}
// The reader alone, for profiling.
void BM_PngRead(benchmark::State& state) {
    const Sample& s = File(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) DecodeOurs(s);
}
BENCHMARK(BM_PngRead)->Args({6000, 4000})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PngReadSideBySide)->Args({1000, 667})->Args({6000, 4000})->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

#endif
BENCHMARK_MAIN();
