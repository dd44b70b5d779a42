// The sources of a run: file and folder arguments expanded into the ordered
// list of files, the output each would get, and the shard a run takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/job_options.h"

namespace velmaro::cli {

struct SourceEntry {
    std::string path;       // as given, or the folder argument joined with the names below it
    std::string subfolder;  // below the output folder (recursive runs keep the source tree)
};

struct ExpandedSources {
    std::vector<SourceEntry> files;
    std::vector<std::string> problems;  // folders that could not be read, with the reason
};

// A folder argument stands for the files in it whose extension a source
// reader takes, in byte order of their names; with `recursive` also those of
// its sub-folders, each keeping its folder relative to the argument. Names
// starting with "." are passed over and symbolic links to folders are not
// followed. A file reached through a folder that the list already holds is
// left out; files named directly stay as given.
ExpandedSources ExpandSources(const std::vector<std::string>& args, bool recursive);

// The output path of each file of the list and, for each, the index of the
// earliest file before it with the same output path (-1: none).
struct PlannedOutput {
    std::string path;
    std::int64_t sameAs = -1;
};
std::vector<PlannedOutput> PlanOutputs(const JobOptions& options, const std::vector<SourceEntry>& files);

// The first number of the numbering rules.
std::int64_t FirstNumber(const JobOptions& options);

// The target size a source would get, from its header alone: "WxH", or "?"
// when the header does not tell or the size rule fails.
std::string TargetSizeText(const JobOptions& options, const std::string& path);

}  // namespace velmaro::cli

namespace velmaro::cli {

struct CommandLine;

// The list a run works on: the files of its shard with their output
// sub-folders and their places in the full list.
struct PreparedRun {
    std::vector<std::string> files;
    std::vector<std::string> subfolders;
    std::vector<std::int64_t> positions;
    std::vector<SourceEntry> all;  // the full list, before the shard is taken
    bool problems = false;         // a folder could not be read (reported)
};

// Expands the sources, takes the shard and checks the report file. Returns
// -1 to go on, or the exit status (the reason printed on `err`).
int PrepareSources(const CommandLine& cl, PreparedRun& run, std::ostream& err);
// The dry run: one line per file of the shard on `out`.
void PrintDryRun(const CommandLine& cl, const PreparedRun& run, std::ostream& out);

}  // namespace velmaro::cli
