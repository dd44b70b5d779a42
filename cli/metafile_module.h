// The metafile player of velmaro-batch: a loadable module
// (platform/metafile_player.h), opened only when a metafile is among the
// sources, so that a run without one never loads Qt.
//
// The module is looked for only in fixed places derived from this program's
// own file (/proc/self/exe), as the linker's $ORIGIN is: the folder it is
// installed in beside the program (<prefix>/<libdir>/velmaro/ seen from
// <prefix>/<bindir>/), and its folder in the build tree. Never through the
// environment, the current folder or the library search path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmaro::cli {

// True when one of `files` names a metafile (.wmf, in any case).
bool HasMetafile(const std::vector<std::string>& files);

// The module files looked for, in order, for a program in `programFolder`.
std::vector<std::filesystem::path> MetafileModuleCandidates(const std::filesystem::path& programFolder);

// Opens the module and registers its player, with the application object
// its text needs; when the module cannot be had, registers why, and each
// metafile then fails with that reason while other files go on. Made in the
// main thread before the batch's workers start; the application object
// ends with it.
class MetafileModule {
public:
    MetafileModule(const char* programPath, const char* messagePrefix);
    ~MetafileModule();
    MetafileModule(const MetafileModule&) = delete;
    MetafileModule& operator=(const MetafileModule&) = delete;

    bool Loaded() const { return stop_ != nullptr; }
    const std::string& Problem() const { return problem_; }

private:
    std::string problem_;
    void (*stop_)(void) = nullptr;
};

}  // namespace velmaro::cli
