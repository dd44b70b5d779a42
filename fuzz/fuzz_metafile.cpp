// Fuzz target: load any bytes as a metafile and, when accepted and small,
// play it and read every output byte.
//
// The last input byte picks the resolution (72, 96 or 144 pixels per inch)
// and is not part of the metafile. Pictures above 256 x 256 pixels are only
// loaded, never played, so each run stays fast.
#include <QGuiApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/metafile.h"
#include "platform/metafile_player.h"
#include "platform/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Fonts need a GUI application; the offscreen platform needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "fuzz_metafile";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    velmaro::RegisterMetafilePlayer(velmaro::LinkedMetafilePlayer());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const int kResolutions[3] = {72, 96, 144};
    velmaro::TMetafile m;
    m.SetPixelsPerInch(kResolutions[data[size - 1] % 3]);
    velmaro::TMemoryStream stream(data, size - 1);
    try {
        m.LoadFromStream(stream);
    } catch (const velmaro::Exception&) {
        return 0;
    }
    if (static_cast<std::int64_t>(m.Width()) * m.Height() > 256 * 256) return 0;
    velmaro::TBitmap b;
    try {
        m.Play(b);
    } catch (const velmaro::Exception&) {
        return 0;
    }
    unsigned sum = 0;
    for (int y = 0; y < b.Height(); ++y) {
        const std::uint8_t* row = b.ScanLineRead(y);
        for (int x = 0; x < b.Width() * 3; ++x) sum += row[x];
    }
    volatile unsigned sink = sum;
    (void)sink;
    return 0;
}
