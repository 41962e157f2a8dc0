// The hostsim command line: files written, messages and exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "engine/output.h"

namespace hostsim::test {
namespace {

namespace fs = std::filesystem;

TEST_F(Cli, WritesOneCsvPerAnalysis) {
    const Result r = hostsim(data_ + "/rc_pulse.cir -q -o " + (dir_ / "out.csv").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(first_line(dir_ / "out.tran.csv"), "time,V(out),I(V1)");
    EXPECT_EQ(first_line(dir_ / "out.ac.csv"), "frequency,mag(V(out)),phase(V(out))");
}

TEST(OutputNames, NumberSeveralAnalysesOfOneKind) {
    const struct {
        std::vector<std::string> analyses;
        std::vector<std::string> names;
    } cases[] = {
        {{"dc"}, {"out/f.csv"}},
        {{"op", "tran"}, {"out/f.op.csv", "out/f.tran.csv"}},
        {{"dc", "tran", "dc", "op", "dc"}, {"out/f.dc1.csv", "out/f.tran.csv", "out/f.dc2.csv", "out/f.op.csv", "out/f.dc3.csv"}},
    };
    for (const auto& c : cases) EXPECT_EQ(output_names("out/f.csv", c.analyses), c.names);
}

// Two analyses of one kind write two files, each its own results.
TEST_F(Cli, AnalysesOfOneKindWriteFilesOfTheirOwn) {
    std::ofstream(dir_ / "two.cir") << "two sweeps\nV1 a 0 1\nR1 a 0 1k\n.dc V1 0 1 0.5\n.dc V1 2 5 1\n.op\n";
    const Result r = hostsim((dir_ / "two.cir").string() + " -o " + (dir_ / "out.csv").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::file_size(dir_ / "out.dc1.csv"), std::string("V1,V(a),I(V1)\n0,0,0\n0.5,0.5,-0.0005\n1,1,-0.001\n").size());
    std::ifstream second(dir_ / "out.dc2.csv");
    std::string header, row;
    std::getline(second, header);
    std::getline(second, row);
    EXPECT_EQ(row.substr(0, 2), "2,");
    EXPECT_TRUE(fs::exists(dir_ / "out.op.csv"));
    for (const char* name : {"out.dc1.csv", "out.dc2.csv", "out.op.csv"}) {
        const std::string wrote = "wrote " + (dir_ / name).string() + "\n";
        EXPECT_EQ(r.output.find(wrote), r.output.rfind(wrote)) << r.output;
        EXPECT_NE(r.output.find(wrote), std::string::npos) << r.output;
    }
}

// Outputs that would overwrite each other or the netlist are refused before
// anything runs.
TEST_F(Cli, OutputsThatNameOneFileAreRefused) {
    std::ofstream(dir_ / "rc.cir") << "rc\nV1 a 0 1\nR1 a 0 1k\n.dc V1 0 1 0.5\n";
    const std::string netlist = (dir_ / "rc.cir").string();
    struct Case {
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"-o " + netlist, "the output '" + netlist + "' is the netlist"},
        {"-o " + (dir_ / "p.png").string() + " --plot " + (dir_ / "p.png").string(), "are one file"},
    };
    for (const Case& c : cases) {
        const Result r = hostsim(netlist + " " + c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    }
    EXPECT_EQ(first_line(dir_ / "rc.cir"), "rc");
    EXPECT_FALSE(fs::exists(dir_ / "p.png"));
}

// The summary goes to standard error; its points are the CSV's rows, which
// tstart thins below the steps accepted.
TEST_F(Cli, TransientSummaryCountsRowsStepsAndNewtonIterations) {
    std::ofstream(dir_ / "late.cir") << "late start\nV1 in 0 PULSE(0 1 0 1u 1u 5u 10u)\nR1 in out 1k\nC1 out 0 1n\n"
                                        ".tran 0.1u 40u 20u\n";
    const Streams r = hostsim_streams((dir_ / "late.cir").string() + " -o " + (dir_ / "out.csv").string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    unsigned long points = 0, accepted = 0, rejected = 0, requested = 0, iterations = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), (dir_ / "late.cir").string().append(":5: %lu points, %lu steps accepted, %lu "
                                                                             "steps rejected (%lu by the device), %lu "
                                                                             "Newton iterations").c_str(),
                          &points, &accepted, &rejected, &requested, &iterations),
              5)
        << r.err;
    std::ifstream csv(dir_ / "out.csv");
    const auto lines = std::count(std::istreambuf_iterator<char>(csv), {}, '\n');
    EXPECT_EQ(points + 1, static_cast<unsigned long>(lines));
    EXPECT_GT(accepted, points);
    // A linear circuit converges in at least one iteration per step tried.
    EXPECT_GE(iterations, accepted + rejected);
}

TEST_F(Cli, PlotWithoutGnuplotWarnsAndKeepsTheCsv) {
    // An empty PATH hides gnuplot.
    const Result r = hostsim(data_ + "/device.cir --plugin " + HOSTSIM_FAKE_DEVICE + " -o " +
                                 (dir_ / "d.csv").string() + " --plot " + (dir_ / "d.png").string(),
                             "env PATH=");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("gnuplot is not installed"), std::string::npos) << r.output;
    EXPECT_EQ(first_line(dir_ / "d.csv"), "time,D1:VJ,D1:Q,V(a)");
    EXPECT_FALSE(fs::exists(dir_ / "d.png"));
}

#ifdef HOSTSIM_REAL_PLUGIN
TEST_F(Cli, TimesOfTheSmallestStepsStayApartInTheCsv) {
    // Near the junction's zero crossing the recovery example steps by less
    // than 1e-16 s at about 2.2e-6 s: ten digits would print equal times.
    const Result r = hostsim(std::string(HOSTSIM_EXAMPLES_DIR) + "/reverse_recovery.cir -q --plugin " +
                             HOSTSIM_REAL_PLUGIN + " -o " + (dir_ / "rr.csv").string());
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(dir_ / "rr.csv");
    std::string line;
    std::getline(in, line);
    double previous = -1.0, smallest = 1.0;
    int rows = 0;
    while (std::getline(in, line)) {
        const double t = std::stod(line.substr(0, line.find(',')));
        EXPECT_GT(t, previous) << "row " << rows;
        if (previous >= 0.0) smallest = std::min(smallest, t - previous);
        previous = t;
        ++rows;
    }
    EXPECT_GT(rows, 1000);
    EXPECT_LT(smallest, 1e-15);
}
#endif

// Each panel holds one quantity in one unit, so that a 0.1 J energy is not
// drawn flat beside a 10 W power, nor a charge beside a temperature.
TEST(Plot, PanelsHoldOneQuantityEach) {
    const struct {
        const char* what;
        std::vector<std::string> columns;
        std::vector<std::vector<std::size_t>> panels;
    } cases[] = {
        {"voltages, currents, charges, powers, energies and temperatures apart",
         {"time", "V(k)", "D1:V", "I(L1)", "D1:I", "D1:I_RR", "D1:QRREC", "D1:PEL", "D1:ETOT", "V(a,b)", "D1:ESWITCH",
          "X1.D2:TEMP_JNCT", "D1:PTOT"},
         {{1, 2, 9}, {3, 4, 5}, {6}, {7, 12}, {8, 10}, {11}}},
        {"AC magnitudes by unit, phases together below them",
         {"frequency", "mag(V(a))", "phase(V(a))", "mag(I(V1))", "phase(I(V1))"},
         {{1}, {3}, {2, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plot_panels(c.columns), c.panels);
    }
}

TEST(Plot, AxesNameTheirQuantityAndUnit) {
    const struct {
        const char* title;
        const char* label;
        bool log_scale;
    } columns[] = {
        {"V(out)", "voltage [V]", false},         {"I(L1)", "current [A]", false},
        {"D1:PEL", "power [W]", false},           {"D1:TEMP_JNCT", "temperature [°C]", false},
        {"D1:ETOT", "energy [J]", false},         {"D1:QRREC", "charge [C]", false},
        {"D1:IRAISE", "current slope [A/s]", false}, {"D1:FAULT_V", "value", false},
        {"D1:UNKNOWN", "value", false},           {"mag(V(a))", "voltage [V]", true},
        {"db(V(a))", "voltage [dB]", false},      {"phase(I(V1))", "phase [°]", false},
        {"im(I(V1))", "current [A]", false},
    };
    for (const auto& c : columns) {
        const ColumnQuantity q = column_quantity(c.title);
        EXPECT_EQ(q.axis_label(), c.label) << c.title;
        EXPECT_EQ(q.log_scale, c.log_scale) << c.title;
    }
    EXPECT_EQ(abscissa_quantity("time").axis_label(), "time [s]");
    EXPECT_EQ(abscissa_quantity("frequency").axis_label(), "frequency [Hz]");
    EXPECT_TRUE(abscissa_quantity("frequency").log_scale);
    EXPECT_EQ(abscissa_quantity("VIN").axis_label(), "VIN [V]");
    EXPECT_EQ(abscissa_quantity("I1").axis_label(), "I1 [A]");
}

// An operating point is one point: no picture, a warning, and the CSV.
TEST_F(Cli, AnOperatingPointHasNothingToPlot) {
    std::ofstream(dir_ / "op.cir") << "op\nV1 a 0 2\nR1 a 0 1k\n.op\n";
    const Result r = hostsim((dir_ / "op.cir").string() + " -q -o " + (dir_ / "op.csv").string() + " --plot " +
                             (dir_ / "op.png").string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("no plot " + (dir_ / "op.png").string() +
                            ": an operating point is a single point, there is nothing to plot"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "op.png"));
    EXPECT_TRUE(fs::exists(dir_ / "op.csv"));
}

TEST_F(Cli, PlotsWithGnuplot) {
    if (find_program("gnuplot").empty()) GTEST_SKIP() << "gnuplot is not installed";
    const Result r = hostsim(data_ + "/rc_pulse.cir -o " + (dir_ / "p.csv").string() + " --plot " +
                             (dir_ / "p.png").string());
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream png(dir_ / "p.tran.png", std::ios::binary);
    char magic[4] = {};
    png.read(magic, 4);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

TEST_F(Cli, ErrorsExitNonZeroWithFileAndLine) {
    const Result bad = hostsim(data_ + "/bad_element.cir");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("bad_element.cir:4: unknown element 'Q1'"), std::string::npos) << bad.output;

    const Result missing = hostsim(data_ + "/device.cir --plugin " + (dir_ / "none.so").string());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot load the device plug-in"), std::string::npos) << missing.output;

    const Result no_file = hostsim((dir_ / "absent.cir").string());
    EXPECT_EQ(no_file.status, 1);
    EXPECT_NE(no_file.output.find("cannot open netlist"), std::string::npos) << no_file.output;
}

// Every exit status hostsim documents, each from a real cause.
TEST_F(Cli, ExitStatusNamesTheKindOfFailure) {
    struct Case {
        std::string arguments;
        std::string environment;
        int status;
        const char* message;
    };
    const std::string device = data_ + "/device.cir -q --plugin " + HOSTSIM_FAKE_DEVICE;
    const Case cases[] = {
        {"--help", "", 0, "Exit status:"},
        {device, "", 0, ""},
        {data_ + "/bad_element.cir", "", 1, "unknown element"},
        {"--no-such-option " + data_ + "/rc_pulse.cir", "", 2, "--no-such-option"},
        {data_ + "/rc_pulse.cir --ac-format smith", "", 2, "--ac-format"},
        {"-q", "", 2, "no netlist given"},
        {data_ + "/rc_pulse.cir --max-steps 0", "", 2, "--max-steps: '0' is not a whole number from 1\n"},
        {data_ + "/rc_pulse.cir --threads 0", "", 2, "--threads: '0' is not a whole number from 1\n"},
        // No temporary operating-point file where TMPDIR points nowhere:
        // hostsim does not expect this and reports it as its own fault.
        {device, "env TMPDIR=" + (dir_ / "absent").string(), 3, "internal error"},
    };
    for (const Case& c : cases) {
        const Result r = hostsim(c.arguments, c.environment);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

// Without --op-file the devices' files live in a folder of the run's own in
// TMPDIR, which every analysis removes with them when it ends.
TEST_F(Cli, TemporaryOperatingPointsLeaveNothingBehind) {
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    const fs::path netlist = dir_ / "three.cir";
    std::ofstream(netlist) << "three devices\nV1 a 0 DC 0.5 AC 1\nR1 a b 1k\nD1 b 0 R=1k C=1n\nD2 b 0 R=2k C=1n\n"
                              "D3 b 0 R=3k C=1n\n.op\n.tran 10n 1u\n.ac dec 2 1 1k\n";
    const Result r = hostsim(netlist.string() + " -q --plugin " + HOSTSIM_FAKE_DEVICE + " -o " +
                                 (dir_ / "three.csv").string(),
                             "env TMPDIR=" + tmp.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "three.ac.csv"));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// An analysis too large to run, and an operating-point file the device
// cannot write, end with exit status 1 and a message that says why; no AC
// result is written from a file that is not there.
TEST_F(Cli, RefusalsExitWithOneAndSayWhy) {
    const fs::path netlist = dir_ / "ac.cir";
    {
        std::ofstream out(netlist);
        out << "device ac\nV1 a 0 DC 0.5 AC 1\nR1 a b 1k\nD1 b 0 R=1k C=1n\n.ac dec 10 1 1k\n";
    }
    fs::create_directories(dir_ / "folder");
    const fs::path big = dir_ / "big.cir";
    {
        std::ofstream out(big);
        out << "big\nV1 a 0 1\nR1 a 0 1\n.tran 1f 1\n";
    }
    const fs::path dense = dir_ / "dense.cir";
    std::ofstream(dense) << "dense\nV1 a 0 1\nR1 a b 1k\nC1 b 0 1n\n.tran 1n 1u 0 1e-17\n";
    struct Case {
        std::string arguments;
        const char* message;
    };
    const std::string device = netlist.string() + " -q --plugin " + HOSTSIM_FAKE_DEVICE + " -o " +
                               (dir_ / "ac.csv").string() + " --op-file ";
    const Case cases[] = {
        {device + (dir_ / "absent" / "op.txt").string(), "ac.cir:4: D1: cannot create the operating-point file '"},
        {device + (dir_ / "folder").string(), "ac.cir:4: D1: the operating-point file '"},
        {big.string() + " -q", "big.cir:4: .tran tstop / tstep is 999999999999999.9; at most 1e+07"},
        {dense.string() + " -q -o " + (dir_ / "dense.csv").string(),
         "dense.cir:5: transient analysis stopped at t = 2.0009999999995196e-13 s: it has accepted 20010 time points"},
    };
    for (const Case& c : cases) {
        const Result r = hostsim(c.arguments);
        EXPECT_EQ(r.status, 1) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    // The same netlist with a file it can write runs, and a stale file in
    // the way is replaced rather than read.
    {
        std::ofstream stale(dir_ / "op.txt");
        stale << "stale\n";
    }
    const Result ok = hostsim(device + (dir_ / "op.txt").string());
    EXPECT_EQ(ok.status, 0) << ok.output;
    std::ifstream written(dir_ / "op.txt");
    std::string first;
    std::getline(written, first);
    EXPECT_NE(first, "stale");
}

// What stands at a path, to tell whether a run touched it: its type, and
// the content of a file or the target of a link.
std::string snapshot(const fs::path& p) {
    const fs::file_status s = fs::symlink_status(p);
    std::string what = std::to_string(static_cast<int>(s.type()));
    if (fs::is_symlink(s)) return what + " -> " + fs::read_symlink(p).string();
    if (!fs::is_regular_file(s)) return what;
    std::ifstream in(p, std::ios::binary);
    return what + ": " + std::string(std::istreambuf_iterator<char>(in), {});
}

// Files left in the folder whose names start with a dot: a replacement
// that was not cleaned up.
std::size_t hidden_files(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename().string().front() == '.';
    return n;
}

// The operating-point file is written only where nothing or a regular file
// of no other use stands; whatever else is there is refused at the device
// line and left as it was.
TEST_F(Cli, OperatingPointFileReplacesOnlyAFileOfItsOwn) {
    {
        std::ofstream(dir_ / "ac.cir") << "device ac\nV1 a 0 DC 0.5 AC 1\n.include part.inc\nD1 b 0 R=1k C=1n\n"
                                          ".op\n.ac dec 10 1 1k\n";
        std::ofstream(dir_ / "part.inc") << "R1 a b 1k\n";
        std::ofstream(dir_ / "keep.txt") << "keep\n";
    }
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "keep.txt", dir_ / "link");
    fs::create_directories(dir_ / "folder");
    fs::create_hard_link(dir_ / "ac.cir", dir_ / "twin.cir");
    // A character device of the test's own where it may make one: a root
    // whom nothing stops would lose /dev/null to a hostsim that removes it.
    fs::path device = dir_ / "null";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        if (geteuid() == 0) GTEST_SKIP() << "cannot make a character device";
        device = "/dev/null";
    }
    struct Case {
        fs::path op_file;
        const char* what;
        bool untouched;  // false: an output, which the run itself writes
    };
    const Case cases[] = {
        {device, "a character device", true},
        {dir_ / "fifo", "a FIFO", true},
        {dir_ / "link", "a symbolic link", true},
        {dir_ / "folder", "a directory", true},
        {dir_ / "ac.cir", "the netlist", true},
        {dir_ / "twin.cir", "the netlist", true},  // the same file under another name
        {dir_ / "part.inc", "an included file", true},
        {dir_ / "out.op.csv", "an output of this run", false},  // being written
        {dir_ / "folder" / ".." / "out.ac.csv", "an output of this run", true},  // not yet written
    };
    for (const Case& c : cases) {
        const std::string before = snapshot(c.op_file);
        const Result r = hostsim((dir_ / "ac.cir").string() + " -q --plugin " + HOSTSIM_FAKE_DEVICE + " -o " +
                                 (dir_ / "out.csv").string() + " --op-file " + c.op_file.string());
        EXPECT_EQ(r.status, 1) << c.op_file << "\n" << r.output;
        EXPECT_NE(r.output.find("ac.cir:4: D1: the operating-point file '" + c.op_file.string() + "' would replace " +
                                c.what),
                  std::string::npos)
            << r.output;
        if (c.untouched) {
            EXPECT_EQ(snapshot(c.op_file), before) << c.op_file;
        }
    }
    EXPECT_EQ(first_line(dir_ / "keep.txt"), "keep");  // the link's target
    EXPECT_EQ(hidden_files(dir_), 0u);
}

// A regular file is replaced by a new one renamed over it: another hard
// link to the old file keeps the old content.
TEST_F(Cli, OperatingPointFileReplacesARegularFileByRename) {
    std::ofstream(dir_ / "op.txt") << "stale\n";
    fs::create_hard_link(dir_ / "op.txt", dir_ / "old.txt");
    const Result r = hostsim(data_ + "/device.cir -q --plugin " + HOSTSIM_FAKE_DEVICE + " -o " +
                             (dir_ / "d.csv").string() + " --op-file " + (dir_ / "op.txt").string());
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream written(dir_ / "op.txt");
    int lines = 0;
    for (std::string line; std::getline(written, line);) ++lines;
    EXPECT_EQ(lines, 12);
    EXPECT_EQ(first_line(dir_ / "old.txt"), "stale");
    EXPECT_EQ(hidden_files(dir_), 0u);
}

// A CSV, a measurements' file or a picture is written only where nothing
// or a regular file stands, by a new file renamed over it; anything else at
// the path is refused before the run and left as it was.
TEST_F(Cli, OutputsReplaceOnlyARegularFileByRename) {
    const std::string netlist = (dir_ / "rc.cir").string();
    std::ofstream(netlist) << "rc\nV1 a 0 PULSE(0 1 0 1u 1u 1u 4u)\nR1 a b 1k\nC1 b 0 1n\n.tran 10n 5u\n";
    std::ofstream(dir_ / "keep.txt") << "keep\n";
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "keep.txt", dir_ / "link");
    fs::create_directories(dir_ / "folder");
    const std::pair<fs::path, const char*> refused[] = {
        {dir_ / "fifo", "a FIFO"}, {dir_ / "link", "a symbolic link"}, {dir_ / "folder", "a directory"}};
    for (const auto& [path, what] : refused) {
        const std::string before = snapshot(path);
        const Result r = hostsim(netlist + " -q -o " + path.string());
        EXPECT_EQ(r.status, 2) << path << "\n" << r.output;
        EXPECT_NE(r.output.find("the output '" + path.string() + "' is " + what), std::string::npos) << r.output;
        EXPECT_EQ(snapshot(path), before) << path;
    }
    std::ofstream(dir_ / "r.csv") << "stale\n";
    fs::create_hard_link(dir_ / "r.csv", dir_ / "old.csv");
    const Result r = hostsim(netlist + " -q -o " + (dir_ / "r.csv").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(first_line(dir_ / "r.csv"), "stale");
    EXPECT_EQ(first_line(dir_ / "old.csv"), "stale");
    EXPECT_EQ(first_line(dir_ / "keep.txt"), "keep");
    EXPECT_EQ(hidden_files(dir_), 0u);
}

// Names in a plot's script are gnuplot strings that run nothing: a title
// with `commands` in backquotes, quotes and a backslash is drawn as written.
TEST_F(Cli, PlotScriptsRunNothingFromTheNetlist) {
    if (find_program("gnuplot").empty()) GTEST_SKIP() << "gnuplot is not installed";
    const fs::path marker = dir_ / "ran";
    std::ofstream(dir_ / "t.cir") << "title `touch " << marker.string() << "` it's \"quoted\" \\\n"
                                  << "V1 a 0 PULSE(0 1 0 1u 1u 1u 4u)\nR1 a b 1k\nC1 b 0 1n\n.tran 10n 5u\n";
    const Result r = hostsim((dir_ / "t.cir").string() + " -q -o " + (dir_ / "t.csv").string() + " --plot " +
                             (dir_ / "t.png").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "t.png")) << r.output;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(hidden_files(dir_), 0u);
}

TEST_F(Cli, ListShowsTheSchema) {
    const Result r = hostsim(std::string("--list --plugin ") + HOSTSIM_FAKE_DEVICE);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("D<name> <A> <K>"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("MAXSTEP"), std::string::npos);
    EXPECT_NE(r.output.find("test parameter PROBE"), std::string::npos);
    EXPECT_NE(r.output.find("VJ"), std::string::npos);
}

}  // namespace
}  // namespace hostsim::test

namespace hostsim::test {
namespace {

// A .step run writes the same bytes, to its CSV and to its output streams
// (the plug-in's messages among them), on one thread as on many; each
// analysis' rows lead with the stepped values, one run after the other in
// the order of the values.
TEST_F(Cli, StepRunsWriteTheSameBytesOnAnyNumberOfThreads) {
    std::ofstream(dir_ / "step.cir") << "load step\nV1 in 0 PULSE(0 5 1u 1u 1u 3u 10u)\nR1 in out 10\n"
                                        "RL out 0 {rl}\nD1 out 0 TAU=1u M={m}\n.step param rl list 10 20 40 80 160 320\n"
                                        ".step temp list 25 75\n.step param m list 1 200\n.tran 0.1u 20u\n.op\n"
                                        ".print tran V(out) D1:I\n";
    const std::string run = (dir_ / "step.cir").string() + " -o " + (dir_ / "step.csv").string();
    const RunAndFile one = run_and_read(run + " --jobs 1", dir_ / "step.tran.csv");
    const RunAndFile four = run_and_read(run + " --jobs 4", dir_ / "step.tran.csv");
    EXPECT_EQ(one.output, four.output);
    EXPECT_EQ(one.file, four.file);
    EXPECT_EQ(one.file.substr(0, one.file.find('\n')), "rl,temp,m,time,V(out),D1:I");
    EXPECT_NE(one.output.find("rl=10 temp=75 m=1 DC operating point"), std::string::npos) << one.output;
    EXPECT_NE(one.output.find("rl=320 temp=75 m=200 plug-in severity 3 (warning): M is 200."), std::string::npos)
        << one.output;
    EXPECT_LT(one.output.find("rl=10 temp=75 "), one.output.find("rl=20 temp=25 ")) << one.output;
    EXPECT_EQ(first_line(dir_ / "step.op.csv"), "rl,temp,m,point,V(in),V(out),I(V1)");
}

// The devices' loads on several threads write the same bytes as on one.
TEST_F(Cli, ARunWritesTheSameBytesOnAnyNumberOfDeviceThreads) {
    std::string text = "bank\nV1 in 0 SIN(0 2 1meg)\n";
    for (int k = 1; k <= 30; ++k) text += fmt::format("R{0} in a{0} {0}\nD{0} a{0} 0 C=1n TYPE_DYN=0\n", k);
    std::ofstream(dir_ / "bank.cir") << text << ".tran 10n 2u\n";
    const std::string run = (dir_ / "bank.cir").string() + " --plugin " + HOSTSIM_FAKE_DEVICE + " -o " +
                            (dir_ / "bank.csv").string();
    const RunAndFile one = run_and_read(run + " --threads 1", dir_ / "bank.csv");
    const RunAndFile five = run_and_read(run + " --threads 5", dir_ / "bank.csv");
    EXPECT_EQ(one.output, five.output);
    EXPECT_EQ(one.file, five.file);
    EXPECT_GT(std::count(one.file.begin(), one.file.end(), '\n'), 200);
}

}  // namespace
}  // namespace hostsim::test

namespace hostsim::test {
namespace {

// Each run's measurements print on standard output with the run's values
// in front, and its file holds them under the stepped names; one that fails
// in any run makes the exit status 1.
TEST_F(Cli, StepPrintsEachRunsMeasurementsWithItsValues) {
    const std::string divider = "divider\nV1 in 0 10\nR1 in out 1k\nRL out 0 {rl}\n.step param rl list 1k 3k\n"
                                ".dc V1 0 10 5\n.meas dc vmax MAX V(out)\n";
    std::ofstream(dir_ / "meas.cir") << divider;
    const Streams r = hostsim_streams((dir_ / "meas.cir").string() + " -o " + (dir_ / "meas.csv").string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rl=1000 vmax = 5\nrl=3000 vmax = 7.5\n");
    std::ifstream in(dir_ / "meas.meas.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "rl,name,value\n1000,vmax,5\n3000,vmax,7.5\n");

    std::ofstream(dir_ / "fails.cir") << divider << ".meas dc v6 WHEN V(out)=6\n";
    const Streams failed = hostsim_streams((dir_ / "fails.cir").string() + " -o " + (dir_ / "fails.csv").string());
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.out.find("rl=1000 v6 = failed\n"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("rl=3000 v6 = "), std::string::npos) << failed.out;
    EXPECT_EQ(failed.out.find("rl=3000 v6 = failed"), std::string::npos) << failed.out;
    EXPECT_NE(failed.err.find("(at rl=1000)"), std::string::npos) << failed.err;
}

// A run that fails ends the sweep with its error, which names the run; the
// rows of the runs before it are written, to the file or to standard output.
TEST_F(Cli, AFailedStepRunLeavesTheRowsOfTheRunsBeforeIt) {
    std::ofstream(dir_ / "fails.cir") << "t\nV1 a 0 1\nR1 a b 1\nRX b 0 {r}\nE1 c 0 b 0 {1/(r-3)}\nRC c 0 1\n"
                                         ".step param r list 1 2 3 4 5 6 7 8\n.dc V1 1 1 1\n.print dc V(b)\n";
    const std::string rows = "r,V1,V(b)\n1,1,0.5\n2,1,0.6666666667\n";
    const Streams to_stdout = hostsim_streams((dir_ / "fails.cir").string() + " --jobs 4");
    EXPECT_EQ(to_stdout.status, 1);
    EXPECT_EQ(to_stdout.out, rows);
    EXPECT_NE(to_stdout.err.find("fails.cir:5: bad expression '1/(r-3)': division by zero (at r=3)"), std::string::npos)
        << to_stdout.err;
    const Streams to_file = hostsim_streams((dir_ / "fails.cir").string() + " --jobs 4 -o " + (dir_ / "f.csv").string());
    EXPECT_EQ(to_file.status, 1);
    EXPECT_EQ(to_file.out, "");
    std::ifstream in(dir_ / "f.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), rows);
}

}  // namespace
}  // namespace hostsim::test
