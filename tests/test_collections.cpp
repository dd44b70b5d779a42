// velmaro-batch over photo collections: folders as sources, EXIF
// orientation, metadata carried over, only-shrink, dry runs, reports and
// shards. Runs the built program on small files made here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/bitmap.h"
#include "engine/orient.h"
#include "platform/jpeg.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using velmaro::TBitmap;
using velmaro::TJPEGImage;
using velmaro::test::TempDir;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Derived from the test binary's own place in the build tree, so the tests run the program of the
// same build whatever the current folder is.
fs::path Program() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cli" / "velmaro-batch";
}

// Single quotes keep the shell from reading anything inside them. A quote in the text closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Binary mode matters because profiles with zero bytes and arbitrary values are read through this
// too. A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one run of the program left behind. The status stays -1 until the command has returned.
struct CliRun {
    int status = -1;
    std::string out, err;
};

// Runs the program in `dir` (relative paths are relative to it).
CliRun RunIn(const fs::path& dir, const std::vector<std::string>& args) {
    // The && keeps the program from running in the wrong folder if cd fails. Each argument is
    // quoted on its own, so names with spaces or line ends arrive whole.
    std::string cmd = "cd " + Quote(dir.string()) + " && " + Quote(Program().string());
    for (const auto& a : args) cmd += " " + Quote(a);
    // With stdin at /dev/null a question from the program meets end of file instead of stalling
    // the tests. The two capture files have hidden names, and a later run in the same folder
    // overwrites them, which is why they are read back at once.
    cmd += " </dev/null >" + Quote((dir / ".stdout").string()) + " 2>" + Quote((dir / ".stderr").string());
    CliRun r;
    r.status = velmaro::test::RunCommand(cmd);
    r.out = ReadText(dir / ".stdout");
    r.err = ReadText(dir / ".stderr");
    return r;
}

// A final line end adds no empty line, and empty text gives no lines, so the size of the result is
// the number of lines written.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every file below `root` (relative path -> bytes), hidden ones left out.
std::map<std::string, Bytes> Tree(const fs::path& root) {
    // Being a map, two trees compare equal when names and bytes both agree, whatever order the
    // folders were walked in. The dot test looks at the file's own name only: a visible file
    // inside a hidden folder would be listed.
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
            out[fs::relative(e.path(), root).string()] = velmaro::test::ReadFileBytes(e.path());
    return out;
}

// ---- fixtures

Bytes PlainJpeg(int w, int h, std::uint32_t seed = 1) {
    TJPEGImage jpeg;
    jpeg.Assign(velmaro::test::MakePhotoLike(w, h, seed));
    jpeg.SetCompressionQuality(95);
    jpeg.Compress();
    return jpeg.Data();
}

// A JPEG segment is FF, the marker, then a big-endian length that counts its own two bytes but not
// the marker: a payload of 8 bytes gives 00 0A. The payload may hold at most 65533 bytes; beyond
// that the length would lose its upper bits.
Bytes Segment(std::uint8_t marker, const Bytes& payload) {
    Bytes s = {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
               static_cast<std::uint8_t>(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// The JPEG with the segments put right after its start marker.
Bytes WithSegments(Bytes jpeg, const std::vector<Bytes>& segments) {
    // The segments are joined first and inserted in one go, so they keep the order of the list.
    // Offset 2 is just past FF D8, ahead of what the encoder wrote itself.
    Bytes all;
    for (const auto& s : segments) all.insert(all.end(), s.begin(), s.end());
    jpeg.insert(jpeg.begin() + 2, all.begin(), all.end());
    return jpeg;
}

// Low byte first, as the "II" mark of the EXIF block promises: 0x0112 is stored as 12 01.
void Put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes first, so 26 becomes 1A 00 00 00.
void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, static_cast<std::uint16_t>(v));
    Put16(b, static_cast<std::uint16_t>(v >> 16));
}

// An EXIF APP1 payload (little-endian) with Orientation and, optionally, a
// second directory holding a thumbnail.
Bytes Exif(int orientation, bool thumbnail) {
    // The TIFF header: byte order, the number 42, then the offset of the first directory. All
    // offsets count from the first "I", not from the "Exif" prefix added at the end, so the
    // directory right after this header is at 8.
    Bytes t = {'I', 'I', 42, 0};
    Put32(t, 8);
    Put16(t, 1);  // one entry
    // The entry is tag, type 3 (16-bit), count 1 and a four-byte value field. A 16-bit value sits
    // in the first two bytes of that field, and the zero after it fills the rest.
    Put16(t, 0x0112);
    Put16(t, 3);
    Put32(t, 1);
    Put16(t, static_cast<std::uint16_t>(orientation));
    Put16(t, 0);
    // The offset of the next directory, where 0 ends the chain. The first one ends at 8 + 2 + 12 +
    // 4 = 26: header, entry count, one entry of 12 bytes and this very field.
    Put32(t, thumbnail ? 26 : 0);
    if (thumbnail) {
        const Bytes thumb = PlainJpeg(8, 8);
        // The thumbnail directory has two entries of type 4 (32-bit): 0x0201 for where the JPEG
        // starts and 0x0202 for its length.
        Put16(t, 2);
        Put16(t, 0x0201);
        Put16(t, 4);
        Put32(t, 1);
        // The thumbnail follows its directory: start 26, count 2, two entries 24, next offset 4,
        // so it begins at 56. Adding an entry here means changing this sum as well.
        Put32(t, 26 + 2 + 24 + 4);
        Put16(t, 0x0202);
        Put16(t, 4);
        Put32(t, 1);
        Put32(t, static_cast<std::uint32_t>(thumb.size()));
        Put32(t, 0);
        t.insert(t.end(), thumb.begin(), thumb.end());
    }
    // The prefix marks the APP1 segment as EXIF. It is put on last because the offsets above do
    // not count it.
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), t.begin(), t.end());
    return app1;
}

// The other kind of APP1 payload: a namespace string closed by a zero byte, then the XML. That
// string is what tells it from EXIF under the same marker. The rating of 4 is what the metadata
// test looks for in the output.
Bytes Xmp() {
    const std::string head = "http://ns.adobe.com/xap/1.0/";
    const std::string body =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4'/>"
        "</rdf:RDF></x:xmpmeta>";
    Bytes b(head.begin(), head.end());
    b.push_back(0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A profile of `size` bytes: a header that names its size and signature, no tags.
Bytes IccProfile(std::size_t size) {
    // The size goes into the first four bytes, high byte first: 70000 becomes 00 01 11 70. The
    // header writes below reach byte 39, so size must be at least 40.
    Bytes p(size, 0);
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    // Three fields of four characters: device class at 12, colour space at 16, connection space at
    // 20. The test of a CMYK profile overwrites the one at 16.
    std::memcpy(p.data() + 12, "mntrRGB XYZ ", 12);
    std::memcpy(p.data() + 36, "acsp", 4);
    // Bytes 128 to 131 stay zero as the tag count. The rest gets a changing pattern, so that
    // pieces lost, shifted or joined in the wrong order would show when the bytes are compared.
    for (std::size_t i = 132; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
    return p;
}

// APP2 pieces "ICC_PROFILE\0", sequence number, count, data.
Bytes IccPiece(int number, int count, const Bytes& data) {
    // Number and count are one byte each, with numbers starting at 1. They are parameters of their
    // own so that a test can build a piece that contradicts its neighbours.
    Bytes b = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, static_cast<std::uint8_t>(number),
               static_cast<std::uint8_t>(count)};
    b.insert(b.end(), data.begin(), data.end());
    return Segment(0xE2, b);
}

std::vector<Bytes> IccPieces(const Bytes& profile) {
    // The largest piece a segment can take: 65535 less 2 for the length field and 14 for the ICC
    // header. The count is rounded up, so a profile of 70000 bytes gives two pieces, of 65519 and
    // 4481 bytes.
    const std::size_t piece = 65519;
    const int count = static_cast<int>((profile.size() + piece - 1) / piece);
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        const auto from = profile.begin() + static_cast<std::ptrdiff_t>(i * piece);
        const auto to = profile.begin() + static_cast<std::ptrdiff_t>(std::min(profile.size(), (i + 1) * piece));
        out.push_back(IccPiece(i + 1, count, Bytes(from, to)));
    }
    return out;
}

TBitmap Decode(const fs::path& p) {
    TJPEGImage jpeg;
    jpeg.LoadFromFile(p);
    TBitmap b;
    b.Assign(jpeg.Bitmap());
    return b;
}

TBitmap LoadBmp(const fs::path& p) {
    TBitmap b;
    b.LoadFromFile(p);
    return b;
}

// The upright picture of a stored one, written as the map from each stored
// pixel to its place (the inverse of the program's direction).
TBitmap TurnedInTest(const TBitmap& src, int orientation) {
    // For orientations 5 to 8 rows become columns, so the output's sides are swapped. With a
    // stored picture of 4x2 and orientation 6 the output is 2x4, and the stored pixel (0,0) lands
    // at x = 2 - 1 - 0 = 1, y = 0, the top right corner.
    const int W = src.Width(), H = src.Height();
    const bool swap = orientation >= 5;
    const int bpp = src.PixelFormat() == velmaro::TPixelFormat::pf8bit    ? 1
                    : src.PixelFormat() == velmaro::TPixelFormat::pf32bit ? 4
                                                                          : 3;
    TBitmap out;
    out.SetPixelFormat(src.PixelFormat());
    // At 8 bits the pixels are indexes into the palette, so they mean the same colours only if the
    // palette comes along.
    if (bpp == 1) out.SetPalette(src.Palette());
    out.SetSize(swap ? H : W, swap ? W : H);
    for (int sy = 0; sy < H; ++sy)
        for (int sx = 0; sx < W; ++sx) {
            int x = sx, y = sy;
            // Orientation 1, like a number outside 2 to 8, leaves x and y as they are.
            switch (orientation) {
                case 2: x = W - 1 - sx; break;
                case 3: x = W - 1 - sx; y = H - 1 - sy; break;
                case 4: y = H - 1 - sy; break;
                case 5: x = sy; y = sx; break;
                case 6: x = H - 1 - sy; y = sx; break;
                case 7: x = H - 1 - sy; y = W - 1 - sx; break;
                case 8: x = sy; y = W - 1 - sx; break;
                default: break;
            }
            std::memcpy(out.ScanLine(y) + bpp * x, src.ScanLineRead(sy) + bpp * sx, static_cast<std::size_t>(bpp));
        }
    return out;
}

// The largest difference of a single colour byte, so 0 means equal pictures. Differing sizes give
// 1000, which no byte difference can reach, and so fail each limit used here. Three bytes per
// pixel are compared: both bitmaps must be 24-bit.
int MaxDifference(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return 1000;
    int worst = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int i = 0; i < a.Width() * 3; ++i)
            worst = std::max(worst, std::abs(int(a.ScanLineRead(y)[i]) - int(b.ScanLineRead(y)[i])));
    return worst;
}

// googletest builds a new fixture object for each test, so each starts with a folder of its own
// and may reuse names such as src and out.
class Collections : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so a program that was not built is reported as
    // such and not as a row of odd results.
    void SetUp() override { ASSERT_TRUE(fs::exists(Program())); }
    // Missing parent folders are made on the way, so a test can lay out a whole tree by naming its
    // files. The full path is returned for tools that run outside dir_.
    fs::path Write(const std::string& rel, const Bytes& bytes) {
        const fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        velmaro::test::WriteFileBytes(p, bytes);
        return p;
    }
    TempDir dir_;
};

// ---- folders

TEST_F(Collections, FolderLayouts) {
    // The same picture stands under each name, even notes.txt. What is left out is therefore left
    // out for its name or its place, not for its contents.
    const Bytes jpg = PlainJpeg(16, 16);
    for (const char* f : {"src/b.jpg", "src/A.JPG", "src/x/c.jpg", "src/x/y/d.jpeg", "src/.hidden.jpg",
                          "src/.hd/e.jpg", "src/notes.txt", "other/f.jpg"})
        Write(f, jpg);
    fs::create_directories(dir_ / "src/empty");
    fs::create_directories(dir_ / "bare/sub");
    fs::create_symlink("x", dir_ / "src/loop");          // a link to a folder: not followed
    fs::create_symlink("../other/f.jpg", dir_ / "src/f-link.jpg");  // a link to a file: taken
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;  // in list order
    };
    // Outputs keep the path below the argument that reached them: x/c.jpg under src, but c.jpg
    // when src/x itself was given. In the fourth case f-link.jpg is missing because other/f.jpg,
    // the file it points to, was already taken.
    const std::vector<Case> cases = {
        {{"src"}, {"out/A_thumb.jpg", "out/b_thumb.jpg", "out/f-link_thumb.jpg"}},
        {{"-r", "src"},
         {"out/A_thumb.jpg", "out/b_thumb.jpg", "out/f-link_thumb.jpg", "out/x/c_thumb.jpg", "out/x/y/d_thumb.jpg"}},
        // Two arguments reaching one file: processed once, where first reached.
        {{"-r", "src/x", "src"},
         {"out/c_thumb.jpg", "out/y/d_thumb.jpg", "out/A_thumb.jpg", "out/b_thumb.jpg", "out/f-link_thumb.jpg"}},
        {{"other/f.jpg", "src"}, {"out/f_thumb.jpg", "out/A_thumb.jpg", "out/b_thumb.jpg"}},
        {{"src/b.jpg", "src/b.jpg"}, {"out/b_thumb.jpg", "out/b_thumb.jpg"}},  // named twice: as before
        {{"--files-from", "list.txt", "-r"}, {"out/f_thumb.jpg", "out/c_thumb.jpg", "out/y/d_thumb.jpg"}},
    };
    // Two folders, one per line: "other" and "src/x". The list is read when the loop reaches the
    // last case.
    Write("list.txt", Bytes{'o', 't', 'h', 'e', 'r', '\n', 's', 'r', 'c', '/', 'x', '\n'});
    fs::create_directories(dir_ / "out");
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--size", "px:8", "-o", "out", "--dry-run"});
        const CliRun r = RunIn(dir_.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        // A dry-run line is the output path, a tab and then the size, so cutting at the first tab
        // leaves the path. The vector also fixes the order of the lines.
        for (const auto& line : Lines(r.out)) got.push_back(line.substr(0, line.find('\t')));
        // Index 1 exists even for the case with a single argument, because the common options were
        // appended to args before.
        EXPECT_EQ(got, c.outputs) << args.front() << " " << args[1];
    }
    // The real run makes the folders and writes what the dry run said.
    const CliRun r = RunIn(dir_.path(), {"-r", "src", "--size", "px:8", "-o", "out", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> files;
    // Tree gives paths relative to out, hence no "out/" in the expected names.
    for (const auto& [name, bytes] : Tree(dir_ / "out")) files.insert(name);
    EXPECT_EQ(files, (std::set<std::string>{"A_thumb.jpg", "b_thumb.jpg", "f-link_thumb.jpg", "x/c_thumb.jpg",
                                            "x/y/d_thumb.jpg"}));
    // Folders with nothing usable: no source files, status 1.
    const CliRun empty = RunIn(dir_.path(), {"-r", "bare", "src/empty", "-o", "out"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("no source files"), std::string::npos) << empty.err;
}

// Sub-folders of the output follow the output folder's rules: a symbolic
// link is followed unless it stands in a folder everyone may write to and
// belongs to someone else; what cannot be made fails its files only.
TEST_F(Collections, OutputSubfoldersAndWhatStandsInTheirWay) {
    Write("src/x/c.jpg", PlainJpeg(16, 16));
    Write("src/a.jpg", PlainJpeg(16, 16));
    // Each case puts something of its own in the place of the sub-folder x before the program
    // runs. The reason is text expected on stderr.
    struct Case {
        const char* name;
        std::function<void(const fs::path& out)> prepare;
        bool written;  // x/c.jpg reached its output
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"own link", [&](const fs::path& out) {
             fs::create_directories(dir_ / "elsewhere");
             fs::create_symlink(dir_ / "elsewhere", out / "x");
         }, true, ""},
        {"stranger's link in a shared folder", [&](const fs::path& out) {
             fs::create_directories(dir_ / "elsewhere2");
             // Open to all with the sticky bit, the way /tmp is set up: the kind of folder in
             // which a link of another owner is refused.
             fs::permissions(out, fs::perms::all | fs::perms::sticky_bit);
             fs::create_symlink(dir_ / "elsewhere2", out / "x");
             if (::geteuid() == 0) {
                 // lchown changes the link itself and not the folder it points to. The number only
                 // has to differ from the user running the test, and giving a file away takes
                 // root.
                 ASSERT_EQ(::lchown((out / "x").c_str(), 12345, 12345), 0);
             }
         }, false, "symbolic link"},
        {"a file in the way", [&](const fs::path& out) { velmaro::test::WriteFileBytes(out / "x", {1}); }, false,
         "Cannot make the folder"},
    };
    int k = 0;
    for (const auto& c : cases) {
        // A folder per case, so what one case put in the way cannot affect the next.
        const fs::path out = dir_ / ("out" + std::to_string(k++));
        fs::create_directories(out);
        c.prepare(out);
        // The skip comes after prepare on purpose: elsewhere2 has been made by then, and the check
        // at the end that it is empty needs it to exist.
        if (std::string(c.name).find("stranger") != std::string::npos && ::geteuid() != 0) continue;  // needs lchown
        const CliRun r = RunIn(dir_.path(), {"-r", "src", "--size", "px:8", "-o", out.filename().string()});
        EXPECT_EQ(r.status, c.written ? 0 : 1) << c.name << r.err;
        // a.jpg goes straight into out and does not pass through x, so it must be written even in
        // the cases where x/c.jpg fails and the status is 1.
        EXPECT_TRUE(fs::exists(out / "a_thumb.jpg")) << c.name;
        EXPECT_EQ(fs::exists(out / "x/c_thumb.jpg"), c.written) << c.name;
        // The case that succeeds has an empty reason, which is found in any text, so this line
        // demands nothing of it.
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere/c_thumb.jpg"));
    // Being refused is not enough: nothing may have been written through the stranger's link
    // either.
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere2"));
}

// ---- orientation

TEST_F(Collections, EightOrientationsTurnedUpright) {
    VELMARO_REQUIRE_TOOL("jpegtran");
    // Both sides are multiples of 16, so the picture consists of whole JPEG blocks. jpegtran is
    // called with -perfect below and would fail if blocks at the edge were incomplete.
    const Bytes plain = PlainJpeg(32, 16);
    const fs::path plainPath = Write("plain.jpg", plain);
    const TBitmap stored = Decode(plainPath);
    // Indexed by the orientation number: the jpegtran operation that turns such a picture upright.
    // Entries 0 and 1 are fillers that keep the index straight and are not used.
    const char* jpegtran[] = {"", "", "-flip horizontal", "-rotate 180", "-flip vertical", "-transpose",
                              "-rotate 90", "-transverse", "-rotate 270"};
    fs::create_directories(dir_ / "out");
    for (int o = 1; o <= 8; ++o) {
        const std::string name = "o" + std::to_string(o) + ".jpg";
        Write(name, WithSegments(plain, {Segment(0xE1, Exif(o, false))}));
        // No resizing and BMP output, so the pixels can be compared exactly. Overwriting is needed
        // because the run with --no-auto-orient further down writes the same file name.
        const CliRun r = RunIn(dir_.path(), {name, "--size", "none", "--format", "bmp", "--name", "keep", "-o", "out",
                                          "--overwrite", "always"});
        ASSERT_EQ(r.status, 0) << r.err;
        const TBitmap got = LoadBmp(dir_ / "out" / ("o" + std::to_string(o) + ".bmp"));
        // No tolerance here: both sides start from the same decoded pixels, and turning only moves
        // them.
        EXPECT_EQ(MaxDifference(got, TurnedInTest(stored, o)), 0) << "orientation " << o;
        // A second opinion that does not rest on TurnedInTest: jpegtran turns the JPEG without
        // decoding it to pixels, so an error shared by the program and the helper would show here.
        if (o > 1) {
            const fs::path t = dir_ / ("t" + std::to_string(o) + ".jpg");
            ASSERT_EQ(velmaro::test::RunCommand("jpegtran -copy none -perfect " + std::string(jpegtran[o]) + " " +
                                                Quote(plainPath.string()) + " >" + Quote(t.string())),
                      0);
            // Turning the coefficients and turning the pixels differ by
            // the rounding of the chroma upsampling at most.
            EXPECT_LE(MaxDifference(got, Decode(t)), 12) << "orientation " << o;
        }
        // Off: the stored picture.
        const CliRun off = RunIn(dir_.path(), {name, "--no-auto-orient", "--size", "none", "--format", "bmp", "--name",
                                            "keep", "-o", "out", "--overwrite", "always"});
        ASSERT_EQ(off.status, 0);
        // The same file name as before, now holding the result of the second run, which must have
        // ignored the tag.
        EXPECT_EQ(MaxDifference(LoadBmp(dir_ / "out" / ("o" + std::to_string(o) + ".bmp")), stored), 0);
    }
}

TEST(TurnUpright, EveryOrientationAndDepth) {
    // Calls TurnUpright directly, because the runs of the program above compare 24-bit pictures
    // only. The sizes are not square, so a mix-up of width and height cannot go unnoticed.
    for (const auto pf : {velmaro::TPixelFormat::pf8bit, velmaro::TPixelFormat::pf24bit, velmaro::TPixelFormat::pf32bit})
        for (int o = 1; o <= 8; ++o) {
            // 4 pixels of 24 bits fill their rows exactly: no padding after the last pixel.
            const TBitmap stored = velmaro::test::MakePatternBitmap(pf, pf == velmaro::TPixelFormat::pf24bit ? 4 : 7, 3);
            TBitmap turned;
            turned.Assign(stored);
            // Works in place on the copy; stored stays as it was and is the input for the expected
            // picture.
            velmaro::TurnUpright(turned, o);
            const TBitmap expected = TurnedInTest(stored, o);
            // Fatal checks, since the row loop below would read beyond the smaller bitmap if the
            // sizes differed.
            ASSERT_EQ(turned.Width(), expected.Width());
            ASSERT_EQ(turned.Height(), expected.Height());
            EXPECT_EQ(turned.PixelFormat(), pf);
            // Counts the pixels' bytes only. Rows may be padded, and the padding is no part of the
            // result.
            const std::size_t rowBytes = static_cast<std::size_t>(turned.Width()) *
                                         (pf == velmaro::TPixelFormat::pf8bit ? 1 : pf == velmaro::TPixelFormat::pf24bit ? 3 : 4);
            for (int y = 0; y < turned.Height(); ++y)
                EXPECT_EQ(velmaro::test::RowBytes(turned, y, rowBytes), velmaro::test::RowBytes(expected, y, rowBytes))
                    << "orientation " << o << " row " << y;
        }
}

TEST_F(Collections, SizeRulesApplyToTheUprightPictureAndParallelRunsMatch) {
    std::vector<std::string> names;
    for (int o = 1; o <= 8; ++o) {
        names.push_back("o" + std::to_string(o) + ".jpg");
        // Each file gets its own seed, and a thumbnail in its EXIF block, so the parallel run has
        // metadata to handle for every picture.
        Write("src/" + names.back(), WithSegments(PlainJpeg(64, 32, static_cast<std::uint32_t>(o)),
                                                  {Segment(0xE1, Exif(o, true))}));
    }
    for (const char* j : {"1", "4"}) {
        const std::string out = std::string("out") + j;
        fs::create_directories(dir_ / out);
        // The reports go next to the output folders, not into them, so they do not enter the
        // comparison of the two trees.
        const CliRun r = RunIn(dir_.path(), {"src", "--size", "px:20", "-j", j, "--keep-metadata", "--report",
                                          out + ".json", "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Equal names and equal bytes: the number given to -j must not show in the output.
    EXPECT_EQ(Tree(dir_ / "out1"), Tree(dir_ / "out4"));
    for (int o = 1; o <= 8; ++o) {
        const TBitmap b = Decode(dir_ / "out4" / ("o" + std::to_string(o) + "_thumb.jpg"));
        // The stored 64x32 fits a box of 20 as 20x10. From orientation 5 on the upright picture is
        // 32x64, so the result is 10x20; the limit is applied after turning.
        EXPECT_EQ(b.Width(), o >= 5 ? 10 : 20) << o;
        EXPECT_EQ(b.Height(), o >= 5 ? 20 : 10) << o;
    }
}

// ---- metadata

TEST_F(Collections, MetadataCarriedOverAndReadBackByExiftool) {
    VELMARO_REQUIRE_TOOL("exiftool");
    const Bytes icc = IccProfile(70000);  // two APP2 pieces
    // EXIF, then XMP, then the ICC pieces in number order; WithSegments keeps this order in the
    // file.
    std::vector<Bytes> segments = {Segment(0xE1, Exif(6, true)), Segment(0xE1, Xmp())};
    for (const auto& p : IccPieces(icc)) segments.push_back(p);
    const fs::path source = Write("src/photo.jpg", WithSegments(PlainJpeg(64, 32), segments));
    // Camera details as a camera writes them, in the EXIF sub-directory.
    ASSERT_EQ(velmaro::test::RunCommand("exiftool -q -overwrite_original -Make=Velmaro -ExifImageWidth=64 "
                                        "-ExifImageHeight=32 " + Quote(source.string())),
              0);
    fs::create_directories(dir_ / "out");
    for (const char* fmt : {"jpg", "png"}) {
        ASSERT_EQ(RunIn(dir_.path(), {"src", "--keep-metadata", "--format", fmt, "--size", "px:20", "-o", "out"}).status, 0);
        // The same source without the flag. --name keep writes photo.jpg beside the
        // photo_thumb.jpg of the run before, so both can be examined afterwards.
        ASSERT_EQ(RunIn(dir_.path(), {"src", "--format", fmt, "--size", "px:20", "--name", "keep", "-o", "out"}).status, 0);
    }
    // Returns what exiftool printed on stdout. Its own messages are dropped, and a tag that is not
    // there prints nothing, so an empty string stands for "absent".
    auto tool = [&](const std::string& args) {
        velmaro::test::RunCommand("exiftool " + args + " >" + Quote((dir_ / "tool.txt").string()) + " 2>/dev/null");
        return ReadText(dir_ / "tool.txt");
    };
    const std::string jpg = (dir_ / "out/photo_thumb.jpg").string();
    // The source said 6, but the pixels have been turned, so the tag must now say 1 or viewers
    // would turn the picture a second time.
    EXPECT_EQ(tool("-s3 -n -Orientation " + Quote(jpg)), "1\n");
    EXPECT_EQ(tool("-s3 -Rating " + Quote(jpg)), "4\n");
    // The embedded thumbnail shows the picture before the change, and it is expected to be gone
    // from the output.
    EXPECT_EQ(tool("-s3 -ThumbnailLength " + Quote(jpg)), "");
    // Make is passed on as it was, while the stored size follows the output: 64x32 turned is
    // 32x64, and px:20 makes it 10x20.
    EXPECT_EQ(tool("-s3 -Make -ExifImageWidth -ExifImageHeight " + Quote(jpg)), "Velmaro\n10\n20\n");
    // The output's block is as sound as the source's: no warning of its own.
    const std::string before = tool("-validate -warning -a " + Quote(source.string()));
    // Only warnings the source did not already have count against the output, as the hand-made
    // profile and blocks may draw some themselves.
    for (const auto& line : Lines(tool("-validate -warning -a " + Quote(jpg))))
        if (line.rfind("Warning", 0) == 0) {
            EXPECT_NE(before.find(line), std::string::npos) << line;
        }
    const std::string profile = tool("-b -ICC_Profile " + Quote(jpg));
    // All 70000 bytes must come back, which shows that the two pieces were joined in order and
    // split again without loss.
    EXPECT_EQ(Bytes(profile.begin(), profile.end()), icc);
    const std::string png = tool("-b -ICC_Profile " + Quote((dir_ / "out/photo_thumb.png").string()));
    EXPECT_EQ(Bytes(png.begin(), png.end()), icc);
    // Without the flag: nothing.
    for (const char* plain : {"out/photo.jpg", "out/photo.png"}) {
        EXPECT_EQ(tool("-s3 -ICC_Profile:ProfileClass -Orientation -Rating " + Quote((dir_ / plain).string())), "")
            << plain;
    }
}

TEST_F(Collections, DamagedBlocksAreLeftOutWithAWarning) {
    Bytes badExif = Exif(6, false);
    // Index 10 is the 6 bytes of prefix plus 4 of TIFF header, the low byte of the first
    // directory's offset. It turns 8 into 240, while the block after the prefix is 26 bytes long.
    badExif[10] = 0xF0;  // the first directory far beyond the block
    Write("src/a.jpg", WithSegments(PlainJpeg(32, 16), {Segment(0xE1, badExif)}));
    const Bytes icc = IccProfile(70000);
    auto pieces = IccPieces(icc);
    // The data is the right second half, only the number is wrong: piece 1 comes twice and piece 2
    // never, so the profile cannot be put together.
    pieces[1] = IccPiece(1, 2, Bytes(icc.begin() + 65519, icc.end()));  // numbered 1 twice
    Write("src/b.jpg", WithSegments(PlainJpeg(32, 16), pieces));
    // At 600 bytes the profile fits one piece, so the colour space written at 16 is the only thing
    // wrong with it.
    Bytes cmyk = IccProfile(600);
    std::memcpy(cmyk.data() + 16, "CMYK", 4);
    Write("src/c.jpg", WithSegments(PlainJpeg(32, 16), IccPieces(cmyk)));
    fs::create_directories(dir_ / "out");
    const CliRun r = RunIn(dir_.path(), {"src", "--keep-metadata", "--size", "none", "-o", "out", "--report", "r.json"});
    // Damaged metadata is a matter for warnings: the pictures are written and the status stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadText(dir_ / "r.json").find("\"status\":\"written\",\"reason\":\"\",\"warnings\":[\"the EXIF block is damaged; it is ignored\"]"),
              std::string::npos)
        << ReadText(dir_ / "r.json");
    EXPECT_NE(r.err.find("a.jpg: warning: the EXIF block is damaged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b.jpg: warning: the ICC profile is split wrongly"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("c.jpg: warning: the ICC profile is not one of RGB colours"), std::string::npos) << r.err;
    EXPECT_TRUE(velmaro::ReadJpegMarkers(dir_ / "out/c_thumb.jpg").icc.empty());
    const TBitmap a = Decode(dir_ / "out/a_thumb.jpg");
    // The damaged block asked for orientation 6. Had it been obeyed, the width would be 16.
    EXPECT_EQ(a.Width(), 32);  // not turned
    const auto markers = velmaro::ReadJpegMarkers(dir_ / "out/b_thumb.jpg");
    EXPECT_TRUE(markers.icc.empty());
    EXPECT_TRUE(markers.exif.empty());
}

// ---- only-shrink

TEST_F(Collections, OnlyShrinkAtTheBoundary) {
    Write("src/p.jpg", PlainJpeg(100, 50));
    fs::create_directories(dir_ / "keep");
    // The reference: the same source with no size rule at all. An output that only-shrink leaves
    // alone has to equal this file byte for byte.
    ASSERT_EQ(RunIn(dir_.path(), {"src", "--size", "none", "--format", "bmp", "-o", "keep"}).status, 0);
    const Bytes own = velmaro::test::ReadFileBytes(dir_ / "keep/p_thumb.bmp");
    // For each size rule the expected output size, and whether the bytes must be those of the
    // unresized reference.
    struct Case {
        std::string size;
        int width, height;
        bool ownBytes;
    };
    // The source is 100x50. 99 shrinks it to 99x49.5, which gives 50 rows; 101 would enlarge it
    // and so changes nothing. In 120x40 each side is held on its own: the width stays 100 and the
    // height becomes 40.
    for (const Case& c : {Case{"px:100", 100, 50, true}, Case{"px:99", 99, 50, false}, Case{"px:101", 100, 50, true},
                          Case{"100x50", 100, 50, true}, Case{"120x40", 100, 40, false}}) {
        const std::string out = "out" + c.size;
        fs::create_directories(dir_ / out);
        Bytes first;
        for (const char* j : {"1", "3"}) {
            ASSERT_EQ(RunIn(dir_.path(), {"src", "--only-shrink", "--size", c.size, "--format", "bmp", "-j", j,
                                          "--overwrite", "always", "-o", out})
                          .status,
                      0);
            const Bytes bytes = velmaro::test::ReadFileBytes(dir_ / out / "p_thumb.bmp");
            // The first pass, with -j 1, supplies the bytes the second pass is compared with.
            if (first.empty()) first = bytes;
            EXPECT_EQ(bytes, first) << c.size << " -j " << j;
            const TBitmap b = LoadBmp(dir_ / out / "p_thumb.bmp");
            EXPECT_EQ(b.Width(), c.width) << c.size;
            EXPECT_EQ(b.Height(), c.height) << c.size;
            EXPECT_EQ(velmaro::test::ReadFileBytes(dir_ / out / "p_thumb.bmp") == own, c.ownBytes) << c.size;
        }
    }
}

// ---- dry run, report, shards

std::vector<Bytes> Sources() { return {PlainJpeg(40, 20, 1), PlainJpeg(20, 40, 2), PlainJpeg(30, 30, 3)}; }

void MakeCollection(const std::function<fs::path(const std::string&, const Bytes&)>& write) {
    const auto s = Sources();
    int k = 0;
    for (const char* f : {"c/a.jpg", "c/b.jpg", "c/d/e.jpg", "c/d/f.jpg", "c/d/g/h.jpg", "c/i.jpg", "c/j/k.jpg",
                          "c/l.jpg", "c/m.jpg"})
        write(f, s[static_cast<std::size_t>(k++ % 3)]);
}

// A report's lines by index, the times left out.
std::map<long, std::string> ReportByIndex(const std::string& text) {
    // Keyed by index, so reports of several shards can be joined in any order and still compare
    // equal to that of one run.
    std::map<long, std::string> out;
    for (std::string line : Lines(text)) {
        const auto ms = line.find(",\"ms\":");
        // Cuts from the time to the end of the line, since times differ from run to run. A line
        // without one is kept whole.
        line = line.substr(0, ms);
        // A line starts with {"index": which is 9 characters, so the number begins at offset 9 and
        // stol stops at the comma after it.
        out[std::stol(line.substr(9))] = line;
    }
    return out;
}

TEST_F(Collections, DryRunNamesReportAndFourShardsEqualOneRun) {
    MakeCollection([&](const std::string& f, const Bytes& b) { return Write(f, b); });
    // Just the start of a JPEG, with nothing to decode: one source that must fail while the nine
    // others go on.
    Write("c/broken.jpg", Bytes{0xFF, 0xD8, 0xFF});
    const std::vector<std::string> common = {"-r", "c", "--name", "prefix:p", "--size", "px:16", "--overwrite",
                                             "never"};
    // Puts the options of one run behind the common ones, so the dry run, the single run and the
    // shards differ in nothing else.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = common;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    fs::create_directories(dir_ / "one");
    const CliRun dry = RunIn(dir_.path(), with({"--dry-run", "-o", "one"}));
    // The dry run ends with 0 although a source is broken, because it reads headers and writes
    // nothing; the real run below ends with 1.
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "one"));
    const CliRun one = RunIn(dir_.path(), with({"--report", "one.json", "-o", "one"}));
    EXPECT_EQ(one.status, 1) << one.err;  // the broken file

    // The dry run named exactly the files written, with their sizes.
    std::set<std::string> said, written;
    for (const auto& line : Lines(dry.out)) {
        // The broken file's header gives no size.
        if (line.find("\t?") == std::string::npos) said.insert(line.substr(0, line.find('\t')));
    }
    for (const auto& [name, bytes] : Tree(dir_ / "one")) written.insert("one/" + name);
    // Sets, so this compares which files there are and leaves order aside.
    EXPECT_EQ(said, written);
    EXPECT_NE(dry.out.find("one/p_1.jpg\t16x8"), std::string::npos) << dry.out;

    // The report: one line per source, written files as they are.
    const auto report = ReportByIndex(ReadText(dir_ / "one.json"));
    // Nine pictures and the broken file: failures get a line too.
    ASSERT_EQ(report.size(), 10u);
    int writtenLines = 0;
    for (const auto& [index, line] : report) {
        if (line.find("\"status\":\"written\"") == std::string::npos) {
            EXPECT_NE(line.find("\"status\":\"failed\""), std::string::npos) << line;
            continue;
        }
        ++writtenLines;
        // The searched text is 10 characters long, so this points at the first character of the
        // path, which runs up to the next quote.
        const auto at = line.find("\"output\":\"") + 10;
        EXPECT_TRUE(fs::exists(dir_ / line.substr(at, line.find('"', at) - at))) << line;
    }
    EXPECT_EQ(writtenLines, 9);
    EXPECT_NE(report.at(0).find("\"source_size\":[40,20],\"target_size\":[16,8]"), std::string::npos) << report.at(0);

    // Four shards into one folder, their reports merged: the run of one.
    fs::create_directories(dir_ / "four");
    std::string merged;
    for (int k = 1; k <= 4; ++k) {
        const std::string rep = "s" + std::to_string(k) + ".json";
        const CliRun s = RunIn(dir_.path(), with({"--shard", std::to_string(k) + "/4", "--report", rep, "-o", "four"}));
        // The shard that draws the broken file ends with 1, the others with 0. A 2 would mean that
        // the options were refused.
        EXPECT_LE(s.status, 1) << s.err;
        merged += ReadText(dir_ / rep);
    }
    // Numbered names such as p_1.jpg can agree only if a shard counts by the place in the whole
    // list and not by its own share.
    EXPECT_EQ(Tree(dir_ / "four"), Tree(dir_ / "one"));
    // The outputs went to two folders, so the folder is taken out of the path before comparing.
    // The offset 9 is the length of "output": with its colon, which leaves the opening quote to be
    // replaced along with the folder: "one/p_1.jpg" becomes "p_1.jpg".
    auto normalised = [](std::map<long, std::string> m) {
        for (auto& [i, line] : m)
            for (std::string from : {"\"one/", "\"four/"})
                if (const auto at = line.find("\"output\":" + from); at != std::string::npos)
                    line.replace(at + 9, from.size(), "\"");
        return m;
    };
    EXPECT_EQ(normalised(ReportByIndex(merged)), normalised(report));
    // The merge of the cluster notes puts the lines back in list order.
    velmaro::test::RunCommand("cd " + Quote(dir_.path().string()) + " && sort -t: -k2,2n s*.json >merged.json");
    // Vectors this time, because the order of the lines is what is tested. With a colon as
    // separator, the second field of a line begins with the index, so the numeric sort goes by it.
    std::vector<std::string> sorted, single;
    for (const auto& line : Lines(ReadText(dir_ / "merged.json"))) sorted.push_back(line.substr(0, line.find(",\"ms\":")));
    for (const auto& line : Lines(ReadText(dir_ / "one.json"))) single.push_back(line.substr(0, line.find(",\"ms\":")));
    for (auto& line : sorted)
        if (const auto at = line.find("\"four/"); at != std::string::npos) line.replace(at, 6, "\"one/");
    EXPECT_EQ(sorted, single);
}

TEST_F(Collections, ConflictsAreUsageErrors) {
    const Bytes jpg = PlainJpeg(16, 16);
    Write("src/a.jpg", jpg);
    // Has to be a real PNG beside a.jpg: with the default names the two would share one output
    // name, which the fifth case relies on.
    Write("src/a.png", velmaro::test::ReadFileBytes(velmaro::test::TestData("pngsuite") / "basn2c08.png"));
    Write("src/b.jpg", jpg);
    fs::create_directories(dir_ / "out");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // K runs from 1 to N, so 0 and 5 of 4 are refused, and N must not be 0. A shard cannot stop to
    // ask. The last two concern the report: it may not overwrite a source, and it must be possible
    // to create it.
    const std::vector<Case> cases = {
        {{"--shard", "0/4"}, "--shard K"},
        {{"--shard", "5/4"}, "--shard K"},
        {{"--shard", "1/0"}, "--shard N"},
        {{"--shard", "1/4", "--overwrite", "ask"}, "unattended"},
        {{"--shard", "1/2"}, "'src/a.jpg' and 'src/a.png'"},
        {{"--report", "src/b.jpg"}, "also a source"},
        {{"--report", "missing/r.json"}, "cannot write 'missing/r.json'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"src", "-o", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun r = RunIn(dir_.path(), args);
        // Status 2 marks a run refused for its options, as opposed to 1 for a run in which files
        // failed.
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The refusals must come before any work: not one of the seven runs may have left a file.
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

}  // namespace

namespace {

TEST_F(Collections, ReportLinesAreJsonForAnyName) {
    VELMARO_REQUIRE_TOOL("python3");
    // The program finds this name by listing src; it is not passed on the command line.
    const std::string odd = std::string("src/q\"uo\\te\n\xff\x01") + "\xd0\xbc.jpg";  // quote, backslash, line end, bad byte, Cyrillic
    Write(odd, PlainJpeg(16, 16));
    fs::create_directories(dir_ / "out");
    const CliRun r = RunIn(dir_.path(), {"src", "--size", "px:8", "--report", "r.json", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = ReadText(dir_ / "r.json");
    // The line end inside the name must be escaped, or the report would have two lines here.
    ASSERT_EQ(Lines(text).size(), 1u) << text;
    // A strict reader: a stray byte that is not UTF-8 or a raw control character makes Python
    // fail. Its error text goes to py.txt as well and so appears in the failed comparison.
    const std::string py = "import json,sys\n"
                           "d=json.loads(open('r.json',encoding='utf-8').read())\n"
                           "print(d['status'], d['source'].encode('latin-1','replace')[:4].decode(), d['target_size'])\n";
    velmaro::test::WriteFileBytes(dir_ / "check.py", Bytes(py.begin(), py.end()));
    velmaro::test::RunCommand("cd " + Quote(dir_.path().string()) + " && python3 check.py >py.txt 2>&1");
    EXPECT_EQ(ReadText(dir_ / "py.txt"), "written src/ [8, 8]\n");
    EXPECT_NE(text.find(R"(q\"uo\\te\u000a\u00ff\u0001)" "\xd0\xbc"), std::string::npos) << text;
}

}  // namespace

namespace {

// A report that loses lines (a full disk) makes the run end with status 1
// and say so; a run that cannot start leaves an earlier report as it was.
TEST_F(Collections, ReportLossIsAFailureAndAnEarlierReportSurvivesARefusedRun) {
    Write("src/a.jpg", PlainJpeg(16, 16));
    fs::create_directories(dir_ / "out");
    // /dev/full can be opened, but writes to it fail with "no space left", so the loss shows up
    // while the report is being written and not at the start.
    const CliRun full = RunIn(dir_.path(), {"src", "--size", "px:8", "--report", "/dev/full", "-o", "out"});
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("--report: lines were lost: No space left on device"), std::string::npos) << full.err;
    // Losing the report does not cost the pictures.
    EXPECT_TRUE(fs::exists(dir_ / "out" / "a_thumb.jpg"));

    const std::string earlier = "{\"index\":0}\n";
    velmaro::test::WriteFileBytes(dir_ / "r.json", Bytes(earlier.begin(), earlier.end()));
    // The output folder does not exist, which stops the run. The report must not have been emptied
    // by then, so it may be opened for writing only after such checks.
    const CliRun refused = RunIn(dir_.path(), {"src", "--report", "r.json", "-o", "missing"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(ReadText(dir_ / "r.json"), earlier);
}

// The sizes of a dry run, from the headers alone, are the sizes the real
// run writes.
TEST_F(Collections, DryRunSizesFromHeadersMatchTheRealRun) {
    Write("src/a.png", velmaro::test::ReadFileBytes(velmaro::test::TestData("pngsuite") / "basn2c08.png"));
    Write("src/b.jpg", WithSegments(PlainJpeg(64, 32), {Segment(0xE1, Exif(6, false))}));
    TBitmap bmp = velmaro::test::MakePhotoLike(40, 10);
    fs::create_directories(dir_ / "src");
    bmp.SaveToFile(dir_ / "src/c.bmp");
    Write("src/d.jpg", PlainJpeg(12, 6));
    fs::create_directories(dir_ / "out");
    const std::vector<std::string> args = {"src", "--size", "px:16", "--only-shrink", "-o", "out"};
    auto with = [&](const std::string& extra) {
        std::vector<std::string> a = args;
        a.push_back(extra);
        return a;
    };
    const CliRun dry = RunIn(dir_.path(), with("--dry-run"));
    ASSERT_EQ(dry.status, 0) << dry.err;
    // The PNG is 32x32 and becomes 16x16. b.jpg is 64x32 but tagged 6, so it counts as 32x64 and
    // gives 8x16; the BMP of 40x10 gives 16x4. d.jpg is within 16 already and keeps its 12x6.
    EXPECT_EQ(dry.out, "out/a_thumb.jpg\t16x16\nout/b_thumb.jpg\t8x16\nout/c_thumb.jpg\t16x4\nout/d_thumb.jpg\t12x6\n");
    std::vector<std::string> a = args;
    // With "-" the report goes to stdout, where RunIn picks it up.
    a.insert(a.end(), {"--report", "-"});
    const CliRun real = RunIn(dir_.path(), a);
    ASSERT_EQ(real.status, 0) << real.err;
    std::string sizes;
    for (const auto& line : Lines(real.out)) {
        // The searched text has 15 characters, so this lands on the first digit. "8,16" up to the
        // bracket is then turned into "8x16" to match the dry run's style.
        const auto at = line.find("\"target_size\":[") + 15;
        std::string s = line.substr(at, line.find(']', at) - at);
        std::replace(s.begin(), s.end(), ',', 'x');
        sizes += s + "\n";
    }
    EXPECT_EQ(sizes, "16x16\n8x16\n16x4\n12x6\n");
    // Run again: the dry run says what it would replace.
    const CliRun again = RunIn(dir_.path(), {"src", "--overwrite", "always", "-o", "out", "--dry-run"});
    // No --size was given this time, so the size shown is the default one, and without
    // --only-shrink the 32x32 source is enlarged to it.
    EXPECT_NE(again.out.find("out/a_thumb.jpg\t100x100\treplaces an existing file\n"), std::string::npos) << again.out;
}

}  // namespace

namespace {

// A picture to be turned is never streamed, and turned whole it is held
// twice: the memory estimate counts both.
TEST_F(Collections, MemoryEstimateCountsTurning) {
    const Bytes plain = PlainJpeg(1600, 1200);  // a few megabytes decoded, so the estimates pass 1 MB
    Write("up.jpg", plain);
    // The same compressed picture as up.jpg with only the tag added, so a difference between the
    // two estimates comes from the turning.
    Write("six.jpg", WithSegments(plain, {Segment(0xE1, Exif(6, false))}));
    fs::create_directories(dir_ / "out");
    // The limit of 1 MB is set low to make the program refuse and name its estimate. The number
    // starts 12 characters into the match, after "needs about "; -1 means that no such message
    // came.
    auto needs = [&](const std::string& file, const std::string& size) {
        const CliRun r = RunIn(dir_.path(), {file, "--size", size, "--memory-limit", "1M", "-o", "out"});
        const auto at = r.err.find("needs about ");
        return at == std::string::npos ? -1L : std::stol(r.err.substr(at + 12));
    };
    EXPECT_GT(needs("six.jpg", "none"), needs("up.jpg", "none"));
    EXPECT_GT(needs("six.jpg", "px:100"), needs("up.jpg", "px:100"));
    // Shows that the smaller figure of the comparison above was a real estimate and not the -1 of
    // a missing message.
    EXPECT_GT(needs("up.jpg", "px:100"), 0);
}

}  // namespace
