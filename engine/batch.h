// The batch: for each source file, load, stamp the logo, size, resample,
// name and save, talking to the user only through the host.
#pragma once

#include <string>
#include <vector>

#include "engine/host.h"

namespace velmaro {

struct BatchResult {
    int written = 0;
    int skipped = 0;
    int failed = 0;
    bool endedEarly = false;   // ended by an error, a No answer or a logo failure
};

class TBatch {
public:
    explicit TBatch(BatchHost& host) : host_(host) {}
    // Runs the batch over the files (full paths, in order).
    BatchResult ResizeImage(const std::vector<std::string>& files);
    // The numbering counter; keeps its last value between batches.
    int NameCounter() const { return nameCounter_; }

private:
    BatchHost& host_;
    int nameCounter_ = 1;
};

}  // namespace velmaro
