#!/usr/bin/env bash
# Regenerates docs/: the parameter and output reference from the tables, the
# guide's plots from hostsim runs of docs/examples/ and examples/, and
# docs/measurements.md, the numbers the guide quotes, from the same runs.
# docs/performance.md is not written here: scripts/make-performance times
# hostsim against ngspice, which takes minutes and gives figures of the
# machine it ran on.
#   scripts/make-docs.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
command -v gnuplot >/dev/null || { echo "make-docs: gnuplot is needed" >&2; exit 1; }

cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target hostsim diode_udm make_reference diode-fit >/dev/null
build/bin/make_reference > docs/reference.md

runs=$(mktemp -d "${TMPDIR:-/tmp}/diode-udm-docs.XXXXXX")
trap 'rm -rf "$runs"' EXIT
hostsim() { build/bin/hostsim "$@" -q --no-progress; }
sim() { hostsim "$1" -o "$runs/$(basename "$1" .cir).csv"; }
# The value of column `name` in the row where column 1 is nearest `x`.
at() {
  awk -F, -v name="$2" -v x="$3" 'NR == 1 {for (k = 1; k <= NF; ++k) if ($k == name) c = k; next}
    {d = $1 - x; d = d < 0 ? -d : d; if (NR == 2 || d < best) {best = d; v = $c}} END {printf "%.4g", v}' "$runs/$1.csv"
}
# The first value of column 1 at which column `name` reaches `level`.
where() {
  awk -F, -v name="$2" -v level="$3" 'NR == 1 {for (k = 1; k <= NF; ++k) if ($k == name) c = k; next}
    NR > 2 && (p - level) * ($c - level) <= 0 && !done {printf "%.4g", x + ($1 - x) * (level - p) / ($c - p); done = 1}
    {x = $1; p = $c}' "$runs/$1.csv"
}
last() { awk -F, -v name="$2" 'NR == 1 {for (k = 1; k <= NF; ++k) if ($k == name) c = k; next} {v = $c} END {printf "%.4g", v}' "$runs/$1.csv"; }

for f in docs/examples/*.cir; do sim "$f"; done
sim examples/rectifier_losses.cir
# The plot the README shows: the recovery example as hostsim draws it.
build/bin/hostsim examples/reverse_recovery.cir -q -o "$runs/reverse_recovery.csv" --plot docs/reverse_recovery.png
# The recovery example with the phase flags recorded beside its own columns.
sed 's/^\(\.print tran .*\)$/\1 D1:TRACE2 D1:TRACE3 D1:TRACE4/' examples/reverse_recovery.cir > "$runs/recovery_phases.cir"
sim "$runs/recovery_phases.cir"
# Self-heating against an isothermal device at the temperature it reached.
tj=$(awk -F, 'NR == 2 {print $3}' "$runs/self_heating.csv")  # TEMP_JNCT, all digits
sed "s/TYPE_THERM=1/TYPE_THERM=0 TEMPAMB=$tj/" docs/examples/self_heating.cir > "$runs/isothermal.cir"
sim "$runs/isothermal.cir"

# The recovery example over a range of turn-offs: TAU, forward voltage and L1.
# A turn-off counts when its current turned negative and I_RR ran.
sweep_runs=0
sweep_fitted=0
for tau in 500n 5u 20u 50u 200u; do
  for l1 in 2u 20u 200u 1m; do
    for vf in 11.2 51; do
      sed "s/TAU=500n/TAU=$tau/; s/^L1   a   k   2u/L1   a   k   $l1/; s/PWL(0 11.2 2u 11.2 2.01u -200 10u -200)/PWL(0 $vf 2u $vf 2.01u -200 600u -200)/; s/^\.tran 5n 6u/.tran 5n 600u/" \
        examples/reverse_recovery.cir > "$runs/sweep.cir"
      hostsim "$runs/sweep.cir" -o "$runs/sweep.csv"
      sweep_runs=$((sweep_runs + 1))
      if awk -F, 'NR == 1 {for (k = 1; k <= NF; ++k) c[$k] = k; next}
                  $c["D1:I"] < 0 {neg = 1} $c["D1:I_RR"] != 0 {rr = 1} END {exit !(neg && rr)}' "$runs/sweep.csv"; then
        sweep_fitted=$((sweep_fitted + 1))
      fi
    done
  done
done

plot() { gnuplot -e "set terminal pngcairo noenhanced size 900,$1 font 'sans,10'; set output 'docs/$2.png'; set datafile separator ','; set key autotitle columnhead; set grid" -; }

plot 700 capacitance <<GP
set multiplot layout 2,1
set title 'Junction capacitance law C(v) (DC sweep, default parameters)'
set xlabel 'junction voltage [V]'; set ylabel '[pF]'; set xrange [-100:1]
plot '$runs/capacitance.csv' using 1:(\$2*1e12) with lines lw 2 title 'CJNCT'
set title 'Voltage falling at 10 V/us: charge taken per volt against CJNCT'
plot '$runs/capacitance_ramp.csv' using 2:(\$1 > 1.2e-6 ? \$4*1e12 : NaN) with lines lw 2 title 'CJNCT', \
     '' using 2:(\$1 > 1.2e-6 ? abs(\$3)/1e7*1e12 : NaN) with lines lw 2 title 'measured dq/dv = |I(V1)| / (10 V/us)'
GP

plot 700 forward_iv <<GP
set multiplot layout 2,1
set title 'Forward characteristic at three junction temperatures (TYPE_THERM = 0)'
set xlabel 'device voltage [V]'; set ylabel 'current [A]'; set key left top
set yrange [0:300]
plot for [k=2:4] '$runs/forward_iv.csv' using 1:k with lines lw 2
set logscale y; set yrange [1e-12:1e3]; set title 'The same on a logarithmic scale: below the crossover the 1 GOhm line'
plot for [k=2:4] '$runs/forward_iv.csv' using 1:(column(k) > 0 ? column(k) : NaN) with lines lw 2
GP

plot 700 thermal_step <<GP
set multiplot layout 2,1
set logscale x; set xrange [1e-4:10]; set key left top
set title '10 A switched on at t = 0, dynamic thermal network (TYPE_THERM = 2)'
set xlabel 'time [s]'; set ylabel 'temperature [C]'
plot for [k=2:4] '$runs/thermal_step.csv' using 1:k with lines lw 2
set ylabel 'power [W]'; set title 'Electrical power and the heat the case gives off'
plot '$runs/thermal_step.csv' using 1:5 with lines lw 2, '' using 1:6 with lines lw 2, '' using 1:7 with lines lw 2
GP

plot 700 fault_latch <<GP
set multiplot layout 3,1
set xlabel 'time [ms]'; set key right top
set title 'Break-over latch: VBREAK = 500 V, the source swings to -600 V, back to +100 V and to -100 V'
set ylabel '[V]'; plot '$runs/fault_latch.csv' using (\$1*1e3):2 with lines lw 2, '' using (\$1*1e3):3 with lines lw 2
set ylabel '[A]'; set title ''; plot '$runs/fault_latch.csv' using (\$1*1e3):4 with lines lw 2
set ylabel 'latch'; set yrange [-0.1:1.1]; plot '$runs/fault_latch.csv' using (\$1*1e3):5 with steps lw 2
GP

plot 550 small_signal <<GP
set logscale xy; set format x '10^{%L}'
set title 'Impedance at 1 A forward (RB = 1 Ohm, TAU = 1 us): low frequency RB + 1/g, high frequency RB/2'
set xlabel 'frequency [Hz]'; set ylabel '|Z| [Ohm]'; set yrange [0.3:2]
plot '$runs/small_signal.csv' using 1:2 with lines lw 2 title '|Z| from hostsim', \
     1.0 with lines dt 2 title 'RB (where a textbook diode levels out)', 0.5 with lines dt 3 title 'RB/2'
GP

hostsim examples/rectifier_losses.cir -o "$runs/losses.csv" --plot docs/losses.png

# The buck converter's last two periods and one turn-off of its diode (S1
# closes at 990 us).  Columns: time, V(sw), V(out), I(L1), D1:I, D1:I_RR.
sim examples/buck_converter.cir
plot 900 buck_converter <<GP
set multiplot layout 3,1
set xlabel 'time [us]'; set key right top; set xrange [980:1000]
set title 'examples/buck_converter.cir: 48 V to 24 V at 100 kHz, the last two periods'
set ylabel '[V]'; plot '$runs/buck_converter.csv' using (\$1*1e6):2 with lines lw 2 title 'switch node V(sw)'
set title ''; set ylabel '[A]'
plot '$runs/buck_converter.csv' using (\$1*1e6):4 with lines lw 2 title 'inductor I(L1)', \
     '' using (\$1*1e6):5 with lines lw 2 title 'diode D1:I', '' using (\$1*1e6):6 with lines lw 2 title 'recovery source D1:I_RR'
set title 'The turn-off of D1 as S1 closes at 990 us'; set xrange [989.98:990.2]
plot '$runs/buck_converter.csv' using (\$1*1e6):5 with lines lw 2 title 'diode D1:I', \
     '' using (\$1*1e6):6 with lines lw 2 title 'recovery source D1:I_RR'
GP

# Phase of the recovery waveform from the flags: 0 before the source (the
# diffusion charge carries the current), 1 sine rise, 2 cosine fall, 3 decay,
# 4 tail, 5 after the tail.
awk -F, 'NR == 1 {for (k = 1; k <= NF; ++k) c[$k] = k; print $0 ",phase"; next}
  {rr = $c["D1:I_RR"]; t2 = $c["D1:TRACE2"]; t3 = $c["D1:TRACE3"]; t4 = $c["D1:TRACE4"]
   p = t4 == 2 ? 3 : t4 == 1 ? 4 : (t3 == 1 && rr != 0) ? 2 : (t2 == 1 && rr != 0) ? 1 : (t3 == 1 ? 5 : 0)
   print $0 "," p}' "$runs/recovery_phases.csv" > "$runs/phases.csv"
# One shaded band per phase of the waveform.
awk -F, 'BEGIN {split("#ff0000 #00a000 #0000ff #ff00ff", colour, " ")}
  NR == 1 {next}
  {t = $1 * 1e6; if ($NF != p) {band(); p = $NF; from = t}}
  END {band()}
  function band() {if (p >= 1 && p <= 4) printf "set object rect from %.6g, graph 0 to %.6g, graph 1 fc rgb \"%s\" fs transparent solid 0.2 noborder behind\n", from, t, colour[p]}' \
  "$runs/phases.csv" > "$runs/phases.gp"
plot 600 recovery_phases <<GP
set xlabel 'time [us]'; set ylabel 'current [A]'; set xrange [1.9:3.8]; set key right bottom
set title 'Reverse recovery of examples/reverse_recovery.cir with the phases of the waveform'
load '$runs/phases.gp'
plot '$runs/phases.csv' using (\$1*1e6):5 with lines lw 2 title 'device current D1:I', '' using (\$1*1e6):6 with lines lw 2 title 'recovery source D1:I_RR', \
     NaN with boxes fs solid 0.3 lc rgb '#ff0000' title 'sine rise', NaN with boxes fs solid 0.3 lc rgb '#00a000' title 'cosine fall', \
     NaN with boxes fs solid 0.3 lc rgb '#0000ff' title 'exponential decay', NaN with boxes fs solid 0.3 lc rgb '#ff00ff' title 'parabolic tail'
GP

# Phase boundaries for the guide.
phases=$(awk -F, 'NR > 1 && $NF != p {printf "%s%.4g us: phase %d", sep, $1 * 1e6, $NF; sep = "; "; p = $NF}' "$runs/phases.csv")

cat > docs/measurements.md <<MD
# Measurements behind the guide

Written by \`scripts/make-docs.sh\` from the hostsim runs that draw the guide's plots; do not edit.

| quantity | value | run |
|---|---|---|
| CJNCT at -1 V / -50 V / 0 V / +0.6 V | $(at capacitance D1:CJNCT -1) / $(at capacitance D1:CJNCT -50) / $(at capacitance D1:CJNCT 0) / $(at capacitance D1:CJNCT 0.6) F | capacitance.cir |
| dq/dv measured at -10 V, against CJNCT there | $(awk -F, 'NR>1 && $2 <= -10 && !d {printf "%.4g F against %.4g F", ($3<0?-$3:$3)/1e7, $4; d=1}' "$runs/capacitance_ramp.csv") | capacitance_ramp.cir |
| dq/dv measured at -50 V, against CJNCT there | $(awk -F, 'NR>1 && $2 <= -50 && !d {printf "%.4g F against %.4g F", ($3<0?-$3:$3)/1e7, $4; d=1}' "$runs/capacitance_ramp.csv") | capacitance_ramp.cir |
| forward voltage at 10 A, 25 C / 75 C / 125 C | $(where forward_iv D25:I 10) / $(where forward_iv D75:I 10) / $(where forward_iv D125:I 10) V | forward_iv.cir |
| current at 0.8 V, 25 C / 75 C / 125 C | $(at forward_iv D25:I 0.8) / $(at forward_iv D75:I 0.8) / $(at forward_iv D125:I 0.8) A | forward_iv.cir |
| current at +0.2 V, 25 C | $(at forward_iv D25:I 0.2) A | forward_iv.cir |
| reverse current at -1000 V / -3000 V | $(at blocking D1:I -1000) / $(at blocking D1:I -3000) A | blocking.cir |
| reverse current at -1 V | $(at blocking D1:I -1) A | blocking.cir |
| thermal step: TEMP_JNCT / TEMP_C at 10 s | $(last thermal_step D1:TEMP_JNCT) / $(last thermal_step D1:TEMP_C) C | thermal_step.cir |
| thermal step: TEMP_JNCT at 10 ms / 100 ms / 1 s | $(at thermal_step D1:TEMP_JNCT 0.01) / $(at thermal_step D1:TEMP_JNCT 0.1) / $(at thermal_step D1:TEMP_JNCT 1) C | thermal_step.cir |
| thermal step: PEL / PCONV / PRAD at 10 s | $(last thermal_step D1:PEL) / $(last thermal_step D1:PCONV) / $(last thermal_step D1:PRAD) W | thermal_step.cir |
| fault latch: time FAULT_V sets | $(where fault_latch D1:FAULT_V 0.5) s | fault_latch.cir |
| fault latch: D1:V and D1:I at 3 ms (source +100 V) | $(at fault_latch D1:V 3e-3) V, $(at fault_latch D1:I 3e-3) A | fault_latch.cir |
| fault latch: D1:V and D1:I at 4 ms (source -100 V) | $(at fault_latch D1:V 4e-3) V, $(at fault_latch D1:I 4e-3) A | fault_latch.cir |
| no power, TEMPAMB 80 C, TEMP0 23 C: TEMP_C, PCONV, PRAD | $(at radiation D1:TEMP_C 0) C, $(at radiation D1:PCONV 0) W, $(at radiation D1:PRAD 0) W | radiation.cir |
| 10 A self-heated: TEMP_JNCT, V | $(at self_heating D1:TEMP_JNCT 0) C, $(at self_heating D1:V 0) V | self_heating.cir |
| 10 A isothermal at that temperature: V, difference to the self-heated V | $(at isothermal D1:V 0) V, $(paste -d, "$runs/self_heating.csv" "$runs/isothermal.csv" | awk -F, 'NR == 2 {printf "%.3g", $6 - $2}') V | self_heating.cir, TYPE_THERM=0 |
| \|Z\| at 1 A forward, 10 Hz / 1 MHz / 100 MHz | $(at small_signal 'mag(V(a))' 10) / $(at small_signal 'mag(V(a))' 1e6) / $(at small_signal 'mag(V(a))' 1e8) Ohm | small_signal.cir |
| rectifier: ETOT / PTOT at 100 ms, PSWITCH of the last period | $(last losses D1:ETOT) J / $(last losses D1:PTOT) W, $(last losses D1:PSWITCH) W | examples/rectifier_losses.cir |
| buck converter: mean V(out) over the recorded ten periods, peak reverse current of D1, peak I_RR | $(awk -F, 'NR > 2 {s += ($1 - t) * ($3 + v) / 2} NR > 1 {if (NR == 2) t0 = $1; t = $1; v = $3} END {printf "%.4g", s / (t - t0)}' "$runs/buck_converter.csv") V, $(awk -F, 'NR>1 && $5 < m {m = $5} END {printf "%.4g", m}' "$runs/buck_converter.csv") A, $(awk -F, 'NR>1 && $6 < m {m = $6} END {printf "%.4g", m}' "$runs/buck_converter.csv") A | examples/buck_converter.cir |
| recovery: peak reverse current, largest QRREC | $(awk -F, 'NR>1 && $5 < m {m = $5} END {printf "%.4g", m}' "$runs/phases.csv") A, $(awk -F, 'NR>1 && $7 > m {m = $7} END {printf "%.4g", m}' "$runs/phases.csv") C | examples/reverse_recovery.cir |
| recovery sweep (TAU 500n 5u 20u 50u 200u, L1 2u 20u 200u 1m, forward source 11.2 V and 51 V, 600 us): turn-offs that ran I_RR | $sweep_fitted of $sweep_runs | examples/reverse_recovery.cir, varied |
| stored charge at the first negative current, time points with I_RR running | $(awk -F, 'NR > 1 && $3 < 0 && !d {printf "%.4g C", $6; d = 1}' "$runs/recovery_stored_charge.csv"), $(awk -F, 'NR > 1 && $4 != 0 {n++} END {print n + 0}' "$runs/recovery_stored_charge.csv") of $(($(wc -l < "$runs/recovery_stored_charge.csv") - 1)) | recovery_stored_charge.cir |
| recovery: phases from (time of the first point in each) | $phases | examples/reverse_recovery.cir |
MD
# The reports of the example datasheets, shown in the guide's section "From a
# datasheet to a part" (diode-fit exits 1 when a figure is missed, 0 when all
# are met; both are reports to keep).
for sheet in examples/datasheets/*.toml; do
  name=$(basename "$sheet" .toml)
  rm -rf "docs/fit/$name"
  status=0
  build/bin/diode-fit "$sheet" -o "docs/fit/$name.lib" --report "docs/fit/$name" --jobs 2 >/dev/null || status=$?
  [ "$status" -le 1 ] || { echo "make-docs: diode-fit failed on $sheet" >&2; exit 1; }
  rm -f "docs/fit/$name"/*.dat
done
echo "make-docs: docs/reference.md, docs/measurements.md, docs/fit/ and the plots in docs/ written"
