// JPEG decode and encode of a 6000 x 4000 photo-like picture, each measured
// side by side with libjpeg-turbo's own command-line tools in the same
// iteration: ours, then the tool as a child process (start-up included, a
// few milliseconds). The counters give both times and their ratio
// (ours / tool; below 1 means ours is faster).
//
//   BM_DecodeVsDjpeg: TJPEGImage::LoadFromFile vs djpeg -bmp -outfile /dev/null
//   BM_EncodeVsCjpeg: Assign + Compress at quality 90 (baseline, standard
//                     Huffman tables) vs cjpeg -quality 90 of a PPM file
//   BM_DecodeShares:  where one decode's time goes, for a 3000 x 2000 photo
//                     at quality 90 (the batch's kind of file): libjpeg's
//                     raw output (entropy decoding and inverse DCT only,
//                     the chroma left subsampled) against the whole decode
//                     to blue-green-red rows as ours does; the difference is
//                     chroma upsampling and colour conversion.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "platform/jpeg.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
    velmaro::test::TempDir dir;
    velmaro::TBitmap picture;
    std::filesystem::path jpeg;
    std::filesystem::path ppm;

    Fixture() {
        picture = velmaro::test::MakePhotoLike(6000, 4000, 1);
        jpeg = dir / "photo.jpg";
        ppm = dir / "photo.ppm";
        velmaro::TJPEGImage jpg;
        jpg.Assign(picture);
        jpg.SetCompressionQuality(90);
        jpg.SaveToFile(jpeg);
        // The same pixels as a binary PPM for cjpeg.
        velmaro::TFileStream out(ppm, velmaro::TFileMode::fmCreate);
        const std::string header = "P6\n6000 4000\n255\n";
        out.WriteBuffer(header.data(), header.size());
        std::vector<std::uint8_t> row(6000 * 3);
        for (int y = 0; y < 4000; ++y) {
            const std::uint8_t* src = picture.ScanLineRead(y);
            for (int x = 0; x < 6000; ++x) {
                row[3 * x] = src[3 * x + 2];
                row[3 * x + 1] = src[3 * x + 1];
                row[3 * x + 2] = src[3 * x];
            }
            out.WriteBuffer(row.data(), row.size());
        }
        out.Close();
    }
};

Fixture& Data() {
    static Fixture f;
    return f;
}

// Runs a program (found on PATH) with its output discarded; returns the
// wall time in seconds, or a negative value when it failed.
double RunTimed(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void Report(benchmark::State& state, double ours, double tool, int runs) {
    state.counters["ours_ms"] = 1000.0 * ours / runs;
    state.counters["tool_ms"] = 1000.0 * tool / runs;
    state.counters["ratio"] = ours / tool;
}

void BM_DecodeVsDjpeg(benchmark::State& state) {
    Fixture& f = Data();
    double ours = 0, tool = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        velmaro::TJPEGImage jpg;
        jpg.LoadFromFile(f.jpeg);
        benchmark::DoNotOptimize(jpg.Bitmap().BitsRead());
        const double mine = std::chrono::duration<double>(Clock::now() - start).count();
        const double theirs = RunTimed({"djpeg", "-bmp", "-outfile", "/dev/null", f.jpeg.string()});
        if (theirs < 0) {
            state.SkipWithError("djpeg failed or is not installed");
            return;
        }
        ours += mine;
        tool += theirs;
        ++runs;
        state.SetIterationTime(mine);
    }
    Report(state, ours, tool, runs);
}
BENCHMARK(BM_DecodeVsDjpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EncodeVsCjpeg(benchmark::State& state) {
    Fixture& f = Data();
    double ours = 0, tool = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        velmaro::TJPEGImage jpg;
        jpg.Assign(f.picture);
        jpg.SetCompressionQuality(90);
        jpg.Compress();
        benchmark::DoNotOptimize(jpg.Data().data());
        const double mine = std::chrono::duration<double>(Clock::now() - start).count();
        const double theirs =
            RunTimed({"cjpeg", "-quality", "90", "-outfile", "/dev/null", f.ppm.string()});
        if (theirs < 0) {
            state.SkipWithError("cjpeg failed or is not installed");
            return;
        }
        ours += mine;
        tool += theirs;
        ++runs;
        state.SetIterationTime(mine);
    }
    Report(state, ours, tool, runs);
}
BENCHMARK(BM_EncodeVsCjpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// One decode of `bytes` with libjpeg, to raw YCbCr planes or to rows of
// blue-green-red; returns the seconds it took.
double DecodeOnce(const std::vector<unsigned char>& bytes, bool raw) {
    const auto start = Clock::now();
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    if (raw) {
        d.raw_data_out = TRUE;
        jpeg_start_decompress(&d);
        // One iMCU row of each component at a time.
        std::vector<std::vector<unsigned char>> planes;
        std::vector<std::vector<JSAMPROW>> rows;
        JSAMPARRAY arrays[MAX_COMPONENTS];
        const int lines = d.max_v_samp_factor * DCTSIZE;
        for (int c = 0; c < d.num_components; ++c) {
            const jpeg_component_info& ci = d.comp_info[c];
            const std::size_t width = static_cast<std::size_t>(ci.width_in_blocks) * DCTSIZE;
            const int compLines = ci.v_samp_factor * DCTSIZE;
            planes.emplace_back(width * static_cast<std::size_t>(compLines));
            rows.emplace_back(static_cast<std::size_t>(compLines));
            for (int r = 0; r < compLines; ++r)
                rows.back()[static_cast<std::size_t>(r)] = planes.back().data() + width * static_cast<std::size_t>(r);
            arrays[c] = rows.back().data();
        }
        while (d.output_scanline < d.output_height)
            jpeg_read_raw_data(&d, arrays, static_cast<JDIMENSION>(lines));
        benchmark::DoNotOptimize(planes.data());
    } else {
        d.out_color_space = JCS_EXT_BGR;
        jpeg_start_decompress(&d);
        std::vector<unsigned char> strip(static_cast<std::size_t>(d.output_width) * 3 * 16);
        JSAMPROW pointers[16];
        for (int r = 0; r < 16; ++r)
            pointers[r] = strip.data() + static_cast<std::size_t>(r) * d.output_width * 3;
        while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, pointers, 16);
        benchmark::DoNotOptimize(strip.data());
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DecodeShares(benchmark::State& state) {
    static const std::vector<unsigned char> bytes = [] {
        velmaro::TJPEGImage jpg;
        jpg.Assign(velmaro::test::MakePhotoLike(3000, 2000, 7));
        jpg.SetCompressionQuality(90);
        jpg.Compress();
        return jpg.Data();
    }();
    double raw = 0, whole = 0;
    int runs = 0;
    for (auto _ : state) {
        raw += DecodeOnce(bytes, true);
        const double w = DecodeOnce(bytes, false);
        whole += w;
        ++runs;
        state.SetIterationTime(w);
    }
    state.counters["raw_ms"] = 1000.0 * raw / runs;
    state.counters["upsample_colour_ms"] = 1000.0 * (whole - raw) / runs;
    state.counters["whole_ms"] = 1000.0 * whole / runs;
}
BENCHMARK(BM_DecodeShares)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
