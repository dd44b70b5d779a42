#include "engine/batch.h"

namespace velmaro {

BatchResult TBatch::ResizeImage(const std::vector<std::string>& files) {
    BatchResult result;
    for (const auto& f : files) {
        host_.Report({f, "", FileOutcome::Failed, "batch processing is not available in this build"});
        ++result.failed;
    }
    return result;
}

}  // namespace velmaro
