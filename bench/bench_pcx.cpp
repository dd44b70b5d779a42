// PCX decoding of a 3000 x 2000 24-bit (three-plane, run-length) file,
// side by side with netpbm's pcxtoppm decoding the same file (its PPM output
// thrown away), so the figures compare as ratios within one run. The file
// is made by ppmtopcx from a photo-like picture.
//
//   ./build/bench/bench_pcx --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/pcx.h"
#include "platform/bitmap.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using namespace velmaro;

namespace {

struct Fixture {
    velmaro::test::TempDir dir;
    std::filesystem::path source;
    Fixture() : source(dir / "photo.pcx") {
        const TBitmap photo = velmaro::test::MakePhotoLike(3000, 2000);
        std::ostringstream header;
        header << "P6\n" << photo.Width() << " " << photo.Height() << "\n255\n";
        const std::string h = header.str();
        std::vector<std::uint8_t> ppm(h.begin(), h.end());
        for (int y = 0; y < photo.Height(); ++y) {
            const std::uint8_t* row = photo.ScanLineRead(y);
            for (int x = 0; x < photo.Width(); ++x) ppm.insert(ppm.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
        }
        velmaro::test::WriteFileBytes(dir / "photo.ppm", ppm);
        const std::string cmd = "ppmtopcx -24bit '" + (dir / "photo.ppm").string() + "' >'" + source.string() + "' 2>/dev/null";
        if (velmaro::test::RunCommand(cmd) != 0) throw std::runtime_error("ppmtopcx failed");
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

void BM_ReadPcxFile(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        TPCXGraphic p;
        p.LoadFromFile(f.source);
        benchmark::DoNotOptimize(p.BitsRead());
    }
    SetBytes(state);
}

void BM_Pcxtoppm(benchmark::State& state) {
    Fixture& f = Get();
    const std::string cmd = "pcxtoppm '" + f.source.string() + "' >/dev/null 2>&1";
    for (auto _ : state)
        if (velmaro::test::RunCommand(cmd) != 0) state.SkipWithError("pcxtoppm failed");
    SetBytes(state);
}

}  // namespace

BENCHMARK(BM_ReadPcxFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pcxtoppm)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
