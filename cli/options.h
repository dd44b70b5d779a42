// The command line of velmaro-batch, parsed into the job options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/job_options.h"

namespace velmaro::cli {

enum class Overwrite { Ask, Always, Never };
enum class ProgressMode { Auto, On, Off };

struct CommandLine {
    JobOptions options;
    Overwrite overwrite = Overwrite::Ask;
    std::vector<std::string> files;
    std::string outputFolder;
    int jobs = 0;  // 0: every core
    std::uint64_t memoryLimit = 0;  // bytes; 0: the engine's default
    ProgressMode progress = ProgressMode::Auto;
    bool quiet = false;
    bool listFromStdin = false;  // --files-from - read standard input
    bool help = false;
    bool version = false;
    // Collections.
    bool recursive = false;          // -r: folders with their sub-folders
    bool dryRun = false;             // print what would be written, write nothing
    std::string reportPath;          // --report FILE ("-": standard output; "": none)
    int shardIndex = 0, shardCount = 0;  // --shard K/N (0/0: the whole list)
    bool overwriteGiven = false;     // --overwrite (or a settings file) chose the mode
};

// A usage error: the message names the flag; the program exits with 2.
struct UsageError {
    std::string message;
};

// Parses the arguments (without the program name). Reads --settings and
// --files-from files. Throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

const char* HelpText();

}  // namespace velmaro::cli
