// validate: the rows of the report and their plots.
#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace validate {
namespace {

// Builds a double-quoted gnuplot string: a quote or a backslash gets a backslash before it, so a"b
// becomes "a\"b". Other characters pass through unchanged.
std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

}  // namespace

Row relative_row(std::string group, std::string quantity, std::string unit, double peer, double ours, double tol) {
    Row r{std::move(group), std::move(quantity), std::move(unit), peer, ours, Measure::Relative, 0.0, tol};
    // The peer is the reference: ours = 2.01 against a peer of 2 gives 0.005. A peer of zero gives
    // infinity, or NaN when ours is zero too.
    r.difference = std::fabs(ours - peer) / std::fabs(peer);
    return r;
}

// The worst of a sweep compared point by point: the row of its largest relative difference.
Row worst_relative(const std::string& group, const std::string& what, const std::string& unit,
                   const std::string& abscissa, const std::vector<double>& x, const std::vector<double>& peer,
                   const std::vector<double>& ours, double tol) {
    // Without this check x[worst] below would read from an empty vector. The other two vectors are
    // indexed by the length of x, so neither may be shorter.
    if (x.empty()) throw std::runtime_error(group + ": no point to compare");
    std::size_t worst = 0;
    double largest = -1.0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double d = std::fabs(ours[k] - peer[k]) / std::fabs(peer[k]);
        // Since largest starts at -1, the first point is taken even when its difference is zero;
        // on a tie the earlier point stays.
        if (!(d <= largest)) {
            largest = d;
            worst = k;
        }
    }
    char q[256];
    std::snprintf(q, sizeof q, "%s, worst of %zu points (%s = %.4g)", what.c_str(), x.size(), abscissa.c_str(), x[worst]);
    return relative_row(group, q, unit, peer[worst], ours[worst], tol);
}

std::string engineering(double v, const std::string& unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g%s%s", v, unit.empty() ? "" : " ", unit.c_str());
    return text;
}

namespace {

std::string measured(Measure m, double v) {
    char text[64];
    switch (m) {
        case Measure::Degrees: std::snprintf(text, sizeof text, "%.3g°", v); break;
        case Measure::Kelvin: std::snprintf(text, sizeof text, "%.3g K", v); break;
        case Measure::Count: std::snprintf(text, sizeof text, "%.0f", v); break;
        // Relative values are held as fractions and shown in percent, 0.005 as "0.5 %". The
        // difference and the tolerance of a row both pass through here, so the two texts share one
        // unit.
        case Measure::Relative: std::snprintf(text, sizeof text, "%.3g %%", 100.0 * v); break;
    }
    return text;
}

}  // namespace

std::string difference_text(const Row& r) { return measured(r.measure, r.difference); }
std::string tolerance_text(const Row& r) { return measured(r.measure, r.tolerance); }

// A table cell's text: a bar would end the cell.
std::string cell(const std::string& s) {
    std::string c;
    for (char ch : s) {
        if (ch == '|') c += '\\';
        c += ch;
    }
    return c;
}

// Writes the series of all panels into one data file and the commands into a script, then runs
// gnuplot on that script. The PNG lands in folder; the data, the script and gnuplot's log stay in
// work.
void draw(const Plot& plot, const fs::path& folder, const fs::path& work) {
    const fs::path data = work / (plot.file + ".dat"), script = work / (plot.file + ".gp");
    std::ofstream out(data);
    out.precision(12);
    int block = 0;
    std::ostringstream commands;
    commands << "set terminal pngcairo size 1000," << 330 * plot.panels.size() + 60 << " noenhanced font \",10\"\n"
             << "set output " << quoted((folder / plot.file).string()) << "\n"
             << "set multiplot layout " << plot.panels.size() << ",1 title " << quoted(plot.title) << "\n"
             << "set grid\nset key outside right\n" << (plot.logx ? "set logscale x\n" : "unset logscale x\n");
    for (const Panel& panel : plot.panels) {
        commands << (panel.logy ? "set logscale y\n" : "unset logscale y\n") << "set ylabel " << quoted(panel.ylabel)
                 << "\nset xlabel " << quoted(&panel == &plot.panels.back() ? plot.xlabel : "") << "\nplot ";
        for (std::size_t k = 0; k < panel.series.size(); ++k) {
            const Series& s = panel.series[k];
            for (std::size_t i = 0; i < s.x.size(); ++i) out << s.x[i] << " " << s.y[i] << "\n";
            // Two blank lines end a gnuplot data set. The counter block runs on across the panels,
            // so that index finds the set just written.
            out << "\n\n";
            commands << (k ? ", " : "") << quoted(data.string()) << " index " << block++ << " using 1:2 "
                     << (s.points ? "with points pt 6 ps 0.6" : "with lines lw 2") << " title " << quoted(s.title);
        }
        commands << "\n";
    }
    commands << "unset multiplot\n";
    // gnuplot reads the files from another process, so the data must be flushed and closed first.
    // The script's stream is a temporary and closes at the end of its own statement.
    out.close();
    std::ofstream(script) << commands.str();
    const std::string command = "gnuplot '" + script.string() + "' >'" + script.string() + ".log' 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("gnuplot failed on " + script.string());
}

std::vector<double> negated(std::vector<double> v) {
    for (double& x : v) x = -x;
    return v;
}
std::vector<double> absolute(std::vector<double> v) {
    for (double& x : v) x = std::fabs(x);
    return v;
}

}  // namespace validate
