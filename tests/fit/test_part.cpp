// The part's texts: numbers the device reads back exactly, the model card,
// and the part file written whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/number_parser.h"
#include "part.h"

namespace fit {
namespace {

namespace fs = std::filesystem;

// Checks how a part becomes text and how that text reaches the disk. The number and model card
// tests work in memory; the PartFile tests each get an empty folder of their own and count its
// entries afterwards, so that a leftover temporary file shows. Refused writes arrive as an
// InputError whose text begins with the path.
TEST(PartText, ShortestTextReadsBackExactly) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{600.0, "600"},     {1e-5, "1e-05"},  {0.99, "0.99"},         {-40.0, "-40"},
                          {0.0, "0"},         {300e6, "3e+08"}, {2.5e-9, "2.5e-09"},    {1.0 / 3.0, "0.3333333333333333"},
                          {1.8083091654594752, "1.8083091654594752"}};
    for (const Case& c : cases) {
        EXPECT_EQ(shortest_text(c.value), c.text);
        double back = 0.0;
        ASSERT_TRUE(diode::ParseParameterNumber(shortest_text(c.value).c_str(), &back)) << c.text;
        // Compared with EXPECT_EQ, not within a margin: losing the last bit fails. The last value
        // needs all its 17 digits, while 1/3 gets by with 16.
        EXPECT_EQ(back, c.value) << c.text;
    }
}

TEST(PartText, ModelCardHoldsOnlyTheParametersSet) {
    Part p;
    p.set(Param::TAU, 2e-6);
    p.set(Param::ISAT0, 1e-9);
    // TAU was set first but ISAT0 is printed first, so the order of the card does not follow the
    // order of the set calls.
    EXPECT_EQ(p.model_card("D8"), ".model D8 D(\n+ ISAT0=1e-09\n+ TAU=2e-06)\n");
    EXPECT_DOUBLE_EQ(p.value(Param::RB), 1e-3) << "a parameter not set has its default text";
}

class PartFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders; remove_all then clears what an earlier run with the same id may have left.
        dir = fs::temp_directory_path() / fmt::format("fit_part_{}", ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
    fs::path dir;
};

TEST_F(PartFile, ReplacesTheOldPartWholeAndLeavesNoTemporaryFile) {
    const fs::path part = dir / "p.lib";
    // The unnamed stream closes at the end of this statement, so the old text is in the file
    // before the new write. Being longer, it would leave a tail if it were overwritten without
    // truncation.
    std::ofstream(part) << "an old part that is longer than the new one\n";
    write_file_atomically(part.string(), "new\n");
    std::stringstream text;
    text << std::ifstream(part).rdbuf();
    EXPECT_EQ(text.str(), "new\n");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(PartFile, FolderThatDoesNotExistIsAnInputErrorNamingThePath) {
    const std::string path = (dir / "missing" / "p.lib").string();
    try {
        write_file_atomically(path, "x\n");
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), path + ": cannot be written");
    }
    // The missing folder was not created on the way.
    EXPECT_EQ(entries(), 0u);
}

// A part file goes only where nothing or a regular file stands: a FIFO or
// a link at the path is refused and left as it was.
TEST_F(PartFile, WhatIsNoRegularFileIsRefusedAndKept) {
    // Opening a FIFO for writing blocks until a reader comes, so the refusal has to happen without
    // such an open, or this test would hang.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "keep.lib") << "keep\n";
    fs::create_symlink(dir / "keep.lib", dir / "link.lib");
    // The link leads to a regular file, so a check that followed it would find nothing to refuse.
    const std::pair<const char*, const char*> cases[] = {{"fifo", "a FIFO"}, {"link.lib", "a symbolic link"}};
    for (const auto& [name, what] : cases) {
        const std::string path = (dir / name).string();
        try {
            write_file_atomically(path, "x\n");
            ADD_FAILURE() << path;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), path + ": cannot be written: it is " + what);
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.lib"));
    std::stringstream text;
    text << std::ifstream(dir / "keep.lib").rdbuf();
    EXPECT_EQ(text.str(), "keep\n");
    // The FIFO, the link and its target: nothing was added or removed.
    EXPECT_EQ(entries(), 3u);
}

}  // namespace
}  // namespace fit
