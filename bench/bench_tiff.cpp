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
#include <zlib.h>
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

// The floor under the deflate file: zlib's inflate alone over its strips,
// each in one call into a buffer of the strip's size, with the checksum
// (zlib stream) and without it (the raw deflate data after the two header
// bytes). Arg 0 is with, 1 without.
void BM_ZlibFloor(benchmark::State& state) {
    const fs::path& p = TheFiles().paths[1];
    std::vector<std::vector<std::uint8_t>> strips;
    tmsize_t stripSize = 0;
    if (TIFF* tif = TIFFOpen(p.c_str(), "r")) {
        stripSize = TIFFStripSize(tif);
        for (tstrip_t i = 0; i < TIFFNumberOfStrips(tif); ++i) {
            std::vector<std::uint8_t> raw(static_cast<std::size_t>(TIFFRawStripSize(tif, i)));
            raw.resize(static_cast<std::size_t>(
                std::max<tmsize_t>(0, TIFFReadRawStrip(tif, i, raw.data(), static_cast<tmsize_t>(raw.size())))));
            strips.push_back(std::move(raw));
        }
        TIFFClose(tif);
    }
    if (strips.empty()) {
        state.SkipWithError("libtiff cannot read the strips");
        return;
    }
    const bool raw = state.range(0) == 1;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(stripSize));
    z_stream z{};
    inflateInit2(&z, raw ? -15 : 15);
    for (auto _ : state) {
        for (const auto& s : strips) {
            inflateReset(&z);
            const std::size_t skip = raw ? 2 : 0;
            z.next_in = const_cast<Bytef*>(s.data() + skip);
            z.avail_in = static_cast<uInt>(s.size() - skip);
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            inflate(&z, Z_FINISH);
        }
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    state.SetLabel(raw ? "inflate, no checksum" : "inflate");
}
BENCHMARK(BM_ZlibFloor)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
