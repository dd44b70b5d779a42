// The registry of picture file formats.
//
// TPictureFormats stands in for the platform's picture class: the table of
// extensions it knows, each with a description and a graphic class. The
// process-wide TFileFormatList (FileFormatList()) is built once, on first
// use, with the start-up table, and torn down at exit, which unregisters the
// reader classes again. Reads are safe from several threads at once (the
// command line decodes files in parallel).
//
// Graphic classes are named by TGraphicClass descriptors. A class whose
// reader is not part of this build has no factory; a reader adds its factory
// to its descriptor in file_format_list.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmaro {

class TBitmap;
class TStream;

struct TGraphicClass {
    const char* Name;                          // "TTargaGraphic"
    std::unique_ptr<TBitmap> (*Create)();      // null: not built in this program
    bool (*AcceptsStream)(TStream&);           // null: no signature test
};

// The descriptors of the classes the start-up table names.
namespace graphic_classes {
extern const TGraphicClass Bitmap, Icon, Metafile, JPEGImage, Targa, TIFF, EPS, PCX, RLA, SGI, PSD, PPM,
    Autodesk, PCD, CUT, PSP, PNG, GIF;
}

// The platform picture class's table of known extensions.
class TPictureFormats {
public:
    struct Entry {
        std::string Extension;  // lower case
        std::string Description;
        const TGraphicClass* Class;
    };
    void RegisterFileFormat(const std::string& extension, const std::string& description,
                            const TGraphicClass& cls);
    void UnregisterGraphicClass(const TGraphicClass& cls);
    std::optional<Entry> Find(const std::string& extension) const;
    std::vector<Entry> Entries() const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<Entry> entries_;
};

// The process-wide picture class stand-in.
TPictureFormats& PictureFormats();

class TFileFormatList {
public:
    struct TClassEntry {
        const TGraphicClass* GraphicClass;
        std::string Description;
        int Count = 0;  // extensions using it
    };
    struct TExtensionEntry {
        std::string Extension;  // as registered
        std::string Description;
        std::uint8_t FormatTypes = 0;
        TClassEntry* ClassEntry = nullptr;
    };

    // An empty registry that registers with `platform`.
    explicit TFileFormatList(TPictureFormats& platform);
    ~TFileFormatList();
    TFileFormatList(const TFileFormatList&) = delete;
    TFileFormatList& operator=(const TFileFormatList&) = delete;

    // Nothing for an empty extension; "Attempt to register %s twice." for an
    // extension already known (compared without regard to case).
    void Register(const std::string& extension, const std::string& classDescription, const TGraphicClass& cls,
                  std::uint8_t formatTypes, const std::string& extensionDescription = "");
    // With an extension: that extension only; the class goes when its last
    // extension goes. Without (empty): every extension of the class.
    void Unregister(const std::string& extension, const TGraphicClass& cls);

    // Fills the registry with the start-up table.
    void RegisterStartupFormats();
    // Unregisters what the start-up table's tear-down at exit unregisters.
    void UnregisterAtExit();

    // Copies of the entries (the registry may change after the call).
    std::optional<TExtensionEntry> FindExtension(const std::string& extension) const;
    std::optional<TClassEntry> FindClass(const TGraphicClass& cls) const;
    std::vector<TExtensionEntry> Extensions() const;
    std::size_t ClassCount() const;

private:
    TExtensionEntry* FindExtensionLocked(const std::string& extension) const;
    TPictureFormats& platform_;
    mutable std::shared_mutex mutex_;
    std::vector<std::unique_ptr<TClassEntry>> classes_;
    std::vector<std::unique_ptr<TExtensionEntry>> extensions_;
};

// The registry of the program, built with the start-up table on first use
// and torn down at exit.
TFileFormatList& FileFormatList();

}  // namespace velmaro
