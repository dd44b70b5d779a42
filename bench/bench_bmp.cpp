// BMP read and write of a 6000 x 4000 photo-like picture, side by side with
// copying the same file (the kernel's copy, as cp does, and a plain read and
// write loop), so the figures compare as ratios within one run. Also the
// whole-picture conversions the readers and writers lean on.
//
//   ./build/bench/bench_bmp --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/bitmap.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using namespace velmaro;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

struct Fixture {
    velmaro::test::TempDir dir;
    std::filesystem::path source;
    TBitmap photo;
    Fixture() : source(dir / "photo.bmp"), photo(velmaro::test::MakePhotoLike(kWidth, kHeight)) {
        photo.SaveToFile(source);
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(Get().source)));
}

void BM_ReadBmpFile(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        TBitmap b;
        b.LoadFromFile(f.source);
        benchmark::DoNotOptimize(b.BitsRead());
    }
    SetBytes(state);
}

void BM_ReadBmpMemory(benchmark::State& state) {
    Fixture& f = Get();
    TMemoryStream file;
    file.LoadFromFile(f.source);
    for (auto _ : state) {
        file.SetPosition(0);
        TBitmap b;
        b.LoadFromStream(file);
        benchmark::DoNotOptimize(b.BitsRead());
    }
    SetBytes(state);
}

// Writing the file through a file stream, as cp writes (no flush to disk).
void BM_WriteBmpFile(benchmark::State& state) {
    Fixture& f = Get();
    const auto target = f.dir / "written.bmp";
    for (auto _ : state) {
        TFileStream out(target, TFileMode::fmCreate);
        f.photo.SaveToStream(out);
        out.Close();
    }
    SetBytes(state);
}

// The product's path: temporary file, flush to disk, rename.
void BM_SaveToFileAtomic(benchmark::State& state) {
    Fixture& f = Get();
    const auto target = f.dir / "saved.bmp";
    for (auto _ : state) f.photo.SaveToFile(target);
    SetBytes(state);
}

// cp: the kernel copies the file (std::filesystem::copy_file).
void BM_CopyFile(benchmark::State& state) {
    Fixture& f = Get();
    const auto target = f.dir / "copy.bmp";
    for (auto _ : state)
        std::filesystem::copy_file(f.source, target, std::filesystem::copy_options::overwrite_existing);
    SetBytes(state);
}

// cp followed by a flush to disk, the fair partner of BM_SaveToFileAtomic.
void BM_CopyFileSync(benchmark::State& state) {
    Fixture& f = Get();
    const auto target = f.dir / "copysync.bmp";
    for (auto _ : state) {
        std::filesystem::copy_file(f.source, target, std::filesystem::copy_options::overwrite_existing);
        const int fd = ::open(target.c_str(), O_RDONLY);
        if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync failed");
        ::close(fd);
    }
    SetBytes(state);
}

// A user-space copy: 128 KB reads and writes.
void BM_CopyReadWriteLoop(benchmark::State& state) {
    Fixture& f = Get();
    const auto target = f.dir / "copyloop.bmp";
    std::vector<char> buf(128 * 1024);
    for (auto _ : state) {
        const int in = ::open(f.source.c_str(), O_RDONLY);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) throw std::runtime_error("open failed");
        for (;;) {
            const ssize_t n = ::read(in, buf.data(), buf.size());
            if (n <= 0) break;
            if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) throw std::runtime_error("write failed");
        }
        ::close(in);
        ::close(out);
    }
    SetBytes(state);
}

void BM_Convert24To32(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        TBitmap b(f.photo);
        b.SetPixelFormat(TPixelFormat::pf32bit);
        benchmark::DoNotOptimize(b.BitsRead());
    }
}

void BM_Convert8To24(benchmark::State& state) {
    static const TBitmap indexed = Get().photo.CopyAtDepth(8);
    for (auto _ : state) {
        TBitmap b(indexed);
        b.SetPixelFormat(TPixelFormat::pf24bit);
        benchmark::DoNotOptimize(b.BitsRead());
    }
}

}  // namespace

BENCHMARK(BM_ReadBmpFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBmpMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteBmpFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyReadWriteLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveToFileAtomic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFileSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert24To32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert8To24)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
