// TPNGObject: the PNG graphic used for output.
#pragma once

#include <filesystem>
#include <memory>

namespace velmaro {

class TBitmap;
class TStream;

class TPNGObject {
public:
    TPNGObject();
    ~TPNGObject();
    // Takes the bitmap with its transparency flag and colour.
    void Assign(const TBitmap& bitmap);
    void SaveToStream(TStream& stream) const;
    // Written through a temporary file that replaces the target when complete.
    void SaveToFile(const std::filesystem::path& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmaro
