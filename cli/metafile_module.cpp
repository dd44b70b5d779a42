/*
 * Finds the player module from the program's own path, loads it with dlopen and registers its
 * function table. HasMetafile judges by names alone; constructing a MetafileModule does the work,
 * in the order own path, candidate files, load, entry, version, functions, application start. The
 * first step that fails leaves its reason in problem_ and passes it to SetMetafilePlayerMissing,
 * with stop_ still null. Once all have passed, stop_ is set and the destructor calls it.
 */
#include "cli/metafile_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <system_error>

#include "platform/metafile_player.h"

namespace velmaro::cli {

namespace {

namespace fs = std::filesystem;

// Set by the build: the module's file name, and its folder relative to the
// installed programs' folder and to velmaro-batch's folder in the build tree.
constexpr const char* kModuleFile = VELMARO_PLAYER_MODULE_FILE;
constexpr const char* kFromInstalledProgram = VELMARO_PLAYER_FROM_BINDIR;
constexpr const char* kFromBuiltProgram = VELMARO_PLAYER_FROM_BUILD_BINDIR;

// stat follows symbolic links, so a link to a regular file counts; a failed stat counts as no
// file.
bool IsFile(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool HasMetafile(const std::vector<std::string>& files) {
    for (const auto& f : files) {
        // With the last dot at 5 in "photo.WMF", 9 - 5 = 4 lets the name through to the
        // comparison; "photo.jpeg" gives 5 and is skipped.
        const auto dot = f.rfind('.');
        if (dot == std::string::npos || f.size() - dot != 4) continue;
        std::string ext = f.substr(dot);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".wmf") return true;
    }
    return false;
}

std::vector<fs::path> MetafileModuleCandidates(const fs::path& programFolder) {
    std::vector<fs::path> out;
    for (const char* rel : {kFromInstalledProgram, kFromBuiltProgram}) {
        // Normalising removes "..", so two relative folders that lead to the same place compare
        // equal and are listed once. The disk is not touched. The first path is kept whatever
        // happens, which candidates.front() in the constructor relies on.
        const fs::path p = (programFolder / rel / kModuleFile).lexically_normal();
        bool seen = false;
        for (const auto& q : out) seen = seen || q == p;
        if (!seen) out.push_back(p);
    }
    return out;
}

MetafileModule::MetafileModule(const char* programPath, const char* messagePrefix) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute()) {
        problem_ = "the metafile player module " + std::string(kModuleFile) +
                   " cannot be looked for: this program's own path is unknown (/proc/self/exe: " + ec.message() + ")";
        SetMetafilePlayerMissing(problem_);
        return;
    }
    const std::vector<fs::path> candidates = MetafileModuleCandidates(self.parent_path());
    const fs::path* found = nullptr;
    // The first match wins. found points into candidates, which must not change while it is used.
    for (const auto& c : candidates)
        if (!found && IsFile(c)) found = &c;
    if (!found) {
        problem_ = "the metafile player module " + candidates.front().string() + " is missing";
        for (std::size_t i = 1; i < candidates.size(); ++i)
            problem_ += (i == 1 ? " (nor is it at " : " or ") + candidates[i].string();
        if (candidates.size() > 1) problem_ += ")";
        SetMetafilePlayerMissing(problem_);
        return;
    }
    const std::string where = found->string();
    // An absolute path: dlopen searches nothing.
    void* handle = ::dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read, so it is called once and the pointer kept.
        const char* why = ::dlerror();
        problem_ = "the metafile player module " + where + " cannot be loaded: " + (why ? why : "unknown reason");
        SetMetafilePlayerMissing(problem_);
        return;
    }
    // The module stays loaded to the end of the process (Qt is never unloaded).
    const auto entry = reinterpret_cast<VelmaroMetafilePlayerEntry>(::dlsym(handle, VELMARO_METAFILE_PLAYER_ENTRY));
    // The version is compared before the function pointers are read, and startApplication runs
    // last, once everything else has passed.
    const VelmaroMetafilePlayer* player = entry ? entry() : nullptr;
    if (!player) {
        problem_ = "the metafile player module " + where + " has no entry " + VELMARO_METAFILE_PLAYER_ENTRY;
    } else if (player->version != VELMARO_METAFILE_PLAYER_VERSION) {
        problem_ = "the metafile player module " + where + " is of version " + std::to_string(player->version) +
                   "; this program needs version " + std::to_string(VELMARO_METAFILE_PLAYER_VERSION);
    } else if (!player->play || !player->startApplication || !player->stopApplication) {
        problem_ = "the metafile player module " + where + " lacks a function";
    } else if (player->startApplication(programPath, messagePrefix) != 0) {
        problem_ = "the metafile player module " + where + " could not start its application object";
    }
    if (!problem_.empty()) {
        SetMetafilePlayerMissing(problem_);
        return;
    }
    // Reached only with the application object started, so stop_ pairs with a start that
    // succeeded.
    RegisterMetafilePlayer(player);
    stop_ = player->stopApplication;
}

MetafileModule::~MetafileModule() {
    if (stop_) stop_();
}

}  // namespace velmaro::cli
