// TGA run-length encoding and decoding of a 6000 x 4000 photo-like picture,
// side by side with copying a file of the same size (the kernel's copy, as cp
// does), so the figures compare as ratios within one run.
//
//   ./build/bench/bench_tga --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>

#include "codecs/tga.h"
#include "platform/bitmap.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using namespace velmaro;

namespace {

// Members are built in declaration order: the folder must exist before source is formed from it.
// The constructor encodes the picture once into memory and saves those same bytes as the file, so
// decoding, reading and copying all work on identical input.
struct Fixture {
    velmaro::test::TempDir dir;
    std::filesystem::path source;
    TTargaGraphic photo;
    TMemoryStream encoded;
    Fixture() : source(dir / "photo.tga") {
        photo.Assign(velmaro::test::MakePhotoLike(6000, 4000));
        photo.SaveToStream(encoded);
        encoded.SaveToFile(source);
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void SetBytes(benchmark::State& state) {
    // Throughput counts encoded bytes, not pixels, in all five benchmarks, so their rates compare
    // directly with the plain copy.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * Get().encoded.Size());
}

void BM_EncodeTgaMemory(benchmark::State& state) {
    // Fetched before the loop: the first call builds the picture and the file, which must not be
    // timed.
    Fixture& f = Get();
    for (auto _ : state) {
        TMemoryStream out;
        // The final size is known from the fixture, so reserving it keeps regrowth of the buffer
        // out of the figure.
        out.Data().reserve(static_cast<std::size_t>(f.encoded.Size()));
        f.photo.SaveToStream(out);
        benchmark::DoNotOptimize(out.Data().data());
    }
    SetBytes(state);
}

void BM_WriteTgaFile(benchmark::State& state) {
    Fixture& f = Get();
    const auto target = f.dir / "written.tga";
    for (auto _ : state) {
        TFileStream out(target, TFileMode::fmCreate);
        f.photo.SaveToStream(out);
        out.Close();
    }
    SetBytes(state);
}

void BM_DecodeTgaMemory(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        // The stream is shared between iterations and a load moves its position, so each decode
        // has to rewind first.
        f.encoded.SetPosition(0);
        TTargaGraphic t;
        t.LoadFromStream(f.encoded);
        benchmark::DoNotOptimize(t.BitsRead());
    }
    SetBytes(state);
}

void BM_ReadTgaFile(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        TTargaGraphic t;
        t.LoadFromFile(f.source);
        benchmark::DoNotOptimize(t.BitsRead());
    }
    SetBytes(state);
}

// cp of the encoded file: the kernel copies it (std::filesystem::copy_file).
void BM_CopyFile(benchmark::State& state) {
    Fixture& f = Get();
    const auto target = f.dir / "copy.tga";
    for (auto _ : state)
        std::filesystem::copy_file(f.source, target, std::filesystem::copy_options::overwrite_existing);
    SetBytes(state);
}

}  // namespace

// Real time, since CPU time would leave out waiting for the disk in the file benchmarks.
BENCHMARK(BM_EncodeTgaMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteTgaFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeTgaMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadTgaFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
