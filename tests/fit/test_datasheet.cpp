// The datasheet reader: what a full file holds, and one table of the inputs
// it refuses, each with its FILE:LINE: message.
#include <gtest/gtest.h>

#include "datasheet.h"

namespace fit {
namespace {

// Feeds TOML text to parse_datasheet and checks either the Datasheet it returns or the InputError
// it throws. The second argument is only a label here: no such file is opened, and the label leads
// each error message. kFull leaves out some keys, such as the first forward table's tolerance and
// the recovery's tj, so the first test sees defaults next to given values. Only the last test goes
// through read_datasheet and a path on disk.
constexpr const char* kFull = R"(name = "FRED8"
[[forward]]
tj = 25.0
points = [[8.0, 1.8], [16, 2.3]]
[[forward]]
tj = 150
points = [[8.0, 1.6]]
tolerance = 0.03
[capacitance]
points = [[10.0, 30e-12]]
[[recovery]]
if = 8.0
didt = 300e6
vr = 400.0
qrr = 55e-9
trr = 35e-9
trr_rule = "level 0.25"
qrr_rule = "triangle"
tolerance = { trr = 0.2 }
[thermal]
rth_jc = 2.5
zth_jc = [[1e-3, 0.5], [1e-2, 1.4]]
[package]
stray_l = 0
vrrm = 600.0
)";

TEST(Datasheet, ReadsEverySectionWithItsDefaults) {
    const Datasheet d = parse_datasheet(kFull, "fred.toml");
    EXPECT_EQ(d.name, "FRED8");
    // ASSERT stops the test here if the count is wrong, since the lines below index into the
    // vector.
    ASSERT_EQ(d.forward.size(), 2u);
    EXPECT_EQ(d.forward[0].points.size(), 2u);
    EXPECT_DOUBLE_EQ(d.forward[0].points[1].x, 16.0);
    EXPECT_DOUBLE_EQ(d.forward[0].tolerance, 0.02);
    EXPECT_DOUBLE_EQ(d.forward[1].tj, 150.0);
    EXPECT_DOUBLE_EQ(d.forward[1].tolerance, 0.03);
    ASSERT_TRUE(d.capacitance);
    EXPECT_DOUBLE_EQ(d.capacitance->tolerance, 0.05);
    ASSERT_EQ(d.recovery.size(), 1u);
    const RecoveryTest& r = d.recovery[0];
    // The recovery table states no tj, so 25 is the default.
    EXPECT_DOUBLE_EQ(r.condition.tj, 25.0);
    EXPECT_DOUBLE_EQ(r.condition.didt, 300e6);
    // The tolerance table names only trr: qrr keeps the default 0.05 while trr takes 0.2.
    EXPECT_DOUBLE_EQ(r.qrr->tolerance, 0.05);
    EXPECT_DOUBLE_EQ(r.trr->tolerance, 0.2);
    EXPECT_FALSE(r.irrm);
    // "level 0.25" parses to line = false with the level in b.
    EXPECT_FALSE(r.trr_rule.line);
    EXPECT_DOUBLE_EQ(r.trr_rule.b, 0.25);
    EXPECT_EQ(r.qrr_rule, QrrRule::Triangle);
    ASSERT_TRUE(d.thermal);
    EXPECT_DOUBLE_EQ(d.thermal->rth_jc->tolerance, 0.01);
    EXPECT_DOUBLE_EQ(d.thermal->zth_tolerance, 0.10);
    // Zero is accepted for stray_l; the table below shows that -1e-9 is not.
    EXPECT_EQ(d.stray_l, 0.0);
    EXPECT_EQ(d.vrrm, 600.0);
}

TEST(Datasheet, RefusesBadInputAtItsLine) {
    const std::string recovery = "[[recovery]]\nif = 8\ndidt = 1e8\nvr = 100\n";
    const std::string long_key(50, 'k');
    struct Case {
        std::string text;
        std::string message;
    };
    // A bad value or unknown key is reported at its own line, a missing key at the line of its
    // table's header. The rows for stray_l and the two-word name carry a [thermal] figure because
    // a sheet without any figure is refused for that alone, as the last row shows.
    const Case cases[] = {
        {"name = \n", "d.toml:1: malformed TOML"},
        {"[[forward]]\ntj = \"hot\"\npoints = [[1.0, 0.7]]\n", "d.toml:2: 'tj' must be a number"},
        {"[[forward]]\ntj = -300\npoints = [[1.0, 0.7]]\n", "d.toml:2: 'tj' must be above -273.15 C"},
        {"nmae = \"X\"\n", "d.toml:1: unknown key 'nmae'"},
        {"[capacitance]\npoints = [[1.0, 1e-12]]\nvolts = 3\n", "d.toml:3: unknown key 'volts'"},
        {long_key + " = 1\n", "d.toml:1: unknown key '" + std::string(32, 'k') + "...' (50 bytes)"},
        {"[capacitance]\npoints = [[-1.0, 1e-12]]\n", "d.toml:2: 'points' must be above 0"},
        {"[capacitance]\npoints = [[1.0]]\n", "d.toml:2: each of 'points' must be a pair [x, y]"},
        {"[capacitance]\npoints = []\n", "d.toml:2: 'points' holds no point"},
        {"[capacitance]\npoints = [[1.0, 1e-12]]\ntolerance = { vf = 0.1 }\n", "d.toml:3: unknown key 'vf'"},
        {"[capacitance]\npoints = [[1.0, 1e-12]]\ntolerance = 0\n", "d.toml:3: 'tolerance' must be above 0"},
        {"[[recovery]]\nif = 0\ndidt = 1e8\nvr = 100\nqrr = 1e-9\n", "d.toml:2: 'if' must be above 0"},
        {"[[recovery]]\ndidt = 1e8\nvr = 100\nqrr = 1e-9\n", "d.toml:1: [[recovery]] needs its 'if'"},
        {recovery, "d.toml:1: [[recovery]] gives none of qrr, irrm, trr, softness"},
        {recovery + "qrr = 1e-9\ntrr_rule = \"line 2 1\"\n", "d.toml:6: unknown trr_rule 'line 2 1'"},
        {recovery + "qrr = 1e-9\nqrr_rule = 3\n", "d.toml:6: 'qrr_rule' must be a string"},
        {"[thermal]\nrth_jc = inf\n", "d.toml:2: 'rth_jc' must be finite"},
        {"[thermal]\nrth_jc = nan\n", "d.toml:2: 'rth_jc' must be finite"},
        {"[thermal]\n", "d.toml:1: [thermal] gives neither rth_jc nor zth_jc"},
        {"[thermal]\nzth_jc = [[1e-2, 1.0], [1e-3, 0.5]]\n", "d.toml:2: the times of 'zth_jc' must rise"},
        {"[[forward]]\ntj = 25\n", "d.toml:1: [[forward]] needs its 'points'"},
        {"forward = 3\n", "d.toml:1: forward must be an array of tables ([[forward]])"},
        {"capacitance = 3\n", "d.toml:1: capacitance must be a table"},
        {"[package]\nstray_l = -1e-9\n[thermal]\nrth_jc = 1\n", "d.toml:2: 'stray_l' must not be negative"},
        {"name = \"two words\"\n[thermal]\nrth_jc = 1\n", "d.toml:1: 'name' must be 1 to 64 letters"},
        {"name = \"X\"\n", "d.toml:1: no figure"},
    };
    for (const Case& c : cases) {
        try {
            parse_datasheet(c.text, "d.toml");
            // Reached only when the parser threw nothing. ADD_FAILURE does not leave the loop, so
            // the remaining rows still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InputError& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test: a row
            // may give just the beginning of a longer message.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what() << "\nexpected: " << c.message;
        }
    }
}

TEST(Datasheet, MissingFileIsNamed) {
    try {
        read_datasheet("/nonexistent/sheet.toml");
        ADD_FAILURE();
    } catch (const InputError& e) {
        // The message has no line number, unlike those of the parser, and is compared whole.
        EXPECT_STREQ(e.what(), "/nonexistent/sheet.toml: cannot be read");
    }
}

}  // namespace
}  // namespace fit
