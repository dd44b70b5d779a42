/*
 * Maps file extensions to graphic classes and passes each registration on to a second, simpler
 * table, the picture class formats. TFileFormatList owns extension entries that point to shared,
 * counted class entries; it changes them under its own lock and calls TPictureFormats, which has
 * another, after releasing it. Classes are told apart by the address of their constant, not by
 * name. FileFormatList() builds the registry at its first call, fills it with the startup formats
 * and withdraws a set of them at program exit.
 */
#include "codecs/file_format_list.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "codecs/gif.h"
#include "codecs/pcx.h"
#include "codecs/png_reader.h"
#include "codecs/psd.h"
#include "codecs/psp.h"
#include "codecs/raster_graphic.h"
#include "codecs/tga.h"
#include "codecs/tiff_reader.h"
#include "platform/bitmap.h"
#include "platform/errors.h"

namespace velmaro {

namespace {

// Lets "TIF" and "tif" match. The lambda takes unsigned char because std::tolower is undefined for
// the negative values a plain char can hold.
std::string Lower(const std::string& s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Plain functions, so that the class constants below can hold their addresses; the caller owns the
// new object.
std::unique_ptr<TBitmap> CreateBitmap() { return std::make_unique<TBitmap>(); }
std::unique_ptr<TBitmap> CreateTarga() { return std::make_unique<TTargaGraphic>(); }
std::unique_ptr<TBitmap> CreatePCX() { return std::make_unique<TPCXGraphic>(); }
std::unique_ptr<TBitmap> CreateTiff() { return std::make_unique<TTIFFGraphic>(); }
std::unique_ptr<TBitmap> CreatePNG() { return std::make_unique<TPNGGraphic>(); }
std::unique_ptr<TBitmap> CreatePSD() { return std::make_unique<TPSDGraphic>(); }
std::unique_ptr<TBitmap> CreatePSP() { return std::make_unique<TPSPGraphic>(); }

}  // namespace

namespace graphic_classes {
// The second member creates an empty graphic, the third tests a stream. Where both are null the
// class is known only by its name and extensions. The tables keep and compare the addresses of
// these constants, so a copy of one would count as a different class.
const TGraphicClass Bitmap{"TBitmap", &CreateBitmap, nullptr};
const TGraphicClass Icon{"TIcon", nullptr, nullptr};
const TGraphicClass Metafile{"TMetafile", nullptr, nullptr};
const TGraphicClass JPEGImage{"TJPEGImage", nullptr, nullptr};
const TGraphicClass Targa{"TTargaGraphic", &CreateTarga, &TTargaGraphic::AcceptsStream};
const TGraphicClass TIFF{"TTIFFGraphic", &CreateTiff, &TTIFFGraphic::AcceptsStream};
const TGraphicClass EPS{"TEPSGraphic", nullptr, nullptr};
const TGraphicClass PCX{"TPCXGraphic", &CreatePCX, &TPCXGraphic::AcceptsStream};
const TGraphicClass RLA{"TRLAGraphic", nullptr, nullptr};
const TGraphicClass SGI{"TSGIGraphic", nullptr, nullptr};
const TGraphicClass PSD{"TPSDGraphic", &CreatePSD, &TPSDGraphic::AcceptsStream};
const TGraphicClass PPM{"TPPMGraphic", nullptr, nullptr};
const TGraphicClass Autodesk{"TAutodeskGraphic", nullptr, nullptr};
const TGraphicClass PCD{"TPCDGraphic", nullptr, nullptr};
const TGraphicClass CUT{"TCUTGraphic", nullptr, nullptr};
const TGraphicClass PSP{"TPSPGraphic", &CreatePSP, &TPSPGraphic::AcceptsStream};
const TGraphicClass PNG{"TPNGGraphic", &CreatePNG, &TPNGGraphic::AcceptsStream};
// The GIF graphic holds frames rather than being a bitmap: no bitmap factory.
const TGraphicClass GIF{"TGIFImage", nullptr, nullptr};
}  // namespace graphic_classes

// ---------------------------------------------------------------------------
// The picture class stand-in

void TPictureFormats::RegisterFileFormat(const std::string& extension, const std::string& description,
                                         const TGraphicClass& cls) {
    std::unique_lock lock(mutex_);
    // Stored in lower case, so Find has to convert only the extension it is asked for.
    const std::string ext = Lower(extension);
    // A later registration of the same extension takes its place.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Extension == ext; }),
                   entries_.end());
    // A replaced extension moves to the end of the list instead of keeping its old place. Only the
    // address of cls is stored, so the class must outlive its entry.
    entries_.push_back(Entry{ext, description, &cls});
}

void TPictureFormats::UnregisterGraphicClass(const TGraphicClass& cls) {
    std::unique_lock lock(mutex_);
    // Removes every extension of the class at once.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Class == &cls; }),
                   entries_.end());
}

// Returns a copy made under the lock, so it stays usable when another thread replaces the entry.
std::optional<TPictureFormats::Entry> TPictureFormats::Find(const std::string& extension) const {
    std::shared_lock lock(mutex_);
    const std::string ext = Lower(extension);
    for (const Entry& e : entries_)
        if (e.Extension == ext) return e;
    return std::nullopt;
}

std::vector<TPictureFormats::Entry> TPictureFormats::Entries() const {
    std::shared_lock lock(mutex_);
    return entries_;
}

TPictureFormats& PictureFormats() {
    // Both statics are set up once, even when threads race for the first call, so "gif" is in the
    // table before a caller gets it.
    static TPictureFormats formats;
    // The GIF graphic registers itself with the picture class, outside the
    // readers' registry.
    static const bool gifRegistered = [] {
        formats.RegisterFileFormat("gif", gesGifDescription, graphic_classes::GIF);
        return true;
    }();
    (void)gifRegistered;
    return formats;
}

// ---------------------------------------------------------------------------
// TFileFormatList

TFileFormatList::TFileFormatList(TPictureFormats& platform) : platform_(platform) {}
TFileFormatList::~TFileFormatList() = default;

// The caller must hold mutex_, and the pointer is good only that long, as Unregister may delete
// the entry. Both sides are lowered because entries keep the spelling given to Register.
TFileFormatList::TExtensionEntry* TFileFormatList::FindExtensionLocked(const std::string& extension) const {
    const std::string ext = Lower(extension);
    for (const auto& e : extensions_)
        if (Lower(e->Extension) == ext) return e.get();
    return nullptr;
}

// Adds one extension, creating the class entry if this is the first of its class. A non-empty
// classDescription replaces the class's earlier text, so the last one given wins. An empty
// extension is ignored; in Unregister it stands for the whole class.
void TFileFormatList::Register(const std::string& extension, const std::string& classDescription,
                               const TGraphicClass& cls, std::uint8_t formatTypes,
                               const std::string& extensionDescription) {
    if (extension.empty()) return;
    std::string platformDescription;
    {
        std::unique_lock lock(mutex_);
        // Checked before either list is touched. "TIF" counts as a duplicate of "tif".
        if (FindExtensionLocked(extension)) GraphicError(gesRegistration, extension);
        TClassEntry* classEntry = nullptr;
        for (const auto& c : classes_)
            if (c->GraphicClass == &cls) classEntry = c.get();
        if (!classEntry) {
            // Held through unique_ptr so that the entry stays put when the vector grows; the
            // extensions keep plain pointers to it.
            classes_.push_back(std::make_unique<TClassEntry>(TClassEntry{&cls, "", 0}));
            classEntry = classes_.back().get();
        }
        if (!classDescription.empty()) classEntry->Description = classDescription;
        // Counts the extensions that point here: jfif, jpg, jpe and jpeg bring their class to 4.
        // Unregister drops the class when this reaches 0.
        ++classEntry->Count;
        extensions_.push_back(std::make_unique<TExtensionEntry>(
            TExtensionEntry{extension, extensionDescription, formatTypes, classEntry}));
        // Copied while the lock still protects the class entry. "bmp" has no text of its own and
        // gets "Windows bitmaps"; "rle" gets its own text.
        platformDescription = extensionDescription.empty() ? classEntry->Description : extensionDescription;
    }
    // Runs with mutex_ released, so this call never holds both locks and cannot deadlock over
    // their order.
    platform_.RegisterFileFormat(extension, platformDescription, cls);
}

// With an extension, removes that one, and its class too if it was the last; an unknown extension
// changes nothing. With an empty extension, removes the class and all its extensions.
void TFileFormatList::Unregister(const std::string& extension, const TGraphicClass& cls) {
    bool dropClass = false;
    {
        std::unique_lock lock(mutex_);
        auto classIt = std::find_if(classes_.begin(), classes_.end(),
                                    [&](const auto& c) { return c->GraphicClass == &cls; });
        if (!extension.empty()) {
            const std::string ext = Lower(extension);
            auto it = std::find_if(extensions_.begin(), extensions_.end(),
                                   [&](const auto& e) { return Lower(e->Extension) == ext; });
            if (it == extensions_.end()) return;
            // Read before the erase, which destroys the extension entry holding this pointer.
            TClassEntry* entry = (*it)->ClassEntry;
            extensions_.erase(it);
            if (entry && --entry->Count <= 0) {
                classes_.erase(std::find_if(classes_.begin(), classes_.end(),
                                            [&](const auto& c) { return c.get() == entry; }));
                dropClass = true;
            }
        } else {
            // Extensions must go before their class: the test reads GraphicClass through
            // ClassEntry, which would dangle if the class entry were erased first.
            extensions_.erase(std::remove_if(extensions_.begin(), extensions_.end(),
                                             [&](const auto& e) { return e->ClassEntry && e->ClassEntry->GraphicClass == &cls; }),
                              extensions_.end());
            if (classIt != classes_.end()) classes_.erase(classIt);
            dropClass = true;
        }
    }
    // An empty extension gets here even when this list does not know the class, so the platform's
    // entries for it go in that case too.
    if (dropClass) platform_.UnregisterGraphicClass(cls);
}

// The entry is copied, but its ClassEntry still points into this list and is valid only until that
// class is unregistered.
std::optional<TFileFormatList::TExtensionEntry> TFileFormatList::FindExtension(const std::string& extension) const {
    std::shared_lock lock(mutex_);
    if (const TExtensionEntry* e = FindExtensionLocked(extension)) return *e;
    return std::nullopt;
}

std::optional<TFileFormatList::TClassEntry> TFileFormatList::FindClass(const TGraphicClass& cls) const {
    std::shared_lock lock(mutex_);
    for (const auto& c : classes_)
        if (c->GraphicClass == &cls) return *c;
    return std::nullopt;
}

// A snapshot in order of registration; its ClassEntry pointers have the same limit as in
// FindExtension.
std::vector<TFileFormatList::TExtensionEntry> TFileFormatList::Extensions() const {
    std::shared_lock lock(mutex_);
    std::vector<TExtensionEntry> out;
    for (const auto& e : extensions_) out.push_back(*e);
    return out;
}

std::size_t TFileFormatList::ClassCount() const {
    std::shared_lock lock(mutex_);
    return classes_.size();
}

// Meant for a list that holds none of these extensions, as a second run would meet them as
// duplicates. Calls for one class repeat the same class text because a different one would rename
// the whole class.
void TFileFormatList::RegisterStartupFormats() {
    namespace gc = graphic_classes;
    Register("bmp", "Windows bitmaps", gc::Bitmap, 8);
    Register("ico", "Windows icons", gc::Icon, 8);
    Register("wmf", "Windows metafiles", gc::Metafile, 16);
    Register("emf", "Windows metafiles", gc::Metafile, 16, "Windows enhanced meta files");
    Register("jfif", "JPG images", gc::JPEGImage, 8, "JFIF images");
    Register("jpg", "JPG images", gc::JPEGImage, 8, "JPG images");
    Register("jpe", "JPG images", gc::JPEGImage, 8, "JPE images");
    Register("jpeg", "JPG images", gc::JPEGImage, 8, "JPEG images");
    Register("rle", "Windows bitmaps", gc::Bitmap, 8, "Run length encoded Windows bitmaps");
    Register("dib", "Windows bitmaps", gc::Bitmap, 8, "Device independant Windows bitmaps");
    // With no text of their own, all five appear on the platform as "Truevision images".
    for (const char* ext : {"win", "vst", "vda", "tga", "icb"}) Register(ext, "Truevision images", gc::Targa, 8);
    Register("tiff", "Tagged image file format images", gc::TIFF, 12, "Macintosh TIFF images");
    Register("tif", "Tagged image file format images", gc::TIFF, 12, "PC TIF images");
    Register("fax", "Tagged image file format images", gc::TIFF, 12, "GFI fax images");
    Register("eps", "Encapsulated Postscript images", gc::EPS, 8);
    Register("pcx", "ZSoft Paintbrush images", gc::PCX, 8);
    Register("pcc", "ZSoft Paintbrush images", gc::PCX, 8);
    Register("scr", "ZSoft Paintbrush images", gc::PCX, 8, "Word 5.x screen capture images");
    Register("rpf", "Alias/Wavefront images", gc::RLA, 8);
    Register("rla", "Alias/Wavefront images", gc::RLA, 8);
    Register("sgi", "SGI images", gc::SGI, 8, "SGI true color images");
    Register("rgba", "SGI images", gc::SGI, 8, "SGI true color images with alpha");
    Register("rgb", "SGI images", gc::SGI, 8, "SGI true color images");
    Register("bw", "SGI images", gc::SGI, 8, "SGI black/white images");
    Register("psd", "Photoshop images", gc::PSD, 10);
    Register("pdd", "Photoshop images", gc::PSD, 10);
    Register("ppm", "Portable map images", gc::PPM, 8, "Portable pixel map images");
    Register("pgm", "Portable map images", gc::PPM, 8, "Portable gray map images");
    Register("pbm", "Portable map images", gc::PPM, 8, "Portable bitmap images");
    Register("cel", "Autodesk images", gc::Autodesk, 8);
    Register("pic", "Autodesk images", gc::Autodesk, 8);
    Register("pcd", "Kodak Photo-CD images", gc::PCD, 8);
    Register("cut", "Dr. Halo images", gc::CUT, 8);
    Register("psp", "Paintshop Pro images", gc::PSP, 24);
    Register("png", "Portable network graphic images", gc::PNG, 8);
}

void TFileFormatList::UnregisterAtExit() {
    namespace gc = graphic_classes;
    for (const TGraphicClass* cls : {&gc::PSP, &gc::PSD, &gc::Targa, &gc::TIFF, &gc::SGI, &gc::PCX, &gc::Autodesk,
                                     &gc::PCD, &gc::PPM, &gc::CUT, &gc::RLA})
        Unregister("", *cls);
    // After the startup formats these two calls take the bitmap class from 3 extensions to 1, so
    // "bmp" and the class entry stay.
    Unregister("rle", gc::Bitmap);
    Unregister("dib", gc::Bitmap);
    Unregister("", gc::PNG);
}

namespace {
// Owns the program's registry; its destruction at exit is the tear-down.
struct RegistryHolder {
    TFileFormatList list{PictureFormats()};
    RegistryHolder() { list.RegisterStartupFormats(); }
    // Members are destroyed after this body has run, so the list is still whole here.
    ~RegistryHolder() { list.UnregisterAtExit(); }
};
}  // namespace

TFileFormatList& FileFormatList() {
    // Make sure the picture class outlives the registry that unregisters from it.
    PictureFormats();
    // Statics are destroyed in the reverse order of their completion, so this holder goes before
    // the formats it calls. Code that runs later during exit must not use the list.
    static RegistryHolder holder;
    return holder.list;
}

}  // namespace velmaro
