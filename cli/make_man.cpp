// Writes the manual page velmaro-batch(1) from the text of --help, so the
// two cannot drift apart. Usage: make_man OUTPUT
//
// The help text's shape: the usage line, a description, then headed blocks
// ("Options:", "Exit status:") of entries "  TAG   text" whose text may go on
// in lines indented to the text's column.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/help_text.h"

namespace {

// roff text: backslashes doubled, hyphens as minus signs (options), a
// leading dot or quote made harmless.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string Trim(const std::string& s) {
    const auto a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_man OUTPUT\n";
        return 2;
    }
    std::istringstream in(velmaro::cli::kHelpText);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ostringstream man;
    man << ".TH VELMARO-BATCH 1 \"\" \"velmaro 4.1\" \"User Commands\"\n";
    man << ".SH NAME\nvelmaro\\-batch \\- resize and convert images in a batch\n";
    std::size_t i = 0;
    const std::string usage = "Usage: velmaro-batch ";
    if (!lines.empty() && lines[0].rfind(usage, 0) == 0) {
        man << ".SH SYNOPSIS\n.B velmaro\\-batch\n" << Roff(lines[0].substr(usage.size())) << "\n";
        i = 1;
    }
    man << ".SH DESCRIPTION\n";
    for (; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) {
            man << ".PP\n";
        } else if (line[0] != ' ' && line.back() == ':') {
            std::string head = line.substr(0, line.size() - 1);
            for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            man << ".SH " << head << "\n";
        } else if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
            // An entry: the tag up to two blanks, then its text.
            const auto gap = line.find("  ", 2);
            man << ".TP\n.B " << Roff(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2)) << "\n";
            if (gap != std::string::npos) man << Roff(Trim(line.substr(gap))) << "\n";
        } else {
            man << Roff(Trim(line)) << "\n";
        }
    }
    man << ".SH SEE ALSO\n.BR velmaro (1)\n";
    std::ofstream out(argv[1], std::ios::binary);
    out << man.str();
    return out.good() ? 0 : 1;
}
