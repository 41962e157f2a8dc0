/*
 * Writes a fit's report into a folder: the residual table, the model card and a plot for each kind
 * of figure the datasheet gives. Each plot simulates the fitted part again, writes its curve and
 * the datasheet's points as data files, and pipes a script to gnuplot. The plot functions return
 * the picture's file name, or an empty one when there is none, which the report replaces by a line
 * of text. The report itself is written last, after the pictures it links to.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "engine/output.h"
#include "engine/user_files.h"

namespace fit {

namespace {

constexpr int kCurvePoints = 40;

// Both ends must be positive and n at least 2, as the exponent divides by n - 1. From 1 to 100
// with n = 3 gives 1, 10 and 100.
std::vector<double> log_spaced(double from, double to, int n) {
    std::vector<double> v;
    for (int k = 0; k < n; ++k) v.push_back(from * std::pow(to / from, static_cast<double>(k) / (n - 1)));
    return v;
}

// One plot: its data files and the gnuplot commands that draw them.
class Plot {
public:
    Plot(std::filesystem::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

    // A data file of x, y columns; returns its path quoted for the script.
    std::string data(const std::string& suffix, const std::vector<double>& x, const std::vector<double>& y) {
        // The suffix separates the files of one plot, as in forward_model0.dat and
        // forward_sheet0.dat; a repeated suffix would overwrite the earlier data.
        const std::filesystem::path path = dir_ / (name_ + "_" + suffix + ".dat");
        std::string text;
        for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) text += fmt::format("{:.10g} {:.10g}\n", x[k], y[k]);
        write_file_atomically(path.string(), text);
        return hostsim::gnuplot_quoted(path.string());
    }
    std::string& script() { return script_; }
    // The bare name, without the folder: report.md lies beside the picture and links to it by this
    // name.
    std::string png() const { return name_ + ".png"; }

    // Draws the PNG; false when gnuplot is missing or fails.
    bool draw() const {
        // Looked up first because popen starts a shell, which succeeds even when the program it
        // should run does not exist.
        if (hostsim::find_program("gnuplot").empty()) return false;
        // gnuplot draws into the picture's replacement, renamed once drawn.
        hostsim::OutputFile picture((dir_ / png()).string());
        FILE* gnuplot = popen("gnuplot", "w");
        if (!gnuplot) return false;
        // The terminal and output lines come before the plot's script, since gnuplot draws as soon
        // as it reads a plot command.
        const std::string text = fmt::format("set terminal pngcairo size 900,600 noenhanced\nset output {}\nset grid\n{}",
                                             hostsim::gnuplot_quoted(picture.temporary_path()), script_);
        std::fputs(text.c_str(), gnuplot);
        // pclose waits for gnuplot to finish and returns its status, so commit sees a completed
        // picture. On any other status the picture is not committed.
        if (pclose(gnuplot) != 0) return false;
        picture.commit();
        return true;
    }

private:
    std::filesystem::path dir_;
    std::string name_;
    std::string script_;
};

// The model's curve (when it was solved) and the datasheet's points.
std::string curve_and_points(Plot& plot, const std::vector<double>& x, const std::optional<std::vector<double>>& model,
                             const std::vector<Point>& points) {
    std::vector<double> px, py;
    for (const Point& p : points) {
        px.push_back(p.x);
        py.push_back(p.y);
    }
    std::string lines;
    // This entry ends in a comma because the datasheet's points always follow; when the model
    // could not be solved the points stand alone.
    if (model) lines += fmt::format("{} with lines lw 2 title \"model\", ", plot.data("model", x, *model));
    return lines + fmt::format("{} with points pt 7 ps 1.5 title \"datasheet\"", plot.data("sheet", px, py));
}

// From a tenth of the smallest abscissa to twice the largest.
std::vector<double> curve_abscissas(const std::vector<Point>& points, double below, double above) {
    // `below` divides the smallest abscissa and `above` multiplies the largest: points from 1 to
    // 100 with 10 and 2 give a curve from 0.1 to 200. The points must not be empty, as the first
    // is read unchecked, and their abscissas must be positive for the log spacing.
    double lo = points.front().x, hi = lo;
    for (const Point& p : points) {
        lo = std::min(lo, p.x);
        hi = std::max(hi, p.x);
    }
    return log_spaced(lo / below, hi * above, kCurvePoints);
}

// Draws every temperature's table in one picture, with the table's index in the data file names to
// keep them apart.
std::string forward_plot(const std::filesystem::path& dir, const FitContext& c, const Part& part) {
    Plot plot(dir, "forward");
    std::string lines;
    for (std::size_t k = 0; k < c.datasheet.forward.size(); ++k) {
        const ForwardTable& t = c.datasheet.forward[k];
        double lo = t.points.front().x, hi = lo;
        std::vector<double> di, dv;
        for (const Point& p : t.points) {
            lo = std::min(lo, p.x);
            hi = std::max(hi, p.x);
            di.push_back(p.x);
            dv.push_back(p.y);
        }
        // The curve starts two decades below the lowest datasheet current, to show the low-current
        // region as well.
        const auto currents = log_spaced(lo / 100.0, hi * 2.0, kCurvePoints);
        const auto vf = simulate_forward(c.simulator, part, t.tj, currents);
        // The files hold current, then voltage, the order of the simulation's input and result;
        // "using 2:1" swaps them to put the voltage on the horizontal axis.
        if (vf) lines += fmt::format("{} using 2:1 with lines lw 2 title \"model, {} C\", ", plot.data(fmt::format("model{}", k), currents, *vf), t.tj);
        lines += fmt::format("{} using 2:1 with points pt 7 ps 1.5 title \"datasheet, {} C\", ", plot.data(fmt::format("sheet{}", k), di, dv), t.tj);
    }
    plot.script() = "set logscale y\nset xlabel \"VF [V]\"\nset ylabel \"IF [A]\"\nset key left top\nplot " + lines + "\n";
    return plot.draw() ? plot.png() : "";
}

// A log-log plot of a simulated curve against the datasheet's points, the
// curve from `below` under the first abscissa to `above` times the last.
using Curve = std::function<std::optional<std::vector<double>>(const std::vector<double>&)>;
std::string log_log_plot(const std::filesystem::path& dir, const std::string& name, const std::vector<Point>& points,
                         std::pair<double, double> below_above, const Curve& curve, const std::string& axes) {
    Plot plot(dir, name);
    const auto x = curve_abscissas(points, below_above.first, below_above.second);
    // `axes` must end with a newline, because the plot command is appended to it directly.
    // Building the command also writes the data files, so they exist before draw() runs.
    plot.script() = "set logscale xy\n" + axes + "plot " + curve_and_points(plot, x, curve(x), points) + "\n";
    return plot.draw() ? plot.png() : "";
}

// Reads the optional capacitance table unchecked, so the caller must have found it present.
std::string capacitance_plot(const std::filesystem::path& dir, const FitContext& c, const Part& part) {
    return log_log_plot(
        dir, "capacitance", c.datasheet.capacitance->points, {10.0, 2.0},
        [&](const auto& vr) { return simulate_capacitance(c.simulator, part, vr); },
        "set xlabel \"VR [V]\"\nset ylabel \"CJ [F]\"\n");
}

// Needs a thermal section with at least one Zth point. The factor 1.0 ends the curve at the last
// datasheet time, while it starts a decade before the first.
std::string zth_plot(const std::filesystem::path& dir, const FitContext& c, const Part& part) {
    return log_log_plot(
        dir, "zth", c.datasheet.thermal->zth_jc, {10.0, 1.0},
        [&](const auto& t) { return simulate_zth(c.simulator, part, t); },
        "set xlabel \"t [s]\"\nset ylabel \"Zth j-c [K/W]\"\nset key left top\n");
}

// Repeats the test's simulation with the datasheet's own rules, so the marks drawn are those the
// figures were measured by. Without a run it returns an empty name.
std::string recovery_plot(const std::filesystem::path& dir, const FitContext& c, const Part& part, std::size_t k) {
    const RecoveryTest& test = c.datasheet.recovery[k];
    const auto run = simulate_recovery(c.simulator, part, test.condition, test.trr_rule, test.qrr_rule);
    if (!run) return "";
    Plot plot(dir, fmt::format("recovery{}", k + 1));
    const RecoveryFigures& f = run->figures;
    // The window extends two ta before t0 and two trr past the end: with t0 = 100 ns, the peak at
    // 120 ns and the end at 150 ns, it runs from 60 to 250 ns.
    const double ns = 1e9, from = f.t0 - 2 * (f.t_peak - f.t0), to = f.t_end + 2 * (f.t_end - f.t0);
    std::vector<double> t, i;
    for (std::size_t j = 0; j < run->waveform.t.size(); ++j) {
        if (run->waveform.t[j] < from || run->waveform.t[j] > to) continue;
        // Times are shifted to t0 and scaled to ns, as are the marks below; the two must stay in
        // step for the lines to meet the curve.
        t.push_back((run->waveform.t[j] - f.t0) * ns);
        i.push_back(run->waveform.i[j]);
    }
    std::string& s = plot.script();
    s = fmt::format("set xlabel \"t - t0 [ns]\"\nset ylabel \"I [A]\"\nset title {}\n", hostsim::gnuplot_quoted(recovery_condition(test.condition)));
    s += fmt::format("set arrow from 0,graph 0 to 0,graph 1 nohead dt 2\nset label \"t0\" at 0,graph 0.95 offset 0.5,0\n");
    // The label sits at -Irrm because the curve keeps the device current's sign, with reverse
    // current negative.
    s += fmt::format("set arrow from {0},graph 0 to {0},graph 1 nohead dt 2\nset label \"Irrm = {1:.3g} A\" at {0},{2} offset 1,-1\n",
                     (f.t_peak - f.t0) * ns, f.irrm, -f.irrm);
    s += fmt::format("set arrow from {0},graph 0 to {0},graph 1 nohead dt 2\nset label \"end of trr = {1:.3g} ns\" at {0},graph 0.85 offset 0.5,0\n",
                     (f.t_end - f.t0) * ns, f.trr * ns);
    // ta runs from t0 to the peak and tb from there to the end of trr, so they add up to trr and
    // tb / ta is the softness.
    s += fmt::format("set label \"ta = {:.3g} ns\" at graph 0.02,graph 0.1\nset label \"tb = {:.3g} ns\" at graph 0.02,graph 0.05\n",
                     (f.t_peak - f.t0) * ns, (f.t_end - f.t_peak) * ns);
    // Must come last: gnuplot shows only the arrows and labels set before the plot command.
    s += fmt::format("plot {} with lines lw 2 title \"model: device current\"\n", plot.data("model", t, i));
    return plot.draw() ? plot.png() : "";
}

std::string markdown_table(const std::vector<FigureResult>& figures) {
    std::string text = "|";
    for (const char* h : kTableHeader) text += fmt::format(" {} |", h);
    text += "\n|";
    // Markdown needs this separator row with one cell per header column, or it does not render the
    // lines as a table.
    for (std::size_t k = 0; k < std::size(kTableHeader); ++k) text += "---|";
    text += "\n";
    for (const auto& row : figure_rows(figures)) {
        text += "|";
        for (const std::string& cell : row) text += " " + cell + " |";
        text += "\n";
    }
    return text;
}

// An empty name stands for a plot that was not drawn; the caption then appears in a line of text,
// so the section is not left blank.
std::string picture(const std::string& png, const std::string& caption) {
    return png.empty() ? fmt::format("({}: no plot, gnuplot is missing or failed)\n\n", caption)
                       : fmt::format("![{}]({})\n\n", caption, png);
}

}  // namespace

void write_report(const std::string& dir_text, const FitContext& c, const FitResult& fit, const FitStatistics& stats) {
    const std::filesystem::path dir(dir_text);
    std::error_code error;
    // A folder that already exists is no error. The error_code form avoids a filesystem exception,
    // so a failure can be reported as an InputError that names the folder.
    std::filesystem::create_directories(dir, error);
    if (error) throw InputError(dir_text + ": cannot be created");
    std::string md = fmt::format("# {}: the fit of {}\n\n", c.datasheet.name, c.datasheet.file);
    md += fmt::format("{} simulations ({} unsolved) in {:.1f} s on {} threads.\n\n", stats.simulations, stats.unsolved,
                      stats.seconds, stats.threads);
    md += markdown_table(fit.figures) + "\n```\n" + fit.part.model_card(c.datasheet.name) + "```\n\n";
    // The tests before each section also guard the plot functions, which read the optional tables
    // without checking them.
    if (!c.datasheet.forward.empty()) md += "## Forward voltage\n\n" + picture(forward_plot(dir, c, fit.part), "forward curves");
    if (c.datasheet.capacitance) md += "## Junction capacitance\n\n" + picture(capacitance_plot(dir, c, fit.part), "C(V)");
    for (std::size_t k = 0; k < c.datasheet.recovery.size(); ++k)
        md += fmt::format("## Recovery {}\n\n", k + 1) + picture(recovery_plot(dir, c, fit.part, k), "recovery waveform");
    // The thermal section may be present with no Zth points, and curve_abscissas cannot take an
    // empty list.
    if (c.datasheet.thermal && !c.datasheet.thermal->zth_jc.empty())
        md += "## Thermal impedance\n\n" + picture(zth_plot(dir, c, fit.part), "Zth(t)");
    write_file_atomically((dir / "report.md").string(), md);
}

}  // namespace fit
