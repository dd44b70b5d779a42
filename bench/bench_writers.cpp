// Speed of the PNG and TIFF writers, each beside a reference doing the same
// work: libpng encoding the same rows with the same settings (Sub filter
// only, deflate level 7, 15-bit window, memory level 8, default strategy,
// 65535-byte IDAT chunks, the same zlib), and copying a file of the TIFF's
// size through the same temporary-file writer.
//
// The *SideBySide benchmarks alternate the two within every iteration and
// report both times and their ratio, so a noisy machine affects both alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "codecs/png_writer.h"
#include "codecs/tiff_writer.h"
#include "platform/atomic_file.h"
#include "platform/bitmap.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

#if __has_include(<png.h>)
#include <png.h>
#define BENCH_HAVE_LIBPNG 1
#endif

using namespace velmaro;

namespace {

const TBitmap& Photo(int w, int h) {
    // Pictures are made once per size and kept until the program ends. Map nodes don't move, so a
    // reference handed out stays valid when another size is added later.
    static std::map<std::pair<int, int>, TBitmap> cache;
    auto it = cache.find({w, h});
    if (it == cache.end()) it = cache.emplace(std::pair{w, h}, velmaro::test::MakePhotoLike(w, h, 11)).first;
    return it->second;
}

// Counts the bytes and drops them, so only the encoding is measured.
class TNullStream : public TStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t count) override {
        pos_ += static_cast<std::int64_t>(count);
        // The size is the furthest position written, so going back to patch a header doesn't
        // shrink or inflate it: after 100 bytes, a seek to 10 and a write of 4 leave position 14
        // and size 100.
        size_ = std::max(size_, pos_);
        return count;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        // Any other origin counts from the end: offset -4 with size 100 gives 96. Seeking alone
        // never changes the size.
        pos_ = origin == TSeekOrigin::soBeginning ? offset : origin == TSeekOrigin::soCurrent ? pos_ + offset : size_ + offset;
        return pos_;
    }
    std::int64_t Size() override { return size_; }

private:
    std::int64_t pos_ = 0, size_ = 0;
};

// Handing the picture to the PNG object is part of the measured work; the result is the length of
// the encoded file.
std::size_t EncodeOurs(const TBitmap& bmp) {
    TPNGObject png;
    png.Assign(bmp);
    TNullStream s;
    png.SaveToStream(s);
    return static_cast<std::size_t>(s.Size());
}

#ifdef BENCH_HAVE_LIBPNG
// The io pointer is the address of total in EncodeLibpng, so the count ends up there while the
// data is dropped.
void DropData(png_structp png, png_bytep, png_size_t n) {
    *static_cast<std::size_t*>(png_get_io_ptr(png)) += n;
}
// An empty function rather than null: given null, libpng installs its own flush, which would treat
// the io pointer, here a counter, as a FILE*.
void NoFlush(png_structp) {}

std::size_t EncodeLibpng(const TBitmap& bmp) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::size_t total = 0;
    // A libpng error jumps back here, and the result 0 then shows up as file_bytes. Both pointers
    // were set before setjmp and aren't changed between it and the jump, so they can still be
    // freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_set_write_fn(png, &total, DropData, NoFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bmp.Width()), static_cast<png_uint_32>(bmp.Height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 7);
    png_set_compression_mem_level(png, 8);
    png_set_compression_window_bits(png, 15);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_set_compression_buffer_size(png, 65535);
    // Writes the chunks that precede the image data, so the header and compression settings above
    // must already be in place.
    png_write_info(png, info);
    png_set_bgr(png);  // the bitmap's rows are blue, green, red
    // The cast doesn't put the shared cached picture at risk: libpng copies a row into its own
    // buffer before it filters or swaps colours.
    for (int y = 0; y < bmp.Height(); ++y) png_write_row(png, const_cast<png_bytep>(bmp.ScanLineRead(y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return total;
}
#endif

void BM_PngWriter(benchmark::State& state) {
    const TBitmap& bmp = Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::size_t bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bytes = EncodeOurs(bmp));
    state.counters["file_bytes"] = static_cast<double>(bytes);
    // Throughput counts raw pixels at 3 bytes each, 72,000,000 for 6000 x 4000, so it doesn't
    // depend on how well either encoder compresses. The file_bytes counter shows that separately.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bmp.Width() * bmp.Height() * 3);
}
BENCHMARK(BM_PngWriter)->Args({1000, 667})->Args({6000, 4000})->Unit(benchmark::kMillisecond);

#ifdef BENCH_HAVE_LIBPNG
void BM_Libpng(benchmark::State& state) {
    const TBitmap& bmp = Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::size_t bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bytes = EncodeLibpng(bmp));
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bmp.Width() * bmp.Height() * 3);
}
BENCHMARK(BM_Libpng)->Args({1000, 667})->Args({6000, 4000})->Unit(benchmark::kMillisecond);

// The benchmark's own time covers both encoders together; the counters hold the separate figures.
void BM_PngSideBySide(benchmark::State& state) {
    const TBitmap& bmp = Photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(EncodeOurs(bmp));
        // One reading ends the first interval and starts the second, so no time falls between
        // them.
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(EncodeLibpng(bmp));
        const auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["libpng_ms"] = theirs / n;
    // Total over total, so the iteration count cancels out: 300 ms against 400 ms gives 0.75, and
    // below 1 means our writer is faster.
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_PngSideBySide)->Args({1000, 667})->Args({6000, 4000})->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

// ---- TIFF

struct TTiffFixture {
    velmaro::test::TempDir dir;
    std::filesystem::path source;  // a file of the TIFF's size, for the copy
    TTiffFixture() {
        // Also puts the large picture in the cache, so benchmarks that fetch this fixture before
        // their loop don't time its making.
        const TBitmap& bmp = Photo(6000, 4000);
        source = dir / "source.bin";
        WriteTiffFile(source, bmp);
    }
};
TTiffFixture& TiffFixture() {
    static TTiffFixture f;
    return f;
}

void WriteOurs(const std::filesystem::path& out) { WriteTiffFile(out, Photo(6000, 4000)); }

// The same bytes through the same temporary-file writer (and its sync).
void CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    TFileStream in(from, TFileMode::fmOpenRead);
    TAtomicFile out(to);
    out.Stream().CopyFrom(in);
    // The commit falls inside the timed call, so the copy bears the same finishing cost as the
    // writer it is compared with.
    out.Commit();
}

void BM_TiffWriter(benchmark::State& state) {
    auto& f = TiffFixture();
    for (auto _ : state) WriteOurs(f.dir / "out.tif");
    // The source was written from the same picture by the same writer, so its size stands for the
    // bytes of one iteration here and in BM_FileCopy.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(f.source)));
}
BENCHMARK(BM_TiffWriter)->Unit(benchmark::kMillisecond);

void BM_FileCopy(benchmark::State& state) {
    auto& f = TiffFixture();
    for (auto _ : state) CopyFile(f.source, f.dir / "copy.bin");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(f.source)));
}
BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond);

void BM_TiffSideBySide(benchmark::State& state) {
    auto& f = TiffFixture();
    double ours = 0, copy = 0;
    // Both targets are overwritten in each round, so the folder doesn't grow with the iteration
    // count.
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        WriteOurs(f.dir / "out.tif");
        const auto t1 = std::chrono::steady_clock::now();
        CopyFile(f.source, f.dir / "copy.bin");
        const auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        copy += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["copy_ms"] = copy / n;
    state.counters["ratio"] = ours / copy;
}
BENCHMARK(BM_TiffSideBySide)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Without the disk: the writer into a discarding stream against moving the
// same number of bytes once through memory.
void BM_TiffStreamSideBySide(benchmark::State& state) {
    const TBitmap& bmp = Photo(6000, 4000);
    const std::size_t size = static_cast<std::size_t>(TiffFileSize(6000, 4000, 24));
    // Filling both buffers here touches their pages before timing starts; otherwise the first
    // memcpy would also pay for page faults.
    std::vector<std::uint8_t> src(size, 1), dst(size);
    double ours = 0, copy = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // A new stream each round starts at position 0, and making it costs next to nothing beside
        // the writing.
        TNullStream s;
        WriteTiffStream(s, bmp);
        const auto t1 = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), size);
        // A compiler barrier: the copied bytes count as used, so the memcpy is not dropped or
        // moved past the second clock reading.
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        copy += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["memcpy_ms"] = copy / n;
    state.counters["ratio"] = ours / copy;
}
BENCHMARK(BM_TiffStreamSideBySide)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
