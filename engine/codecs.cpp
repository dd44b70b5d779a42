/*
 * Builds the built-in codec table once and lets a copy of it have single functions swapped.
 * Lookups and loader swaps share one linear search, so both pick the same row. Setters change
 * existing rows and never add one.
 */
#include "engine/codecs.h"

#include "resample/resample.h"

namespace velmaro {

namespace {

template <class Row>
Row* FindRow(std::vector<Row>& rows, const std::string& upperExt) {
    // The comparison is exact, so the caller passes the dot and capitals: ".JPEG" finds the ".JPG"
    // row, ".jpeg" finds none. The pointer goes into the table's own vector and dies with it.
    for (Row& r : rows)
        if (r.Matches(upperExt)) return &r;
    return nullptr;
}

template <class Row>
const Row* FindRow(const std::vector<Row>& rows, const std::string& upperExt) {
    for (const Row& r : rows)
        if (r.Matches(upperExt)) return &r;
    return nullptr;
}

LoaderFunction Replace(ReaderRow* row, LoaderFunction load) {
    // A null result means either no such row or a row that had no loader.
    if (!row) return nullptr;
    const LoaderFunction old = row->load;
    row->load = load;
    return old;
}

}  // namespace

const TCodecTable& TCodecTable::Default() {
    static const TCodecTable table = [] {
        TCodecTable t;
        t.sources = BuiltInSourceReaders();
        t.logos = BuiltInLogoReaders();
        t.writers = BuiltInWriters();
        t.resample = ResampleBitmap;
        return t;
    }();
    return table;
}

const ReaderRow* TCodecTable::FindSource(const std::string& upperExt) const { return FindRow(sources, upperExt); }
const ReaderRow* TCodecTable::FindLogo(const std::string& upperExt) const { return FindRow(logos, upperExt); }

LoaderFunction TCodecTable::SetSourceLoader(const std::string& upperExt, LoaderFunction load) {
    return Replace(FindRow(sources, upperExt), load);
}

LoaderFunction TCodecTable::SetLogoLoader(const std::string& upperExt, LoaderFunction load) {
    return Replace(FindRow(logos, upperExt), load);
}

EncoderFunction TCodecTable::SetEncoder(OutputFormat format, EncoderFunction encode) {
    for (WriterRow& row : writers)
        if (row.format == format) {
            const EncoderFunction old = row.encode;
            row.encode = encode;
            return old;
        }
    return nullptr;
}

ResamplerFunction TCodecTable::SetResampler(ResamplerFunction r) {
    const ResamplerFunction old = resample;
    // Null restores the built-in resampler. Any other function also turns off the streamed JPEG
    // way, which requires ResampleBitmap here.
    resample = r ? r : ResampleBitmap;
    return old;
}

}  // namespace velmaro
