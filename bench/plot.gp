# Per-hit cost against the number of records: gnuplot -e "data='...'; out='...'" bench/plot.gp
set terminal pngcairo size 720,420 font "DejaVu Sans,10"
set output out
set title "Wickerbell: cost of a hit on the last record"
set xlabel "records in counter.dat"
set ylabel "median time per hit (ms)"
set logscale x
set xrange [0.5:2000000]
set yrange [0:*]
set grid
set key top left
plot data using 1:2 with linespoints lw 2 pt 7 title "wickerbell", \
     data using 1:3 with lines dt 2 lw 2 title "floor (one record, same I/O)"
