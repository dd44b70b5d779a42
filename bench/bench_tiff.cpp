// The TIFF reader side by side with libtiff's TIFFReadRGBAImage on the same
// files: a 6000 x 4000 photo-like RGB picture uncompressed, deflate with the
// predictor, and LZW, each in strips of 64 rows (made by tiffcp from a file
// our writer wrote). Compare the pairs' times within one run (the machine is
// shared); the files are made once, in a temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codecs/tiff_reader.h"
#include "codecs/tiff_writer.h"
#include "tests/support/test_support.h"

#ifdef VELMARO_HAVE_LIBTIFF
#include <tiffio.h>
#endif

using namespace velmaro;
namespace fs = std::filesystem;

namespace {

const char* const kKinds[] = {"none", "zip:2", "lzw"};

struct Files {
    test::TempDir dir;
    std::vector<fs::path> paths;  // by kKinds
    Files() {
        const fs::path plain = dir / "plain.tif";
        WriteTiffFile(plain, test::MakePhotoLike(6000, 4000));
        for (const char* kind : kKinds) {
            const fs::path out = dir / (std::string("photo-") + (kind[0] == 'z' ? "zip" : kind) + ".tif");
            test::RunCommand("tiffcp -r 64 -c " + std::string(kind) + " '" + plain.string() + "' '" + out.string() + "'");
            paths.push_back(out);
        }
    }
};

const Files& TheFiles() {
    static const Files files;
    return files;
}

void BM_Velmaro(benchmark::State& state) {
    const fs::path& p = TheFiles().paths[static_cast<std::size_t>(state.range(0))];
    if (!fs::exists(p)) {
        state.SkipWithError("tiffcp could not make the file");
        return;
    }
    for (auto _ : state) {
        TTIFFGraphic g;
        g.LoadFromFile(p);
        benchmark::DoNotOptimize(g.ScanLineRead(0));
    }
    state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_Velmaro)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

#ifdef VELMARO_HAVE_LIBTIFF
void BM_LibTIFF_RGBA(benchmark::State& state) {
    const fs::path& p = TheFiles().paths[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        // A new picture each time, as the reader makes one.
        std::vector<std::uint32_t> raster(6000u * 4000u);
        TIFF* tif = TIFFOpen(p.c_str(), "r");
        if (!tif) {
            state.SkipWithError("libtiff cannot open the file");
            return;
        }
        TIFFReadRGBAImageOriented(tif, 6000, 4000, raster.data(), ORIENTATION_TOPLEFT, 0);
        TIFFClose(tif);
        benchmark::DoNotOptimize(raster.data());
    }
    state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_LibTIFF_RGBA)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
