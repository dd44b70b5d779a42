// The options that steer a batch, as a plain value. A front end fills it from
// its controls (the window program) or its arguments (the command line); the
// engine asks its host for the current value at every point of use.
#pragma once

#include <array>
#include <string>

namespace velmaro {

// Each exclusive group has a "None" state: a damaged settings file can leave
// a group with nothing checked.
enum class OutputFormat { None, Bmp, Jpg, Tga, Gif, Tiff, Png };
enum class NamingRule { None, AddThumb, NumAuto, NumFrom, AddWord, Prefix, NoChange };
enum class SizeRule { None, Pixels, Percent, Centimetres, Millimetres, User, NoSize };
enum class LogoCorner { None, TopRight, TopLeft, BottomRight, BottomLeft };

// Items of the filter list (index = row of the filter table).
inline const std::array<const char*, 7> kFilterItems = {
    "BOX Filter", "Hermite Filter", "Triangle Filter", "Bell Filter",
    "B-Spline Filter", "Lanczos 3 Filter", "Mitchell Filter"};

// Items of the JPEG quality list.
inline const std::array<const char*, 17> kQualityItems = {
    "10", "20", "30", "35", "40", "45", "50", "55", "60",
    "65", "70", "75", "80", "85", "90", "95", "100"};

struct JobOptions {
    // Output format dialog.
    OutputFormat format = OutputFormat::Jpg;
    int filterIndex = 5;      // -1: no item selected
    int qualityIndex = 8;     // -1: no item selected
    // Quality as text, as the batch reads the selected item; the command line
    // may set any integer text here (it takes precedence when not empty).
    std::string qualityText;

    // Output name dialog. Texts are UTF-8.
    NamingRule naming = NamingRule::AddThumb;
    std::string newName;      // EditNNewName
    std::string newCifr;      // EditNewCifr
    std::string prefix;       // EditPref
    bool warnBeforeReplace = true;       // CheckBoxPred
    bool replaceWithoutWarning = false;  // CheckBoxNoPred

    // Image size dialog; the texts as typed.
    SizeRule size = SizeRule::Pixels;
    std::string sMaks = "100";    // EditSMaks
    std::string sProc = "50";     // EditSProc
    std::string sm = "10";        // EditSm
    std::string mm = "100";       // EditMm
    std::string sWidth = "100";   // EditSWidth
    std::string sHeight = "100";  // EditSHeight

    // Logo dialog.
    bool logo = false;            // CheckBoxLogotip
    std::string logoFile;         // full path of the logo file
    LogoCorner corner = LogoCorner::BottomLeft;

    // The folder selected in the output folder tree (read for every file).
    std::string outputFolder;

    // Options of the command line that the window program leaves off.
    bool autoOrient = false;    // turn a JPEG upright by its EXIF orientation
    bool keepMetadata = false;  // carry EXIF, XMP and the ICC profile over
    bool onlyShrink = false;    // never enlarge: a picture within the size keeps its own

    // The text of the selected quality item, or "" when none is selected.
    std::string QualityItemText() const {
        if (!qualityText.empty()) return qualityText;
        if (qualityIndex < 0 || qualityIndex >= static_cast<int>(kQualityItems.size())) return "";
        return kQualityItems[static_cast<std::size_t>(qualityIndex)];
    }
};

}  // namespace velmaro
