// The buck converter: the device as the freewheeling diode of a 48 V to
// 24 V converter at 100 kHz, switched by S1 (.model SW) in both simulators.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "validate.h"

namespace validate {
namespace {

using Clock = std::chrono::steady_clock;

// Wall time from a steady clock, which a change of the system time cannot turn negative or
// stretch.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The mean of y over the span of x, by trapezoids.
double mean_over(const std::vector<double>& x, const std::vector<double>& y) {
    // Dividing the area by the span weights each sample by its time step, so a stretch with dense
    // steps does not pull the mean. For x = 0, 1, 3 and y = 2, 4, 4 the area is 3 + 8 = 11 and the
    // mean 11/3, where a plain average gives 10/3. x needs at least two different values, or the
    // span is zero.
    double area = 0.0;
    for (std::size_t k = 1; k < x.size(); ++k) area += 0.5 * (x[k] - x[k - 1]) * (y[k] + y[k - 1]);
    return area / (x.back() - x.front());
}

// The largest reverse current: the most negative of the device's current.
double peak_reverse(const std::vector<double>& i) { return -*std::min_element(i.begin(), i.end()); }

// The rows of the last two periods, times in microseconds.
Series last_periods(const std::string& title, const std::vector<double>& t, const std::vector<double>& y, bool points) {
    // 100 periods of 10 µs end at 1 ms, so the cut at 0.98 ms keeps the last two. A change of the
    // period or of the run's length in the netlist has to move this cut too.
    Series s{title, {}, {}, points};
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k] < 0.98e-3) continue;
        s.x.push_back(t[k] * 1e6);
        s.y.push_back(y[k]);
    }
    return s;
}

}  // namespace

// Runs both simulators with one set of values and checks only the mean output voltage. The reverse
// peaks and the run times go to the note and the console without a tolerance, since the charge
// models differ at the turn-offs.
void buck_converter(Runner& run, Report& report) {
    const auto values = values_for(Device{.type_dyn = 1, .rb = 0.01, .c0 = 500e-12, .tau = 50e-9});
    Clock::time_point start = Clock::now();
    const auto ours = run.hostsim("buck", values).at("tran");
    const double ours_seconds = seconds_since(start);
    // Restarted here so that ngspice's time does not include the hostsim run.
    start = Clock::now();
    const auto peer = run.ngspice("buck", values, {"tran.out"}).at("tran.out");
    const double peer_seconds = seconds_since(start);
    const std::vector<double> t_ours = ours.column("time"), v_ours = ours.column("V(out)"), i_ours = ours.column("I(VM)");
    // ngspice's columns are taken by position: time, V(out), device current. The netlist has to
    // write them in that order.
    const std::vector<double> t_peer = peer.column(0), v_peer = peer.column(1), i_peer = peer.column(2);
    const double mean_ours = mean_over(t_ours, v_ours), mean_peer = mean_over(t_peer, v_peer);
    const std::string group = "Buck converter, TYPE_DYN = 1";
    report.rows.push_back(
        relative_row(group, "mean output voltage over the last ten periods", "V", mean_peer, mean_ours, 0.01));

    std::ostringstream note;
    // snprintf cuts the text at this size without an error, and signs such as µ and Ω take more
    // than one byte in UTF-8, so a longer text may need a larger buffer.
    char line[1000];
    std::snprintf(line, sizeof line,
                  "**Buck converter.** `examples/buck_converter.cir` with the device's charges as ngspice's diode "
                  "has them (`TYPE_DYN` = 1, `TAU` = 50 ns, `C0_JNCT` = 500 pF, `RB` = 10 mΩ): S1 (`.model SW`, "
                  "RON = 10 mΩ) switches 48 V onto the switch node for 5.12 µs of every 10 µs, the device "
                  "freewheels the current of 47 µH into 22 µF and 4.8 Ω, and 100 nH in its loop sets the rate of "
                  "its turn-off. Both start (`uic`) from 24 V and 5 A and record the last ten of 100 periods. "
                  "Mean output voltage %.5g V (ngspice %.5g V); the largest reverse current of the device "
                  "%.4g A (ngspice %.4g A), at the turn-offs where the two charge models differ as in the "
                  "turn-off case above. Run times on this machine: hostsim %.2f s for %zu recorded points, "
                  "ngspice %.2f s (a process of its own) for %zu.",
                  mean_ours, mean_peer, peak_reverse(i_ours), peak_reverse(i_peer), ours_seconds, t_ours.size(),
                  peer_seconds, t_peer.size());
    note << line;
    report.notes.push_back(note.str());
    std::printf("validate: buck converter: mean V(out) %.6g V (ngspice %.6g V), peak reverse current %.4g A "
                "(ngspice %.4g A), %.2f s (ngspice %.2f s)\n",
                mean_ours, mean_peer, peak_reverse(i_ours), peak_reverse(i_peer), ours_seconds, peer_seconds);

    Plot plot{"buck.png", "Buck converter, 48 V to 24 V at 100 kHz: the last two periods", "t [us]", false, {}};
    plot.panels.push_back({"V(out) [V]", false,
                           {last_periods("ngspice", t_peer, v_peer, false), last_periods("plug-in", t_ours, v_ours, true)}});
    plot.panels.push_back({"I(device) [A]", false,
                           {last_periods("ngspice", t_peer, i_peer, false), last_periods("plug-in", t_ours, i_ours, true)}});
    report.plots.push_back(plot);
}

}  // namespace validate
