// The settings record: 148 bytes of fixed fields holding the stored options
// (output format, filter, quality, naming and overwrite rules, size rule and
// its numbers, logo corner). The window side reads and writes the file and
// applies the options to the controls; this is the conversion between the
// bytes and a JobOptions value.
#pragma once

#include <array>
#include <cstdint>

#include "engine/job_options.h"

namespace velmaro::gui {

constexpr std::size_t kSettingsRecordSize = 148;
using SettingsRecordBytes = std::array<std::uint8_t, kSettingsRecordSize>;

// The stored options of `record` applied over `base` (the options that are
// not stored keep base's values). Damaged records resolve as the controls
// would: of two marked choices of one group the later in the loading order
// wins, a group without a mark gets OutputFormat::None and its kind, the
// overwrite pair ends complementary, a list index outside its list becomes
// -1, a string whose length byte exceeds its field is cut to the field.
JobOptions DecodeSettingsRecord(const SettingsRecordBytes& record, JobOptions base);

// The record of `options`, texts cut to their fields, unused bytes zero.
SettingsRecordBytes EncodeSettingsRecord(const JobOptions& options);

}  // namespace velmaro::gui
