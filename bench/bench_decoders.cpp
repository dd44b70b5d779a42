// The stream decoders side by side with the reference implementations on the
// same data: deflate against zlib's inflate alone, fax (group 3, 1-D) and
// PackBits against libtiff decoding the same strips. Strips are made by
// tiffcp from public test images (and from a generated photo-like picture).
// Compare the pairs' times within one run; the machine is shared.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/decoders.h"
#include "tests/support/test_support.h"

#ifdef VELMARO_HAVE_LIBTIFF
#include <tiffio.h>
#endif

using namespace velmaro;
using Bytes = std::vector<std::uint8_t>;

namespace {

// ---------------------------------------------------------------------------
// Deflate: a 1024 x 1024 photo-like picture in strips of 16 rows.

struct DeflateData {
    // One complete zlib stream for each strip, so strips can be decoded independently of each
    // other.
    std::vector<Bytes> packed;
    std::size_t stripBytes = 0;
    // Decoded bytes of the whole picture: 64 strips of 49152 bytes (1024 * 3 * 16) make 3145728.
    std::size_t total = 0;
};

// Built at the first call and then shared, so both deflate benchmarks decode identical bytes and
// the packing stays outside their timed loops.
const DeflateData& Deflate() {
    static const DeflateData data = [] {
        DeflateData d;
        const TBitmap photo = test::MakePhotoLike(1024, 1024);
        const std::size_t line = 1024 * 3;
        d.stripBytes = line * 16;
        for (int y = 0; y < 1024; y += 16) {
            Bytes strip(d.stripBytes);
            // Rows are fetched one at a time and only their 3072 pixel bytes are copied, which
            // makes the strip contiguous and top-down whatever the bitmap's layout in memory.
            for (int r = 0; r < 16; ++r) std::memcpy(strip.data() + r * line, photo.ScanLineRead(y + r), line);
            // The worst-case size for this input. compress2() needs that much room up front and
            // then sets n to the bytes really used, to which the buffer is cut.
            uLongf n = compressBound(static_cast<uLong>(strip.size()));
            Bytes out(n);
            compress2(out.data(), &n, strip.data(), static_cast<uLong>(strip.size()), 6);
            out.resize(n);
            d.packed.push_back(std::move(out));
            d.total += d.stripBytes;
        }
        return d;
    }();
    return data;
}

void BM_Deflate_Velmaro(benchmark::State& state) {
    const DeflateData& d = Deflate();
    Bytes out(d.stripBytes);
    // One decoder serves the whole run, so its creation, start and finish are not part of the
    // measured time.
    TLZ77Decoder dec(Z_PARTIAL_FLUSH, true);
    dec.StartDecoding();
    for (auto _ : state) {
        for (const Bytes& p : d.packed) {
            // Set anew for each strip, so every call begins at the first packed byte and at the
            // start of the output buffer.
            const std::uint8_t* src = p.data();
            std::uint8_t* dst = out.data();
            dec.DecodeBlock(src, dst, p.size(), out.size());
        }
        benchmark::DoNotOptimize(out.data());
    }
    dec.FinishDecoding();
    // Counts decoded bytes, as the zlib benchmark does, so the two throughput figures compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.total));
}
BENCHMARK(BM_Deflate_Velmaro);

void BM_Deflate_ZlibInflate(benchmark::State& state) {
    const DeflateData& d = Deflate();
    Bytes out(d.stripBytes);
    z_stream z{};
    // 15 is the largest window, 32 KB, with a zlib header expected, which is the format
    // compress2() writes.
    inflateInit2(&z, 15);
    for (auto _ : state) {
        for (const Bytes& p : d.packed) {
            // Readies the stream for the next strip without allocating its state again. Without
            // it, inflate() would still stand at the end of the previous stream and decode
            // nothing.
            inflateReset(&z);
            z.next_in = const_cast<Bytef*>(p.data());
            z.avail_in = static_cast<uInt>(p.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            inflate(&z, Z_PARTIAL_FLUSH);
        }
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.total));
}
BENCHMARK(BM_Deflate_ZlibInflate);

#ifdef VELMARO_HAVE_LIBTIFF
// ---------------------------------------------------------------------------
// Strips of a TIFF made by tiffcp, kept open for libtiff and copied raw for us.

struct TiffData {
    // Holds the directory of strips.tif for as long as tif is open on that file.
    std::unique_ptr<test::TempDir> dir;
    TIFF* tif = nullptr;
    std::uint32_t width = 0, height = 0, rowsPerStrip = 0;
    std::size_t line = 0;
    // The strips as stored, still compressed, so our decoders run without any file access.
    std::vector<Bytes> raw;
    std::size_t total = 0;
    // Becomes true only at the end of MakeTiff(); until then the other fields may be unset.
    bool ok = false;
};

// Writes a generated 8-bit photo-like picture as an uncompressed TIFF.
bool WritePhotoTiff(const std::filesystem::path& file) {
    // No compression tag is set, so libtiff stores the rows plain; tiffcp does the packing later.
    const TBitmap photo = test::MakePhotoLike(1024, 1024);
    TIFF* out = TIFFOpen(file.c_str(), "w");
    if (!out) return false;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 1024);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1024);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 16);
    for (int y = 0; y < 1024; ++y)
        TIFFWriteScanline(out, const_cast<std::uint8_t*>(photo.ScanLineRead(y)), static_cast<std::uint32_t>(y), 0);
    TIFFClose(out);
    return true;
}

// An empty source means the generated photo, otherwise a file below the test data directory. A
// failure returns an object with ok still false, never null, so callers can dereference the result
// and skip the benchmark.
std::unique_ptr<TiffData> MakeTiff(const std::string& source, const std::string& args) {
    auto d = std::make_unique<TiffData>();
    // Applies to the whole process, not just to this file.
    TIFFSetWarningHandler(nullptr);
    d->dir = std::make_unique<test::TempDir>();
    std::filesystem::path in;
    if (source.empty()) {
        in = *d->dir / "photo.tif";
        if (!WritePhotoTiff(in)) return d;
    } else {
        in = test::TestDataDir().empty() ? std::filesystem::path() : test::TestDataDir() / source;
        if (in.empty() || !std::filesystem::exists(in)) return d;
    }
    const auto out = *d->dir / "strips.tif";
    if (!test::HaveTool("tiffcp") ||
        test::RunCommand("tiffcp " + args + " '" + in.string() + "' '" + out.string() + "' 2>/dev/null") != 0)
        return d;
    d->tif = TIFFOpen(out.c_str(), "rm");  // memory-mapped: libtiff decodes from the map
    if (!d->tif) return d;
    // One bit and one sample are also the TIFF defaults, which the calls below supply when a
    // bilevel file leaves out the tags.
    std::uint16_t bits = 1, samples = 1;
    TIFFGetField(d->tif, TIFFTAG_IMAGEWIDTH, &d->width);
    TIFFGetField(d->tif, TIFFTAG_IMAGELENGTH, &d->height);
    TIFFGetFieldDefaulted(d->tif, TIFFTAG_ROWSPERSTRIP, &d->rowsPerStrip);
    TIFFGetFieldDefaulted(d->tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(d->tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // Rounds up to whole bytes: 1001 pixels of one bit need (1001 + 7) / 8 = 126 bytes, and 1024
    // RGB pixels need exactly 3072.
    d->line = (std::size_t(d->width) * bits * samples + 7) / 8;
    for (tstrip_t i = 0; i < TIFFNumberOfStrips(d->tif); ++i) {
        Bytes raw(static_cast<std::size_t>(TIFFRawStripSize(d->tif, i)));
        // Cuts the buffer to the bytes read. A failed read returns -1, which max() turns into an
        // empty strip instead of a huge unsigned size.
        raw.resize(static_cast<std::size_t>(std::max<tmsize_t>(0, TIFFReadRawStrip(d->tif, i, raw.data(), static_cast<tmsize_t>(raw.size())))));
        d->raw.push_back(std::move(raw));
    }
    d->total = d->line * d->height;
    d->ok = true;
    return d;
}

// The last strip may be shorter: with 100 rows in strips of 64, strip 0 has 64 rows and strip 1
// has 36. The index must be that of an existing strip, since the unsigned subtraction would wrap
// beyond the last one.
std::size_t StripSize(const TiffData& d, std::size_t i) {
    return d.line * std::min<std::size_t>(d.rowsPerStrip, d.height - i * d.rowsPerStrip);
}

// The file is recompressed as one-dimensional group 3, 64 rows to a strip, once per process; both
// fax benchmarks use the result.
const TiffData& Fax() {
    static const auto d = MakeTiff("pillow/tiff/pport_g4.tif", "-c g3:1d -r 64");
    return *d;
}
const TiffData& PackBitsPhoto() {
    static const auto d = MakeTiff("", "-c packbits -r 16");
    return *d;
}
// The same page as Fax(), so PackBits is measured on bilevel data as well as on the photo.
const TiffData& PackBitsFax() {
    static const auto d = MakeTiff("pillow/tiff/pport_g4.tif", "-c packbits -r 64");
    return *d;
}

// The decoder is made by a callback because some need the picture's width. It is called after the
// test of ok, when the width is known.
template <class Make>
void RunOurs(benchmark::State& state, const TiffData& d, Make make) {
    if (!d.ok) {
        state.SkipWithError("test data or tiffcp missing");
        return;
    }
    auto dec = make(d);
    // Room for a full strip; a shorter last strip uses only the front of it.
    Bytes out(d.line * d.rowsPerStrip);
    for (auto _ : state) {
        for (std::size_t i = 0; i < d.raw.size(); ++i) {
            const std::uint8_t* src = d.raw[i].data();
            std::uint8_t* dst = out.data();
            dec->DecodeBlock(src, dst, d.raw[i].size(), StripSize(d, i));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.total));
}

// Gives libtiff the same strips in the same order. Its time includes finding each strip in the
// mapped file, while RunOurs() starts from copies in memory.
void RunLibtiff(benchmark::State& state, const TiffData& d) {
    if (!d.ok) {
        state.SkipWithError("test data or tiffcp missing");
        return;
    }
    Bytes out(d.line * d.rowsPerStrip);
    for (auto _ : state) {
        for (std::size_t i = 0; i < d.raw.size(); ++i)
            TIFFReadEncodedStrip(d.tif, static_cast<tstrip_t>(i), out.data(), static_cast<tmsize_t>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.total));
}

void BM_Fax3_Velmaro(benchmark::State& state) {
    RunOurs(state, Fax(), [](const TiffData& d) {
        return std::make_unique<TCCITTFax3Decoder>(0, static_cast<int>(d.width), false, false);
    });
}
void BM_Fax3_Libtiff(benchmark::State& state) { RunLibtiff(state, Fax()); }
void BM_PackBitsPhoto_Velmaro(benchmark::State& state) {
    RunOurs(state, PackBitsPhoto(), [](const TiffData&) { return std::make_unique<TPackbitsRLEDecoder>(); });
}
void BM_PackBitsPhoto_Libtiff(benchmark::State& state) { RunLibtiff(state, PackBitsPhoto()); }
void BM_PackBitsFax_Velmaro(benchmark::State& state) {
    RunOurs(state, PackBitsFax(), [](const TiffData&) { return std::make_unique<TPackbitsRLEDecoder>(); });
}
void BM_PackBitsFax_Libtiff(benchmark::State& state) { RunLibtiff(state, PackBitsFax()); }

// Each pair is registered side by side, so the two times to compare stand next to each other in
// the report.
BENCHMARK(BM_Fax3_Velmaro);
BENCHMARK(BM_Fax3_Libtiff);
BENCHMARK(BM_PackBitsPhoto_Velmaro);
BENCHMARK(BM_PackBitsPhoto_Libtiff);
BENCHMARK(BM_PackBitsFax_Velmaro);
BENCHMARK(BM_PackBitsFax_Libtiff);
#endif

}  // namespace

BENCHMARK_MAIN();
