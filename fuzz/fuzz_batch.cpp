// Fuzz target for the batch path itself: any bytes as a BMP, JPEG or WMF
// source, decoded, resized to a small target and encoded, through the
// engine's loop with a low memory limit. The whole-picture way and the
// streamed JPEG way (a parallel batch with fixed options) are both taken. A
// picture whose header promises more than the limit fails before anything
// is allocated; anything that still costs too much memory or time shows up
// as a finding (run with a low -rss_limit_mb and -timeout: fuzz_batch.flags).
//
// The first byte picks the case: bits 0-1 the source kind (BMP, JPEG, JPEG
// streamed, WMF), bits 2-3 the output format (PNG, BMP, JPEG, TIFF), bits 4-7
// the filter and the target side (4 to 34 pixels). The rest is the file.
#include <QGuiApplication>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/batch.h"
#include "platform/metafile_player.h"

namespace {

// A host that answers every question with Yes and shows nothing.
class QuietHost : public velmaro::BatchHost {
public:
    explicit QuietHost(velmaro::JobOptions o) : options_(std::move(o)) {}
    velmaro::JobOptions Options() override { return options_; }
    void Message(const std::string&) override {}
    bool Question(const std::string&) override { return true; }
    void Error(const std::string&) override {}
    void Warning(const std::string&) override {}
    void ProcessEvents() override {}
    void Progress(int) override {}
    bool ContinueAfterError(const std::string&) override { return true; }

private:
    velmaro::JobOptions options_;
};

std::filesystem::path gDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "fuzz_batch";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    velmaro::RegisterMetafilePlayer(velmaro::LinkedMetafilePlayer());
    char pattern[] = "/tmp/fuzz_batch.XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    gDir = pattern;
    std::filesystem::create_directory(gDir / "out");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    static const char* const kExtensions[4] = {".bmp", ".jpg", ".jpg", ".wmf"};
    static const velmaro::OutputFormat kFormats[4] = {velmaro::OutputFormat::Png, velmaro::OutputFormat::Bmp,
                                                      velmaro::OutputFormat::Jpg, velmaro::OutputFormat::Tiff};
    const std::filesystem::path source = gDir / (std::string("source") + kExtensions[pick & 3]);
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    velmaro::JobOptions o;
    o.format = kFormats[(pick >> 2) & 3];
    o.filterIndex = (pick >> 4) % 7;
    o.size = velmaro::SizeRule::User;
    o.sWidth = std::to_string(4 + (pick >> 4) * 2);
    o.sHeight = std::to_string(4 + (pick >> 5) * 3);
    o.naming = velmaro::NamingRule::NoChange;
    o.warnBeforeReplace = false;
    o.replaceWithoutWarning = true;
    o.outputFolder = (gDir / "out").string();
    QuietHost host(o);
    velmaro::TBatch batch(host);
    batch.SetMemoryLimit(64ULL << 20);
    batch.SetSweepTemporaryFiles(false);
    const std::vector<std::string> files = {source.string()};
    if ((pick & 3) == 2)
        batch.ResizeImageParallel(files, 1);  // fixed options: the streamed JPEG way
    else
        batch.ResizeImage(files);
    return 0;
}
