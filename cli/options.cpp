/*
 * Turns the arguments into a checked CommandLine, or throws UsageError with a message for the
 * user. ParseCommandLine works in stages: one pass splits flags from values and checks each value,
 * a settings file is then read over the default options, the job flags kept as small functions are
 * run over the result, and last come the checks that need the whole line. The helpers before it
 * each handle one kind of text, such as bounded numbers, memory sizes or file lists. Lists are
 * read during the pass, so their names join the sources at the flag's place.
 */
#include "cli/options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "cli/help_text.h"
#include "engine/settings_record.h"
#include "platform/errors.h"

namespace velmaro::cli {

namespace {

std::string Lower(std::string s) {
    // The cast is needed: tolower takes unsigned char values or EOF, and a byte from 0x80 up can
    // be negative as a plain char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A positive decimal number within [lo, hi]; the message names the flag.
long Number(const std::string& flag, const std::string& text, long lo, long hi) {
    // Nine digits at most, so stol cannot overflow even a 32-bit long. Signs and blanks are
    // refused, leading zeros are not: "007" gives 7.
    const bool digits = !text.empty() && text.size() <= 9 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const long v = digits ? std::stol(text) : -1;
    if (!digits || v < lo || v > hi)
        throw UsageError{flag + ": '" + text + "' is not a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi)};
    return v;
}

// A size with an optional K, M or G suffix (powers of 1024; no suffix:
// bytes), at least 1 MB.
std::uint64_t MemorySize(const std::string& flag, const std::string& text) {
    // The suffix is cut from a copy, so the message can show the text as given.
    std::string digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
        const std::uint64_t units[] = {1ULL << 10, 1ULL << 20, 1ULL << 30};
        const char* letters = "KMG";
        // last keeps the original final character, so at most one suffix is removed: "5MK" becomes
        // "5M", which then fails the digit test.
        for (int k = 0; k < 3; ++k)
            if (last == letters[k]) {
                unit = units[k];
                digits.pop_back();
            }
    }
    const bool ok = !digits.empty() && digits.size() <= 15 &&
                    std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::uint64_t bytes = ok ? std::stoull(digits) * unit : 0;
    // The division catches a product that wrapped round 64 bits: 999999999999999G does not divide
    // back to its digits. !ok must come first, since stoull would throw its own exception on text
    // without digits. "1024K" is exactly 1048576 and passes; "1023K" is 1047552 and does not.
    if (!ok || bytes < (1ULL << 20) || bytes / unit != std::stoull(digits))
        throw UsageError{flag + ": '" + text + "' is not a size of at least 1M (a number with K, M or G)"};
    return bytes;
}

// Appends the paths of a list, one per line, to files. Names added before a throw stay there;
// ParseCommandLine drops its whole result in that case.
void ReadList(const std::string& path, std::vector<std::string>& files) {
    const std::string shown = path == "-" ? "standard input" : "'" + path + "'";
    // A line that could be no path at all (longer than the longest path the
    // system takes, a line ending and a byte-order mark) ends the reading at
    // once: a list without line ends (/dev/zero, say) is never held.
    constexpr std::size_t kLongestLine = PATH_MAX - 1 + 1 + 3;
    // Returns false only at the end of input with nothing read, so a last line without a line
    // ending still counts. The length is tested before a byte is added: with a PATH_MAX of 4096 a
    // line may hold 4099 bytes here, and the next one throws. The tighter limit on the path itself
    // follows in take.
    auto readLine = [&](std::istream& in, std::string& line, std::size_t number) {
        line.clear();
        std::streambuf* buf = in.rdbuf();
        for (;;) {
            const int c = buf->sbumpc();
            if (c == std::char_traits<char>::eof()) {
                in.setstate(std::ios::eofbit);
                return !line.empty();
            }
            if (c == '\n') return true;
            if (line.size() == kLongestLine)
                throw UsageError{"--files-from: " + shown + " line " + std::to_string(number) +
                                 " is longer than the longest path (" + std::to_string(PATH_MAX - 1) + " bytes)"};
            line.push_back(static_cast<char>(c));
        }
    };
    auto take = [&](std::istream& in) {
        std::string line;
        std::size_t number = 0;
        while (readLine(in, line, number + 1)) {
            // Blank lines are counted too, so the number in a message matches the line in the
            // file.
            ++number;
            // The carriage return goes first, so that a blank line with a Windows ending is seen
            // as blank below and a path does not end in '\r'. Other blanks round a path are kept
            // as part of it.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A list saved by a Windows editor may start with a byte-order mark.
            if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
            // Blank lines, also ones of spaces and tabs only, name no file.
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            // A path is handed to the system up to its first NUL: another file.
            if (line.find('\0') != std::string::npos)
                throw UsageError{"--files-from: " + shown + " line " + std::to_string(number) + " holds a NUL byte"};
            // Tested again without the mark and the carriage return, which readLine had to leave
            // room for.
            if (line.size() > PATH_MAX - 1)
                throw UsageError{"--files-from: " + shown + " line " + std::to_string(number) +
                                 " is longer than the longest path (" + std::to_string(PATH_MAX - 1) + " bytes)"};
            files.push_back(line);
        }
        // A read error (a folder given as the list, say) is no end of list.
        if (in.bad() || !in.eof())
            throw UsageError{"--files-from: cannot read " + shown + ": " + SystemMessage(errno)};
    };
    if (path == "-") {
        take(std::cin);
        return;
    }
    std::error_code ec;
    // A folder is refused before the open, with the system's own message for it. ec is not looked
    // at: a path that cannot be examined goes on to the open, which reports the reason.
    if (std::filesystem::is_directory(path, ec))
        throw UsageError{"--files-from: cannot read '" + path + "': " + SystemMessage(EISDIR)};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError{"--files-from: cannot read '" + path + "': " + SystemMessage(errno)};
    take(in);
}

// The characters the window program's name fields take: ASCII letters and
// digits, '-', '.', '_', and letters beyond ASCII (any UTF-8 sequence).
// Never '/', spaces, control characters or shell and Windows specials.
bool NameTextAllowed(const std::string& text) {
    // i stands on the first byte of a character at each turn. Empty text passes, so the caller
    // refuses it beforehand.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                            c == '.' || c == '_';
            if (!ok) return false;
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence of 2 to 4 bytes, no overlong forms,
        // no surrogates, nothing beyond U+10FFFF.
        const int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // The length must be checked before the bytes that follow are read.
        if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) return false;
        for (int k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0xC0) != 0x80) return false;
        const auto c1 = static_cast<unsigned char>(text[i + 1]);
        // The second byte settles what the first leaves open: E0 80 would be overlong, ED A0
        // begins the surrogates at U+D800, F0 80 is overlong, and F4 90 would be U+110000.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// Goes by the name, not the content. Only the last part of the path is searched, so the dot in
// "art.v2/logo" is not taken for an extension.
bool LogoExtensionKnown(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = Lower(name.substr(dot));
    for (const char* e : {".psd", ".pdd", ".psp", ".png", ".pcx", ".bmp"})
        if (ext == e) return true;
    return false;
}

}  // namespace

const char* HelpText() { return kHelpText; }

// Parses the arguments without the program's name. Bad values are reported while the arguments are
// read, in their order; missing sources or a missing output folder come last, when the whole line
// is known.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    std::optional<std::string> settingsPath;
    // Explicit flags are applied over the settings file, whatever their order.
    std::vector<std::function<void(JobOptions&)>> explicitFlags;
    // These record that a flag was given, so that a gap in the settings file is accepted when a
    // flag fills it.
    bool haveFormat = false, haveQuality = false, haveSize = false, haveName = false, haveCorner = false,
         haveOverwrite = false;
    // Kept for the range check at the end, since the number of files is not known until every
    // argument is read.
    std::optional<long long> numberFrom;
    // Held apart from explicitFlags and written after the settings file, so these three follow the
    // command line alone.
    bool autoOrient = true, keepMetadata = false, onlyShrink = false;

    bool endOfOptions = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "-" alone and an empty argument count as file names. The empty test must stand before
        // a[0].
        if (endOfOptions || a == "-" || a.empty() || a[0] != '-') {
            cl.files.push_back(a);
            continue;
        }
        if (a == "--") {
            endOfOptions = true;
            continue;
        }
        // "--size=px:800" splits into "--size" and "px:800", "-j4" into "-j" and "4". The first
        // '=' splits, so a value may hold further ones. "--output=" has an inline value that is
        // empty, which differs from having none.
        std::string flag = a, value;
        bool inlineValue = false;
        if (a.rfind("--", 0) == 0) {
            const auto eq = a.find('=');
            if (eq != std::string::npos) {
                flag = a.substr(0, eq);
                value = a.substr(eq + 1);
                inlineValue = true;
            }
        } else if (a.size() > 2) {  // -jN, -oDIR
            flag = a.substr(0, 2);
            value = a.substr(2);
            inlineValue = true;
        }
        // Without an inline value this consumes the next argument, even one that starts with '-':
        // "-o -q" names the folder "-q". It moves i, so each branch calls it once.
        auto takeValue = [&]() -> std::string {
            if (inlineValue) return value;
            if (i + 1 >= args.size()) throw UsageError{flag + " needs a value"};
            return args[++i];
        };
        // A switch given a value ("--progress=no", "-qx") is refused rather
        // than read as the switch alone.
        const bool isSwitch = flag == "--help" || flag == "-h" || flag == "--version" || flag == "--progress" ||
                              flag == "--quiet" || flag == "-q" || flag == "-r" || flag == "--recursive" ||
                              flag == "--auto-orient" || flag == "--no-auto-orient" || flag == "--keep-metadata" ||
                              flag == "--only-shrink" || flag == "--dry-run";
        // This also refuses grouped short switches: "-qr" reads as "-q" with the value "r".
        if (isSwitch && inlineValue) throw UsageError{flag + " takes no value ('" + a + "')"};
        if (flag == "--help" || flag == "-h") {
            cl.help = true;
        } else if (flag == "--version") {
            cl.version = true;
        } else if (flag == "-o" || flag == "--output") {
            cl.outputFolder = takeValue();
            if (cl.outputFolder.empty()) throw UsageError{flag + ": the folder name is empty"};
        } else if (flag == "--format") {
            // The comparison ignores case; given keeps the user's spelling for the message.
            const std::string given = takeValue(), v = Lower(given);
            OutputFormat f;
            if (v == "bmp") f = OutputFormat::Bmp;
            else if (v == "jpg" || v == "jpeg") f = OutputFormat::Jpg;
            else if (v == "gif") f = OutputFormat::Gif;
            else if (v == "tga") f = OutputFormat::Tga;
            else if (v == "tif" || v == "tiff") f = OutputFormat::Tiff;
            else if (v == "png") f = OutputFormat::Png;
            else throw UsageError{"--format: '" + given + "' is not one of bmp, jpg, gif, tga, tif, png"};
            haveFormat = true;
            explicitFlags.push_back([f](JobOptions& o) { o.format = f; });
        } else if (flag == "--quality") {
            const long q = Number("--quality", takeValue(), 10, 100);
            haveQuality = true;
            explicitFlags.push_back([q](JobOptions& o) { o.qualityText = std::to_string(q); });
        } else if (flag == "--filter") {
            // The position in this table is what is stored, so "lanczos3" gives 5. Reordering the
            // names would change what filterIndex receives, and a new name also needs the loop's
            // bound raised.
            static const char* names[] = {"box", "hermite", "triangle", "bell", "bspline", "lanczos3", "mitchell"};
            const std::string given = takeValue(), v = Lower(given);
            int index = -1;
            for (int k = 0; k < 7; ++k)
                if (v == names[k]) index = k;
            if (index < 0)
                throw UsageError{"--filter: '" + given + "' is not one of box, hermite, triangle, bell, bspline, lanczos3, mitchell"};
            explicitFlags.push_back([index](JobOptions& o) { o.filterIndex = index; });
        } else if (flag == "--size") {
            const std::string given = takeValue(), v = Lower(given);
            const auto colon = v.find(':');
            // Without a colon, substr up to npos makes kind the whole text; the branches therefore
            // test colon as well, so that "cm" without a number is refused.
            const std::string kind = v.substr(0, colon), num = colon == std::string::npos ? "" : v.substr(colon + 1);
            std::function<void(JobOptions&)> set;
            if (v == "none") {
                set = [](JobOptions& o) { o.size = SizeRule::NoSize; };
            } else if (kind == "px" && colon != std::string::npos) {
                // Going through a number and back drops leading zeros: "px:0800" stores "800".
                const auto n = std::to_string(Number("--size px", num, 1, 9999));
                set = [n](JobOptions& o) { o.size = SizeRule::Pixels; o.sMaks = n; };
            } else if (kind == "percent" && colon != std::string::npos) {
                const auto n = std::to_string(Number("--size percent", num, 1, 999));
                set = [n](JobOptions& o) { o.size = SizeRule::Percent; o.sProc = n; };
            } else if (kind == "cm" && colon != std::string::npos) {
                const auto n = std::to_string(Number("--size cm", num, 1, 999));
                set = [n](JobOptions& o) { o.size = SizeRule::Centimetres; o.sm = n; };
            } else if (kind == "mm" && colon != std::string::npos) {
                const auto n = std::to_string(Number("--size mm", num, 1, 9999));
                set = [n](JobOptions& o) { o.size = SizeRule::Millimetres; o.mm = n; };
            } else if (v.find('x') != std::string::npos && colon == std::string::npos) {
                // "800x600" splits at index 3 into "800" and "600". A second 'x' ends up in the
                // height, where Number refuses it.
                const auto x = v.find('x');
                const auto w = std::to_string(Number("--size width", v.substr(0, x), 1, 9999));
                const auto h = std::to_string(Number("--size height", v.substr(x + 1), 1, 9999));
                set = [w, h](JobOptions& o) { o.size = SizeRule::User; o.sWidth = w; o.sHeight = h; };
            } else {
                throw UsageError{"--size: '" + given + "' is not none, px:N, percent:N, cm:N, mm:N or WxH"};
            }
            haveSize = true;
            explicitFlags.push_back(set);
        } else if (flag == "--name") {
            const std::string v = takeValue();
            const auto colon = v.find(':');
            // Only the kind is lowered; the text after the first colon keeps its case, as it goes
            // into file names.
            const std::string kind = Lower(v.substr(0, colon));
            const std::string text = colon == std::string::npos ? "" : v.substr(colon + 1);
            std::function<void(JobOptions&)> set;
            if (colon == std::string::npos && kind == "thumb") {
                set = [](JobOptions& o) { o.naming = NamingRule::AddThumb; };
            } else if (colon == std::string::npos && kind == "keep") {
                set = [](JobOptions& o) { o.naming = NamingRule::NoChange; };
            } else if (colon == std::string::npos && kind == "number") {
                set = [](JobOptions& o) { o.naming = NamingRule::NumAuto; };
            } else if (kind == "number-from" && colon != std::string::npos) {
                const bool neg = !text.empty() && text[0] == '-';
                const std::string digits = neg ? text.substr(1) : text;
                // Ten digits cover the whole int range and fit a long long, so stoll cannot throw.
                // "9999999999" passes here and is stopped by the INT_MAX test.
                const bool ok = !digits.empty() && digits.size() <= 10 &&
                                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
                const long long n = ok ? (neg ? -std::stoll(digits) : std::stoll(digits)) : 0;
                if (!ok || n < INT_MIN || n > INT_MAX)
                    throw UsageError{"--name number-from: '" + text + "' is not a whole number from " +
                                     std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX)};
                numberFrom = n;
                const std::string t = std::to_string(n);
                set = [t](JobOptions& o) { o.naming = NamingRule::NumFrom; o.newCifr = t; };
            } else if ((kind == "word" || kind == "prefix") && colon != std::string::npos) {
                if (text.empty()) throw UsageError{"--name " + kind + ": the text is empty"};
                // NameTextAllowed would refuse '/' too; testing it first gives the more exact
                // message.
                if (text.find('/') != std::string::npos)
                    throw UsageError{"--name " + kind + ": '" + text + "' contains \"/\""};
                if (!NameTextAllowed(text))
                    throw UsageError{"--name " + kind + ": '" + text +
                                     "' may hold only letters, digits, '-', '.' and '_'"};
                if (kind == "word")
                    set = [text](JobOptions& o) { o.naming = NamingRule::AddWord; o.newName = text; };
                else
                    set = [text](JobOptions& o) { o.naming = NamingRule::Prefix; o.prefix = text; };
            } else {
                throw UsageError{"--name: '" + v + "' is not thumb, keep, number, number-from:N, word:TEXT or prefix:TEXT"};
            }
            haveName = true;
            explicitFlags.push_back(set);
        } else if (flag == "--overwrite") {
            // Goes straight into cl, not through explicitFlags; haveOverwrite is what keeps the
            // settings file from replacing it later.
            const std::string given = takeValue(), v = Lower(given);
            if (v == "ask") cl.overwrite = Overwrite::Ask;
            else if (v == "always") cl.overwrite = Overwrite::Always;
            else if (v == "never") cl.overwrite = Overwrite::Never;
            else throw UsageError{"--overwrite: '" + given + "' is not one of ask, always, never"};
            haveOverwrite = true;
        } else if (flag == "--logo") {
            const std::string path = takeValue();
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec))
                throw UsageError{std::filesystem::exists(path, ec) ? "--logo: '" + path + "' is not a file"
                                                                   : "--logo: no such file: '" + path + "'"};
            if (!LogoExtensionKnown(path))
                throw UsageError{"--logo: '" + path + "' is not a BMP, PNG, PCX, PSD, PDD or PSP file"};
            explicitFlags.push_back([path](JobOptions& o) { o.logo = true; o.logoFile = path; });
        } else if (flag == "--logo-corner") {
            const std::string given = takeValue(), v = Lower(given);
            LogoCorner c;
            if (v == "top-left") c = LogoCorner::TopLeft;
            else if (v == "top-right") c = LogoCorner::TopRight;
            else if (v == "bottom-left") c = LogoCorner::BottomLeft;
            else if (v == "bottom-right") c = LogoCorner::BottomRight;
            else throw UsageError{"--logo-corner: '" + given + "' is not one of top-left, top-right, bottom-left, bottom-right"};
            haveCorner = true;
            explicitFlags.push_back([c](JobOptions& o) { o.corner = c; });
        } else if (flag == "--settings") {
            // The file is taken only from the "--settings=FILE" form. In "--settings FILE" the
            // default path is used and FILE becomes a source file.
            settingsPath = inlineValue ? value : DefaultSettingsPath().string();
            if (settingsPath->empty()) throw UsageError{"--settings: the file name is empty"};
        } else if (flag == "--files-from") {
            const std::string list = takeValue();
            // The first list reads standard input to its end, so a second one would find nothing
            // there.
            if (list == "-") {
                if (cl.listFromStdin) throw UsageError{"--files-from: standard input is given twice"};
                cl.listFromStdin = true;
            }
            ReadList(list, cl.files);
        } else if (flag == "--memory-limit") {
            cl.memoryLimit = MemorySize(flag, takeValue());
        } else if (flag == "-j" || flag == "--jobs") {
            cl.jobs = static_cast<int>(Number(flag, takeValue(), 1, 1024));
        } else if (flag == "-r" || flag == "--recursive") {
            cl.recursive = true;
        } else if (flag == "--auto-orient" || flag == "--no-auto-orient") {
            // The later of the two flags wins.
            autoOrient = flag == "--auto-orient";
        } else if (flag == "--keep-metadata") {
            keepMetadata = true;
        } else if (flag == "--only-shrink") {
            onlyShrink = true;
        } else if (flag == "--dry-run") {
            cl.dryRun = true;
        } else if (flag == "--report") {
            cl.reportPath = takeValue();
            if (cl.reportPath.empty()) throw UsageError{"--report: the file name is empty"};
        } else if (flag == "--shard") {
            const std::string v = takeValue();
            const auto slash = v.find('/');
            if (slash == std::string::npos) throw UsageError{"--shard: '" + v + "' is not K/N"};
            // N is read first because it is the upper limit for K: "2/4" gives n = 4 and k = 2,
            // while "5/4" is refused. N is at least 1, so a shardCount above 0 marks a sharded run
            // below.
            const long n = Number("--shard N", v.substr(slash + 1), 1, 1000000);
            const long k = Number("--shard K", v.substr(0, slash), 1, n);
            cl.shardIndex = static_cast<int>(k);
            cl.shardCount = static_cast<int>(n);
        } else if (flag == "--progress") {
            cl.progress = ProgressMode::On;
        } else if (flag == "--quiet" || flag == "-q") {
            cl.quiet = true;
            // The later flag decides progress, but quiet stays set: "--quiet --progress" ends
            // quiet with progress on.
            cl.progress = ProgressMode::Off;
        } else {
            throw UsageError{"unknown option '" + a + "'"};
        }
    }
    // Help and version need neither sources nor an output folder, so the checks below are passed
    // over. A bad flag anywhere on the line has still been reported by now.
    if (cl.help || cl.version) return cl;

    JobOptions o;  // the defaults of a fresh start
    if (settingsPath) {
        try {
            if (!ReadSettingsFile(*settingsPath, o, false))
                throw UsageError{"--settings: no settings file at '" + *settingsPath + "'"};
        } catch (const Exception& e) {
            throw UsageError{"--settings: '" + *settingsPath + "': " + e.Message()};
        }
        // A settings file yields always or ask; never can come from the flag, or from the shard
        // rule below.
        if (!haveOverwrite) cl.overwrite = o.replaceWithoutWarning ? Overwrite::Always : Overwrite::Ask;
        // A damaged file can leave a group with nothing chosen; the command
        // line never guesses.
        auto missing = [&](const char* what, const char* flagName) {
            return UsageError{"--settings: '" + *settingsPath + "' chooses no " + what + "; give " + flagName};
        };
        // o holds only defaults and file values at this point, so the have flags must tell whether
        // an explicit flag will fill the gap.
        if (o.format == OutputFormat::None && !haveFormat) throw missing("output format", "--format");
        if (o.naming == NamingRule::None && !haveName) throw missing("naming rule", "--name");
        if (o.size == SizeRule::None && !haveSize) throw missing("size rule", "--size");
    }
    // Run in the order given, so a repeated flag ends with its last value: "--format png --format
    // jpg" leaves Jpg.
    for (const auto& set : explicitFlags) set(o);
    // Must follow the flags, since they can create the need: a file that chose PNG and no quality
    // becomes incomplete with "--format jpg". The logo check below follows for the same reason, as
    // --logo can switch the logo on.
    if (settingsPath && o.format == OutputFormat::Jpg && o.QualityItemText().empty() && !haveQuality)
        throw UsageError{"--settings: '" + *settingsPath + "' chooses no JPEG quality; give --quality"};
    if (settingsPath && o.logo && o.corner == LogoCorner::None && !haveCorner)
        throw UsageError{"--settings: '" + *settingsPath + "' chooses no logo corner; give --logo-corner"};
    cl.overwriteGiven = haveOverwrite || settingsPath.has_value();
    // Shards run unattended: nobody answers a question. Not given, the mode
    // is never; asked for, it is refused.
    if (cl.shardCount > 0 && cl.overwrite == Overwrite::Ask) {
        // A settings file counts as asking: one that does not replace without warning, used with
        // --shard and no --overwrite, ends here and does not fall back to never.
        if (cl.overwriteGiven)
            throw UsageError{"--shard: shards run unattended; give --overwrite always or never, not ask"};
        cl.overwrite = Overwrite::Never;
    }
    if (cl.dryRun && !cl.reportPath.empty()) throw UsageError{"--report: a dry run writes nothing, also no report"};
    o.autoOrient = autoOrient;
    o.keepMetadata = keepMetadata;
    o.onlyShrink = onlyShrink;
    // Set from the final mode, so the two fields are opposites whatever the file held. Never
    // counts as warning here; cl.overwrite tells it from ask.
    o.warnBeforeReplace = cl.overwrite != Overwrite::Always;
    o.replaceWithoutWarning = cl.overwrite == Overwrite::Always;
    cl.options = o;

    if (cl.files.empty()) throw UsageError{"no source files given"};
    if (cl.outputFolder.empty()) throw UsageError{"no output folder given (-o DIR)"};
    // Written to cl.options after the copy from o; set earlier, it would be overwritten by that
    // copy.
    cl.options.outputFolder = cl.outputFolder;
    // The last number is start + count - 1, computed in long long so that it cannot overflow: from
    // 2147483647 one file fits and two do not. files is not empty here, so the count is at least
    // 1.
    if (numberFrom && *numberFrom + static_cast<long long>(cl.files.size()) - 1 > INT_MAX)
        throw UsageError{"--name number-from: numbering " + std::to_string(cl.files.size()) + " files from " +
                         std::to_string(*numberFrom) + " runs past " + std::to_string(INT_MAX)};
    return cl;
}

}  // namespace velmaro::cli
