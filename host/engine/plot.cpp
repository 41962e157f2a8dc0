// Pictures of the result tables with gnuplot: one panel per quantity and
// unit, each axis labelled.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "engine/output.h"
#include "engine/user_files.h"
#include "results/output_descriptions.h"

namespace hostsim {
namespace {


// The quantity that each unit of the device's outputs measures.
struct UnitQuantity {
    std::string_view unit;
    std::string_view quantity;
};

constexpr UnitQuantity kUnitQuantities[] = {
    {"V", "voltage"},  {"A", "current"},     {"W", "power"},          {"J", "energy"},
    {"C", "charge"},   {"°C", "temperature"}, {"F", "capacitance"},    {"Ohm", "resistance"},
    {"s", "time"},     {"A/s", "current slope"}, {"", "value"},
};

ColumnQuantity of_unit(std::string_view unit) {
    for (const UnitQuantity& u : kUnitQuantities) {
        if (u.unit == unit) return {std::string(u.quantity), std::string(u.unit)};
    }
    // A unit missing from the table still labels its axis and keeps its columns apart from those
    // of other units.
    return {"value", std::string(unit)};
}

// A device output, "D1:ETOT", by the unit the plug-in documents for it.
ColumnQuantity device_output_quantity(const std::string& title) {
    // Without a colon rfind gives npos, and adding 1 wraps to 0, so the whole title is looked up.
    const std::string output = title.substr(title.rfind(':') + 1);
    for (const diode::OutputDescription& d : diode::kOutputDescriptions) {
        if (output == d.name) return of_unit(d.unit);
    }
    return of_unit("");
}

// The text inside "part(...)" when the title has that form, else empty.
std::string inside(const std::string& title, std::string_view part) {
    // `part` carries its own opening parenthesis. With "V(" the title "V(out)" has size 6, so
    // substr(2, 3) yields "out"; "V()" has nothing inside and fails the size test, which also
    // keeps the subtraction from wrapping.
    if (title.size() <= part.size() + 1 || title.compare(0, part.size(), part) != 0 || title.back() != ')') return {};
    return title.substr(part.size(), title.size() - part.size() - 1);
}

}  // namespace

std::string ColumnQuantity::axis_label() const { return unit.empty() ? quantity : quantity + " [" + unit + "]"; }

// Wrappers are peeled off before the plain forms: "mag(V(out))" recurses on "V(out)" and comes
// back as voltage in V with a log axis, while "db(V(out))" keeps the voltage but takes dB as its
// unit. A title that matches no form is treated as a device output.
ColumnQuantity column_quantity(const std::string& title) {
    if (!inside(title, "phase(").empty()) return {"phase", "°"};
    if (const std::string probe = inside(title, "mag("); !probe.empty()) {
        ColumnQuantity q = column_quantity(probe);
        q.log_scale = true;
        return q;
    }
    if (const std::string probe = inside(title, "db("); !probe.empty()) return {column_quantity(probe).quantity, "dB"};
    for (const char* part : {"re(", "im("}) {
        if (const std::string probe = inside(title, part); !probe.empty()) return column_quantity(probe);
    }
    if (!inside(title, "V(").empty()) return of_unit("V");
    if (!inside(title, "I(").empty()) return of_unit("A");
    return device_output_quantity(title);
}

ColumnQuantity abscissa_quantity(const std::string& title) {
    if (title == "time") return {"time", "s"};
    if (title == "frequency") return {"frequency", "Hz", true};
    if (title == "point") return {"point", ""};
    // A .dc sweep's source: V... drives a voltage, I... a current.
    return {title, title.front() == 'I' ? "A" : "V"};
}

std::vector<std::vector<std::size_t>> plot_panels(const std::vector<std::string>& columns) {
    // quantities[i] describes panels[i] while the loop runs. The partition below moves only
    // panels, which is why its test derives the quantity from the column again.
    std::vector<ColumnQuantity> quantities;
    std::vector<std::vector<std::size_t>> panels;
    for (std::size_t k = 1; k < columns.size(); ++k) {
        const ColumnQuantity q = column_quantity(columns[k]);
        // Equality covers the log flag too, so "V(a)" and "mag(V(a))" do not share a panel.
        const auto it = std::find(quantities.begin(), quantities.end(), q);
        if (it != quantities.end()) {
            panels[static_cast<std::size_t>(it - quantities.begin())].push_back(k);
            continue;
        }
        quantities.push_back(q);
        panels.push_back({k});
    }
    // AC phases below the magnitudes.
    std::stable_partition(panels.begin(), panels.end(),
                          [&](const std::vector<std::size_t>& p) { return column_quantity(columns[p[0]]).unit != "°"; });
    // Columns frequency, phase(V(a)), mag(V(a)), phase(V(b)) come out as {2}, {1, 3}.
    return panels;
}

namespace {

std::string plot_script(const ResultTable& table, const std::string& csv_path, const std::string& png_path,
                        const std::string& title) {
    const auto panels = plot_panels(table.columns);
    const ColumnQuantity abscissa = abscissa_quantity(table.columns[0]);
    std::ostringstream script;
    // Each panel adds 320 pixels to a base of 160, so two panels give 800. With noenhanced,
    // gnuplot draws characters such as the underscore as they are instead of as markup.
    script << "set terminal pngcairo size 1200," << 160 + 320 * static_cast<int>(panels.size()) << " noenhanced\n";
    script << "set output " << gnuplot_quoted(png_path) << "\n";
    script << "set datafile separator \",\"\n";
    // Fixed side margins keep the panels' abscissas aligned, over the data's range.
    script << "set key outside right top\nset grid\nset lmargin 12\nset rmargin 30\nset autoscale xfix\n";
    script << "set format y \"%g\"\n";
    if (abscissa.log_scale) script << "set logscale x\n";
    script << "set multiplot layout " << panels.size() << ",1 title " << gnuplot_quoted(title) << "\n";
    for (std::size_t n = 0; n < panels.size(); ++n) {
        const ColumnQuantity q = column_quantity(table.columns[panels[n][0]]);
        // The abscissa is named below the lowest panel only.
        script << "set xlabel " << gnuplot_quoted(n + 1 == panels.size() ? abscissa.axis_label() : "") << "\n";
        script << "set ylabel " << gnuplot_quoted(q.axis_label()) << "\n";
        // gnuplot settings persist from one plot to the next, so a linear panel must undo the log
        // axis of the one before it.
        script << (q.log_scale ? "set logscale y\n" : "unset logscale y\n");
        script << "plot ";
        for (std::size_t k = 0; k < panels[n].size(); ++k) {
            const std::size_t column = panels[n][k];
            // gnuplot counts columns from 1, hence column + 1: table index 2 is read as "using
            // 1:3". The skip passes over the CSV header, and continued lines join a panel's curves
            // into one plot command.
            script << (k == 0 ? "" : ", \\\n     ") << gnuplot_quoted(csv_path) << " using 1:" << (column + 1)
                   << " skip 1 with lines lw 2 title " << gnuplot_quoted(table.columns[column]);
        }
        script << "\n";
    }
    script << "unset multiplot\n";
    return script.str();
}

}  // namespace

bool plot_csv(const ResultTable& table, const std::string& csv_path, const std::string& png_path,
              const std::string& title, std::string& why) {
    // Refused before a file is opened or a process started: a line needs two points and a column
    // beside the abscissa.
    if (table.analysis == "op" || table.row_count < 2 || table.columns.size() < 2) {
        why = table.analysis == "op" ? "an operating point is a single point, there is nothing to plot"
                                     : "there is nothing to plot";
        return false;
    }
    const std::string gnuplot = find_program("gnuplot");
    if (gnuplot.empty()) {
        why = "gnuplot is not installed (apt-get install gnuplot-nox)";
        return false;
    }
    // gnuplot draws into the picture's replacement, from a script of its own
    // beside it; the script is kept under the picture's name only when
    // gnuplot fails, for the user to see why.
    OutputFile png(png_path);
    OutputFile script(plot_script_name(png_path));
    // The script sends the drawing to the temporary path, and png.commit below puts it under its
    // own name. The curves are read from csv_path, so the CSV must be complete there by now.
    script.stream() << plot_script(table, csv_path, png.temporary_path(), title);
    // gnuplot opens the script by path in another process, so what is still buffered here must
    // reach the file before it starts.
    script.stream().flush();
    if (!script.stream()) {
        why = "cannot write " + script.temporary_path();
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        execl(gnuplot.c_str(), "gnuplot", script.temporary_path().c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit ends the child without running destructors or
        // flushing buffers copied from the parent, so the output files stay the parent's to
        // handle; 127 then arrives there as a failure.
        _exit(127);
    }
    int status = 0;
    // The order matters: without a child there is nothing to wait for, and status means something
    // only after waitpid has succeeded. Death by a signal and a nonzero exit both count as
    // failure.
    if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        script.commit();
        why = "gnuplot failed (see " + plot_script_name(png_path) + ")";
        return false;
    }
    png.commit();
    return true;
}

}  // namespace hostsim
