// The manual page and the bash completion of velmaro-batch against the
// program's own --help.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using velmaro::test::TempDir;

namespace {

// The running test binary is located through /proc/self/exe, so this needs Linux. Two parents up
// from it is the build tree, whose cli folder holds the program and its manual page.
fs::path BuildCli() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cli"; }
fs::path SourceCli() { return velmaro::test::TestDataDir().parent_path().parent_path() / "cli"; }

// The exit status and stderr are dropped, so a command that fails shows up in the tests as missing
// text. Each call writes the same out.txt in dir, and the text is read back before the next one.
std::string Output(const std::string& command, const TempDir& dir) {
    const fs::path out = dir / "out.txt";
    velmaro::test::RunCommand(command + " >" + out.string() + " 2>/dev/null");
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> LongOptions(const std::string& text) {
    std::set<std::string> out;
    // An option counts at the start of the text or after white space or a comma, so a double
    // hyphen inside a word is passed over. Group 1 leaves that separator out.
    const std::regex option(R"((?:^|[\s,])(--[a-z][a-z-]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

TEST(CliManual, ManualPageHoldsEveryOptionOfHelp) {
    TempDir dir;
    const std::string help = Output((BuildCli() / "velmaro-batch").string() + " --help", dir);
    std::ifstream in(BuildCli() / "velmaro-batch.1");
    ASSERT_TRUE(in) << "no manual page in the build";
    std::string man(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(man.rfind(".TH VELMARO-BATCH 1", 0) == 0);
    // roff writes hyphens as \-.
    man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
    const auto options = LongOptions(help);
    // Without this floor, a help text that came out empty would let the loop below pass without
    // checking anything.
    EXPECT_GT(options.size(), 20u);
    for (const auto& o : options) EXPECT_NE(man.find(o), std::string::npos) << o;
    if (velmaro::test::HaveTool("groff")) {
        const std::string text =
            Output("groff -man -Tutf8 -P-c " + (BuildCli() / "velmaro-batch.1").string() + " | col -b", dir);
        EXPECT_NE(text.find("--keep-metadata"), std::string::npos);
    }
}

TEST(CliManual, BashCompletionOffersTheOptionsAndValues) {
    VELMARO_REQUIRE_TOOL("bash");
    TempDir dir;
    const std::string script = (SourceCli() / "velmaro-batch.bash").string();
    auto complete = [&](const std::string& words, int current) {
        // The program itself is word 0 of COMP_WORDS, so current counts from 1: in "--format p"
        // the word being completed is number 2.
        return Output("bash -c 'source " + script + "; COMP_WORDS=(" + (BuildCli() / "velmaro-batch").string() +
                          " " + words + "); COMP_CWORD=" + std::to_string(current) +
                          "; _velmaro_batch; printf \"%s\\n\" \"${COMPREPLY[@]}\"'",
                      dir);
    };
    EXPECT_EQ(complete("--keep", 1), "--keep-metadata\n");
    EXPECT_EQ(complete("--no", 1), "--no-auto-orient\n");
    EXPECT_EQ(complete("--format p", 2), "png\n");
    EXPECT_EQ(complete("--overwrite a", 2), "ask\nalways\n");
    const auto offered = LongOptions(complete("--", 1));
    const auto help = LongOptions(Output((BuildCli() / "velmaro-batch").string() + " --help", dir));
    // Comparing whole sets catches both an option the completion lacks and one the help no longer
    // names.
    EXPECT_EQ(offered, help);
}

}  // namespace
