"""Polygon-set operations from Python: booleans of random rectangles and of two large polygons,
offsets of many polygons and the triangulation of a polygon with many holes, beside Debian's
gdspy (Clipper inside), shapely (GEOS) and KLayout's pya.Region (run through `klayout -b`) when
installed. Ratios are the peer's time over ours, measured in the same run: 1 or more means we
are faster. Areas are compared with each peer's; "area ok" means equal within the grid.

The default run takes a minute; --full adds the 10^5 sizes, the 10^6-vertex offsets (KLayout
takes minutes on the 10^6-vertex wavy ring) and heal up to 10^6 vertices. --issue prints instead
the table of small calls (10^4 calls of boolean and offset on two 4-, 16- and 64-gons), booleans
of dense overlapping rectangles (10^4 and 10^5 vertices) and offsets of 10^4 and 10^5 pentagons
by 0.5, -0.2 and 2; --before PATH adds the same figures of the package imported from PATH
(another build), measured in the same run, and whether both builds gave the same areas and
polygon and hole counts.

Heal of the wavy ring by 0.5 (seconds; the three offsets chained by hand beside it), measured on
this machine under load. Before heal tiled each of its offsets on its own, the untiled chain
rescanned whole output rings in the clipping library at every join of two pieces:

    n          10^4    3*10^4   10^5    3*10^5   10^6
    before     0.075   0.94     14-23   292      > 120 (stopped)
    after      0.04    0.12     0.42    1.2-1.7  5.2-6.7
    chained    0.08    0.26     0.95    4.3      15

The --issue table beside the build before the rectilinear sets, the union of one simple ring
and the growth of clusters polygon by polygon, in one run on this loaded machine (15 cores;
medians of 3 to 5 rounds; small calls in microseconds per call, the rest in milliseconds;
ratios are the peer's time over ours after). Both builds gave the same areas and polygon and
hole counts in every case.

    case                           before    after    gdspy    ratio  shapely    ratio  klayout    ratio
    small 4-gons '+'                11.30     3.88    14.42     3.72    25.07     6.47     7.40     1.91
    small 4-gons '*'                 9.95     3.36     6.67     1.98    26.58     7.91     3.24     0.96
    small 4-gons '-'                10.64     3.74     7.85     2.10    26.36     7.05     6.46     1.73
    small 4-gons '^'                13.97     5.25    11.04     2.10    29.65     5.64     7.10     1.35
    small 4-gon offset -0.1         11.95     6.67     8.53     1.28    23.02     3.45     4.28     0.64
    small 4-gon offset 0.1           3.50     3.74     5.67     1.51    22.39     5.98     4.27     1.14
    small 16-gons '+'               37.46    38.28    18.00     0.47    32.79     0.86    23.47     0.61
    small 16-gons '*'               35.05    36.41    19.57     0.54    34.44     0.95    18.54     0.51
    small 16-gons '-'               37.71    38.30    17.33     0.45    32.75     0.86    19.05     0.50
    small 16-gons '^'               54.48    52.96    24.74     0.47    50.57     0.95    20.33     0.38
    small 16-gon offset -0.1        30.01    15.48    19.25     1.24    25.63     1.66    34.80     2.25
    small 16-gon offset 0.1          5.85     6.62    12.74     1.92    26.88     4.06    11.62     1.76
    small 64-gons '+'              132.60   141.75    56.47     0.40    45.13     0.32    54.94     0.39
    small 64-gons '*'              125.38   119.93    56.63     0.47    52.00     0.43    53.24     0.44
    small 64-gons '-'              126.97   132.70    55.79     0.42    55.53     0.42    54.59     0.41
    small 64-gons '^'              151.50   183.71    75.55     0.41    44.41     0.24    65.13     0.35
    small 64-gon offset -0.1       113.78    50.06    67.38     1.35    37.62     0.75   171.48     3.43
    small 64-gon offset 0.1         17.66    19.66    40.12     2.04    39.83     2.03    31.30     1.59
    dense 10000 '+'                 16.80     6.61    14.60     2.21   183.13    27.72    13.07     1.98
    dense 10000 '*'                 15.59     4.61    10.98     2.38   172.61    37.44    12.19     2.64
    dense 10000 '-'                 15.01     5.57    11.92     2.14   174.65    31.33    12.32     2.21
    dense 10000 '^'                 16.54     7.42    16.36     2.20   180.90    24.37    13.78     1.86
    dense 100000 '+'                81.06    35.55   420.20    11.82  2931.81    82.47   207.90     5.85
    dense 100000 '*'                73.07    33.46   369.01    11.03  4511.23   134.83   198.55     5.93
    dense 100000 '-'                75.30    35.12   409.15    11.65  3877.35   110.39   193.05     5.50
    dense 100000 '^'                82.29    44.14   450.45    10.20  3731.07    84.52   211.47     4.79
    pentagons 10000 offset 0.5      39.79    16.70   135.03     8.09  1317.16    78.89    32.19     1.93
    pentagons 10000 offset -0.2     94.65    28.97   550.32    18.99  1412.77    48.76   170.58     5.89
    pentagons 10000 offset 2.0     134.85    34.11   204.60     6.00  1549.03    45.41    32.23     0.94
    pentagons 100000 offset 0.5    487.88   167.25  3899.61    23.32 23038.28   137.75   308.93     1.85
    pentagons 100000 offset -0.2  1012.31   334.63 14212.09    42.47 20339.20    60.78   872.62     2.61
    pentagons 100000 offset 2.0   1662.25   409.60  3757.67     9.17 22015.26    53.75   302.27     0.74

Pinned to one core (taskset, the children and KLayout too), ours after against KLayout: dense
rectangles 1.45-1.93 at 10^4 vertices and 2.5-3.6 at 10^5; pentagons by 0.5, -0.2 and 2 at 0.98,
1.40 and 0.39 (10^4) and 0.89, 1.02 and 0.36 (10^5); the small 4-gon calls 1.0-1.9 but the
shrink (0.66), the 16- and 64-gon booleans 0.3-0.5.

The offset rows after every cluster's growth runs phase by phase on the pool (the polygons of
all clusters, then their groups) and the small calls shed their set-up (a lone polygon is its own
cluster, a convex outline needs no separation of touching rings, the thread's offsetter is
reused, one outline is read from the library's list of rings), in two runs of --issue on this
loaded machine (load 5; the first less loaded). gdstk, not installable here, takes about 4.2,
2.3, 10.5, 3.9, 40 and 11.7 us for the six small offsets (derived from an earlier measurement).
Both builds gave the same areas and counts, and a comparison of every ring's vertices (the
bench cases, 600 random sets, 1, 2 and every CPU) found them byte for byte equal.

    case                            before   after 1   after 2    gdspy 1  klayout 1  klayout 2
    small 4-gon offset -0.1          7.03      5.33      5.27       9.96      5.38      4.56
    small 4-gon offset 0.1           3.96      2.55      2.55       7.26      6.07      4.52
    small 16-gon offset -0.1        17.50     14.24     12.90      21.13     45.65     37.13
    small 16-gon offset 0.1          8.37      4.93      4.44      16.33     14.97     12.89
    small 64-gon offset -0.1        61.51     47.65     49.58      67.74    240.93    182.15
    small 64-gon offset 0.1         22.74     13.71     15.27      40.03     39.73     31.35
    pentagons 10000 offset 0.5      21.56     17.81     18.71     130.16     34.73     32.06
    pentagons 10000 offset -0.2     37.78     29.64     41.89     548.98     92.34    108.08
    pentagons 10000 offset 2.0      33.51     25.60     31.51     134.20     33.95     31.78
    pentagons 100000 offset 0.5    226.57    174.00    203.39    3727.67    331.39    363.78
    pentagons 100000 offset -0.2   365.86    315.75    397.17   14172.14    872.77    958.82
    pentagons 100000 offset 2.0    444.78    205.36    278.93    3839.54    306.22    305.79

One convex outline offset once with mitres now skips the clipping library: its moved points are
plain double arithmetic, done here in its order; grown, the union keeps that ring, and shrunk, the
crossings of consecutive moved edges, rounded as its sweep rounds them at the scan line where
the edges swap places; the ring starts after its lowest point, as the library reads it out. Where
an edge vanishes, a corner is nearly straight, a ring is too large (tiled) or two edges come
within rounding of swapping places anywhere else, the library runs as before. Beside the library
on 2.6 million random convex rings (3 to 100 points, radius 0.05-50 um, +-0.001-5 um, miter
limits 1-11) the 1.6 million it answered were its rings point for point; the bench cases gave
the same areas and counts. The --issue rows in one run under load 4.5-5 (before: the build
before; ratios: the peer's time over ours after; gdstk*: its earlier measured cost), and the six
small offsets alone, the two builds alternating, best of three rounds:

    case                         before   after  gdspy  ratio  klayout  ratio  gdstk*  ratio   alone: before  after  gdstk* ratio
    small 4-gon offset -0.1        5.81    4.39  10.09   2.30     8.42   1.92    4.20   0.96           6.27    2.62   1.60
    small 4-gon offset 0.1         2.90    2.59   6.89   2.66     8.52   3.29    2.30   0.89           3.09    1.45   1.59
    small 16-gon offset -0.1      14.33    6.88  20.93   3.04    40.49   5.89   10.50   1.53          24.37    7.88   1.33
    small 16-gon offset 0.1        4.93    2.43  14.39   5.93    13.09   5.40    3.90   1.61           8.14    3.11   1.25
    small 64-gon offset -0.1      52.46   24.79  81.65   3.29   183.88   7.42   40.00   1.61          52.06   26.24   1.52
    small 64-gon offset 0.1       16.32    6.19  45.35   7.33    47.39   7.65   11.70   1.89          16.24    7.48   1.56
    pentagons 10000 offset 0.5    25.54   26.43 141.75   5.36    55.19   2.09
    pentagons 10000 offset -0.2   46.83   45.57 750.10  16.46    97.80   2.15
    pentagons 10000 offset 2.0    40.29   40.97 163.22   3.98    56.49   1.38

What is left of a small offset is mostly the call itself (arguments, the result's objects), the
union a shrink starts with and the check of the grid's crossings after.

The booleans of two 16- or 64-gons (one simple ring each, on the grid) are now traced along the
rings' crossings, which the sweep's own routine rounds, wherever the sweep would cut the edges at
the crossings only; pairs near degenerate still go through the sweep. The symmetric difference of
crossing rings is traced as its two differences (the engine reads their pieces out as polygons of
their own, meeting at the crossings). Where the traced rings stay apart once the crossings are
rounded to the grid, the read-out keeps them as they are and the repair of crossings is skipped;
the rings' checks and the crossings come from one pass along x. The boolean rows of --issue
against the build before, in one run on this machine (load 2 to 3; µs per call; ratios are the
peer's time over ours after; gdstk* is its earlier measured cost, not timed here). Both builds
gave the same areas and counts, and a comparison ring for ring and point for point against the
sweep (the C++ test of the traced booleans, 10^6 random pairs for each of the four operations)
found no difference.

    case                 before    after    gdspy  ratio  shapely  ratio  klayout  ratio  gdstk*  ratio
    small 4-gons '+'       3.58     4.54     8.71   1.92    27.44   6.04     7.57   1.67    2.70   0.59
    small 4-gons '*'       1.49     1.54     7.56   4.90    28.82  18.68     3.76   2.43    2.70   1.75
    small 4-gons '-'       3.46     3.60     8.42   2.34    30.05   8.34     8.24   2.29    2.70   0.75
    small 4-gons '^'       4.66     4.92    12.01   2.44    30.62   6.22     7.68   1.56    2.70   0.55
    small 16-gons '+'     38.58     6.25    20.83   3.33    40.46   6.47    19.58   3.13    4.00   0.64
    small 16-gons '*'     33.79     6.12    17.46   2.85    36.96   6.04    19.86   3.25    4.00   0.65
    small 16-gons '-'     37.74     6.34    22.15   3.50    75.17  11.86    23.85   3.76    4.00   0.63
    small 16-gons '^'     49.32    13.13    43.51   3.31    44.04   3.35    23.05   1.76    4.00   0.30
    small 64-gons '+'    135.16    15.86    67.00   4.22    53.29   3.36    56.79   3.58   14.00   0.88
    small 64-gons '*'    122.24    15.87    56.61   3.57   100.25   6.32    70.40   4.44   14.00   0.88
    small 64-gons '-'    138.44    15.31    68.18   4.45    58.81   3.84    56.22   3.67   14.00   0.91
    small 64-gons '^'    164.76    27.54    84.86   3.08    60.59   2.20    63.92   2.32   14.00   0.51

Since then the pieces of a symmetric difference that stay apart after the rounding skip the
repair too: '^' of the 16-gons 9.99 -> 7.03 µs and of the 64-gons 24.58 -> 17.13 µs (best of 14
rounds of 3000 calls each, the two builds interleaved; the build before the branch 54.2 and 167.2),
ratios 0.57 and 0.82 against gdstk*.

The 4-gons are two rectangles, which go through the rectilinear sets as before (the two builds
take the same road; the differences are noise). A traced boolean of two rectangles made slightly
off the axes costs about what the rectilinear road does for '+' and '-', and a third less for
'^'.

Of a traced union of the 16-gons from Python (perf, 10^5 calls), about two thirds are in the
extension: the comparison of the cut edges with the others (before and after the rounding to the
grid) about a seventh, the pass along x with the near-point tests about a sixth, the tracing, the
engine's intersection routine and the read-out the rest; the interpreter and the Python polygons
about a fifth.

Two rectangles are since built directly (each piece cell by cell of the plane their sides cut,
read out as the rectilinear sets give it), the traced road tests orientations in 64 bits where the
products fit and keeps its room from call to call, the binding reads the usual positional call
without the keyword parser, and an offset's search for crossings made by rounding runs cluster
by cluster on the pool. The --issue table against the build before, in one run on this quiet
machine (load 1); both builds gave the same areas and counts in every row. The rows are single
medians and swing by up to 40 % between runs on this shared machine: a first run had the dense
rows and 10^4 pentagons by 0.5 and -0.2 the other way round. Measured alone, the two builds
alternating (best of 5 rounds, µs), the 16-gons take 4.32-4.52 after ('^' 4.92-5.28) against
6.09-7.01 before, the 64-gons 10.26-10.70 ('^' 11.98-12.30) against 13.98-16.35, and the dense
and pentagon rows are within noise of each other but for the pentagons by 2 (10^5: 291-317 ms
before, 199-208 after).

    case                           unit  before   after   gdspy ratio  shapely ratio  klayout ratio  gdstk* ratio
    small 4-gons '+'                 us    5.34    1.11   10.86  9.81    25.79 23.29     6.86  6.20    2.70  2.44
    small 4-gons '*'                 us    2.17    0.93    6.84  7.33    26.91 28.83     3.25  3.48    2.70  2.89
    small 4-gons '-'                 us    5.19    1.01    7.42  7.32    26.59 26.24     6.41  6.32    2.70  2.66
    small 4-gons '^'                 us    4.67    1.24    9.76  7.84    28.02 22.51     7.05  5.66    2.70  2.17
    small 4-gon offset -0.1          us    2.33    1.93    8.95  4.63    22.59 11.68     4.19  2.16    4.20  2.17
    small 4-gon offset 0.1           us    1.36    0.99    5.61  5.66    21.96 22.14     4.19  4.23    2.30  2.32
    small 16-gons '+'                us    6.51    5.77   17.34  3.01    31.27  5.42    17.66  3.06    4.00  0.69
    small 16-gons '*'                us    6.38    4.43   17.25  3.90    34.29  7.75    18.17  4.10    4.00  0.90
    small 16-gons '-'                us    6.44    5.26   17.07  3.24    35.07  6.66    18.27  3.47    4.00  0.76
    small 16-gons '^'                us    7.63    5.32   22.89  4.30    34.87  6.56    20.05  3.77    4.00  0.75
    small 16-gon offset -0.1         us    6.37    6.04   21.11  3.50    30.64  5.07    33.79  5.60   10.50  1.74
    small 16-gon offset 0.1          us    2.35    2.01   14.26  7.08    29.24 14.52    11.29  5.60    3.90  1.94
    small 64-gons '+'                us   15.21   11.42   62.67  5.49    41.22  3.61    49.47  4.33   14.00  1.23
    small 64-gons '*'                us   14.45   10.59   48.51  4.58    48.61  4.59    50.44  4.76   14.00  1.32
    small 64-gons '-'                us   15.19   10.72   51.71  4.83    45.92  4.28    59.17  5.52   14.00  1.31
    small 64-gons '^'                us   17.11   13.25   72.86  5.50    46.86  3.54    58.16  4.39   14.00  1.06
    small 64-gon offset -0.1         us   22.59   24.55   66.60  2.71    38.69  1.58   166.02  6.76   40.00  1.63
    small 64-gon offset 0.1          us    6.37    6.13   37.45  6.10    34.10  5.56    30.11  4.91   11.70  1.91
    dense 10000 '+'                  ms    5.75    6.74   20.22  3.00   172.98 25.68    12.94  1.92
    dense 10000 '*'                  ms    4.48    5.63   10.10  1.79   172.18 30.59    12.33  2.19
    dense 10000 '-'                  ms    4.76    6.61   12.00  1.82   172.65 26.13    12.52  1.89
    dense 10000 '^'                  ms    6.15    7.79   15.96  2.05   176.39 22.64    13.88  1.78
    dense 100000 '+'                 ms   33.41   44.34  413.97  9.34  3079.12 69.44   209.09  4.72
    dense 100000 '*'                 ms   28.37   40.68  364.08  8.95  2871.50 70.60   189.97  4.67
    dense 100000 '-'                 ms   29.87   40.87  390.22  9.55  2862.07 70.02   197.78  4.84
    dense 100000 '^'                 ms   43.18   65.79  422.89  6.43  2954.35 44.91   242.08  3.68
    pentagons 10000 offset 0.5       ms   15.48   23.37  125.42  5.37  1206.20 51.62    30.95  1.32
    pentagons 10000 offset -0.2      ms   25.66   36.89  523.00 14.18  1231.45 33.38    88.52  2.40
    pentagons 10000 offset 2.0       ms   28.93   24.29  133.00  5.48  1342.94 55.28    31.30  1.29
    pentagons 100000 offset 0.5      ms  197.14  180.30 3607.61 20.01 20486.98 113.62   307.90  1.71
    pentagons 100000 offset -0.2     ms  328.27  319.33 14081.25 44.10 20186.39 63.21   870.55  2.73
    pentagons 100000 offset 2.0      ms  260.59  219.44 3900.54 17.78 23467.06 106.94   313.98  1.43

Two simple rings are since read out without the engine's polygons, their crossings' grid squares
are tested exactly by one cross product, the checks round the crossings look only at the edges
whose boxes come near, and orientations are taken in 64 bits without overflow checks where the
coordinates are narrow (within 2^29). The --issue table against the build before, in one run on
this quiet machine; both builds gave the same areas and counts in every row. Measured alone, the
two builds alternating on one CPU (best of 5 rounds, µs), the 16-gons take 2.95-2.99 after ('^'
3.28) against 4.19-4.32 before ('^' 4.89), and the 64-gons 6.55-6.66 ('^' 7.32) against 9.75-10.24
('^' 11.50); keeping the results as this table does, the 16-gons' '^' takes 3.5-3.7 µs once its
first rounds have paid for fresh memory (5.1-5.7 before).

    case                           unit     before      after      gdspy  ratio    shapely  ratio    klayout  ratio     gdstk*  ratio
    small 4-gons '+'                 us       1.57       1.10       9.23   8.42      26.15  23.84       7.56   6.89       2.70   2.46
    small 4-gons '*'                 us       0.97       0.92       9.36  10.12      26.51  28.69       3.37   3.64       2.70   2.92
    small 4-gons '-'                 us       0.98       0.96       7.66   7.97      24.78  25.79       6.91   7.19       2.70   2.81
    small 4-gons '^'                 us       1.37       1.26      11.79   9.32      31.13  24.61       7.29   5.76       2.70   2.13
    small 4-gon offset -0.1          us       1.97       1.90       9.75   5.14      24.67  13.01       4.27   2.25       4.20   2.22
    small 4-gon offset 0.1           us       1.12       1.02       6.33   6.18      22.01  21.48       4.27   4.17       2.30   2.24
    small 16-gons '+'                us       4.84       3.22      19.46   6.04      38.72  12.03      18.62   5.78       4.00   1.24
    small 16-gons '*'                us       4.44       3.32      16.61   5.00      34.28  10.32      18.61   5.60       4.00   1.20
    small 16-gons '-'                us       4.47       3.12      18.36   5.88      33.01  10.57      22.99   7.36       4.00   1.28
    small 16-gons '^'                us       5.42       4.21      25.09   5.96      38.19   9.08      22.48   5.34       4.00   0.95
    small 16-gon offset -0.1         us       5.81       5.68      19.03   3.35      26.83   4.73      36.98   6.51      10.50   1.85
    small 16-gon offset 0.1          us       2.20       2.05      13.51   6.60      25.29  12.36      11.44   5.59       3.90   1.91
    small 64-gons '+'                us      11.37       7.25      57.96   8.00      51.35   7.08      52.14   7.19      14.00   1.93
    small 64-gons '*'                us      10.34       7.67      48.06   6.27      49.46   6.45      51.27   6.68      14.00   1.83
    small 64-gons '-'                us      11.08       7.35      53.17   7.23      47.61   6.48      55.78   7.59      14.00   1.90
    small 64-gons '^'                us      12.44       9.90      73.96   7.47      46.46   4.69      58.77   5.93      14.00   1.41
    small 64-gon offset -0.1         us      21.83      22.46      65.72   2.93      38.05   1.69     175.30   7.81      40.00   1.78
    small 64-gon offset 0.1          us       6.20       6.68      39.96   5.98      36.31   5.43      31.39   4.70      11.70   1.75
    dense 10000 '+'                  ms       6.26       6.65      13.62   2.05     173.29  26.04      13.02   1.96
    dense 10000 '*'                  ms       5.80       5.71      10.08   1.76     175.35  30.70      12.17   2.13
    dense 10000 '-'                  ms       5.95       6.22      12.00   1.93     173.34  27.86      12.50   2.01
    dense 10000 '^'                  ms       7.95       7.00      15.75   2.25     176.82  25.26      13.83   1.98
    dense 100000 '+'                 ms      38.91      44.17     409.88   9.28    2789.12  63.15     196.62   4.45
    dense 100000 '*'                 ms      40.21      36.94     366.61   9.92    2858.60  77.39     185.93   5.03
    dense 100000 '-'                 ms      42.28      36.83     376.13  10.21    3092.98  83.98     189.96   5.16
    dense 100000 '^'                 ms      52.52      52.20     416.82   7.99    3148.50  60.32     209.31   4.01
    pentagons 10000 offset 0.5       ms      20.25      20.83     124.70   5.99    1272.50  61.08      35.46   1.70
    pentagons 10000 offset -0.2      ms      32.07      31.95     544.17  17.03    1321.78  41.37      89.44   2.80
    pentagons 10000 offset 2.0       ms      29.05      28.14     136.54   4.85    1345.39  47.80      31.43   1.12
    pentagons 100000 offset 0.5      ms     191.56     182.15    3639.21  19.98   20789.70 114.13     307.81   1.69
    pentagons 100000 offset -0.2     ms     348.72     317.52   13928.77  43.87   20192.49  63.59     875.54   2.76
    pentagons 100000 offset 2.0      ms     224.13     226.09    3759.34  16.63   22164.80  98.03     305.80   1.35

Shapely's offsets of the pentagons
include the union of the grown polygons where they meet, as ours and the others give.
"""
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import quarvane as q
from quarvane import extension as ext

try:
    import gdspy
except ImportError:  # every peer is optional
    gdspy = None
try:
    import shapely.geometry as sg
    import shapely.ops as so
except ImportError:
    sg = None
KLAYOUT = shutil.which("klayout")

FULL = "--full" in sys.argv


def best_time(function, repeat=3, budget=3.0):
    best = math.inf
    result = None
    start = time.perf_counter()
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - t0)
        if time.perf_counter() - start > budget:
            break
    return best, result


def report(label, ours, our_area, peers):
    text = f"{label:<44} ours {ours * 1e3:9.2f} ms"
    for name, (t, area) in peers.items():
        if t is None:
            continue
        text += f" | {name} {t * 1e3:9.2f} ms ratio {t / ours:5.2f}"
        if area is not None:
            text += " area ok" if abs(area - our_area) <= 1e-3 * max(1.0, area) else f" AREA {area:.4f}"
    print(text, flush=True)


def our_area(polygons):
    return sum(p.area() for p in polygons)


# ---- KLayout runs in its own process: the input goes through a JSON file -----------------

KLAYOUT_SCRIPT = r"""
import json, time, pya
data = json.load(open(INPUT))
dbu = 0.001
def region(polys):
    r = pya.Region()
    for ring in polys:
        r.insert(pya.Polygon([pya.Point(round(x / dbu), round(y / dbu)) for x, y in ring]))
    return r
out = {}
a = region(data["a"])
b = region(data["b"])
for op in data["ops"]:
    best = 1e30
    for _ in range(data.get("repeat", 3)):
        t0 = time.perf_counter()
        if op == "+": r = (a + b).merged()
        elif op == "*": r = a & b
        elif op == "-": r = a - b
        elif op == "^": r = a ^ b
        elif op == "offset": r = a.sized(round(data["distance"] / dbu))
        best = min(best, time.perf_counter() - t0)
    out[op] = [best, r.area() * dbu * dbu]
json.dump(out, open(OUTPUT, "w"))
"""


def klayout_times(a, b, ops, distance=0.0, repeat=3, timeout=600):
    return klayout_script(KLAYOUT_SCRIPT, {"a": a, "b": b, "ops": ops, "distance": distance, "repeat": repeat},
                          timeout)


def klayout_script(script, payload, timeout=1800):
    """What `script` (run by klayout -b, reading INPUT and writing OUTPUT) dumps, as tuples."""
    if not KLAYOUT:
        return {}
    with tempfile.TemporaryDirectory() as tmp:
        src, dst, path = (os.path.join(tmp, n) for n in ("in.json", "out.json", "run.py"))
        with open(src, "w") as f:
            json.dump(payload, f)
        with open(path, "w") as f:
            f.write(f"INPUT = {src!r}\nOUTPUT = {dst!r}\n" + script)
        try:
            subprocess.run([KLAYOUT, "-b", "-r", path], check=True, capture_output=True, timeout=timeout)
            with open(dst) as f:
                return {k: tuple(v) for k, v in json.load(f).items()}
        except (subprocess.SubprocessError, OSError, ValueError):
            return {}


# ---- inputs ------------------------------------------------------------------------------

def random_rectangles(n, seed):
    rng = np.random.default_rng(seed)
    side = math.sqrt(n) * 10.0
    corners = np.round(rng.uniform(0, side, (n, 2)), 3)
    sizes = np.round(rng.uniform(1, 15, (n, 2)), 3)
    return [(float(x), float(y), float(x + w), float(y + h)) for (x, y), (w, h) in zip(corners, sizes)]


def star(n, seed, phase):
    rng = np.random.default_rng(seed)
    angles = np.linspace(0, 2 * np.pi, n, endpoint=False) + phase
    radius = 1000 + rng.uniform(-50, 50, n)
    return np.round(np.column_stack((radius * np.cos(angles), radius * np.sin(angles))), 3)


def box_ring(r):
    x0, y0, x1, y1 = r
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


# ---- cases -------------------------------------------------------------------------------

def rectangle_booleans():
    print("Booleans of random rectangles (operand 1: the first half, operand 2: the second)")
    for n in (10**3, 10**4) + ((10**5,) if FULL else ()):
        rects = random_rectangles(n, n)
        half = n // 2
        ours_a = [q.Rectangle(r[:2], r[2:]) for r in rects[:half]]
        ours_b = [q.Rectangle(r[:2], r[2:]) for r in rects[half:]]
        peers = {}
        if gdspy:
            ga = [gdspy.Rectangle(r[:2], r[2:]) for r in rects[:half]]
            gb = [gdspy.Rectangle(r[:2], r[2:]) for r in rects[half:]]
        if sg:
            sa = so.unary_union([sg.box(*r) for r in rects[:half]])
            sb = so.unary_union([sg.box(*r) for r in rects[half:]])
            sa_list = [sg.box(*r) for r in rects[:half]]
            sb_list = [sg.box(*r) for r in rects[half:]]
        kl = klayout_times([box_ring(r) for r in rects[:half]], [box_ring(r) for r in rects[half:]], ["+", "*", "-"])
        for op, gop in (("+", "or"), ("*", "and"), ("-", "not")):
            t, result = best_time(lambda: ext.boolean(ours_a, ours_b, op))
            peers = {}
            if sg:
                def shapely_op():
                    a, b = so.unary_union(sa_list), so.unary_union(sb_list)
                    return a.union(b) if op == "+" else a.intersection(b) if op == "*" else a.difference(b)
                st, sres = best_time(shapely_op)
                peers["shapely"] = (st, sres.area)
            if gdspy:
                gt, gres = best_time(lambda: gdspy.boolean(ga, gb, gop, precision=1e-3))
                peers["gdspy"] = (gt, gres.area() if gres else 0.0)
            if op in kl:
                peers["klayout"] = kl[op]
            report(f"  N = {n} '{op}'", t, our_area(result), peers)


def polygon_booleans():
    n = 10**5 if FULL else 10**4
    print(f"Booleans of two {n}-vertex polygons")
    a, b = star(n, 1, 0.0), star(n, 2, 0.5 / n)
    pa, pb = q.Polygon(a), q.Polygon(b)
    kl = klayout_times([a.tolist()], [b.tolist()], ["+", "*", "-"])
    for op, gop in (("+", "or"), ("*", "and"), ("-", "not")):
        t, result = best_time(lambda: ext.boolean(pa, pb, op))
        peers = {}
        if sg:
            sa, sb = sg.Polygon(a), sg.Polygon(b)
            st, sres = best_time(lambda: sa.union(sb) if op == "+" else sa.intersection(sb) if op == "*"
                                 else sa.difference(sb))
            peers["shapely"] = (st, sres.area)
        if gdspy:
            ga, gb = gdspy.Polygon(a), gdspy.Polygon(b)
            gt, gres = best_time(lambda: gdspy.boolean(ga, gb, gop, precision=1e-3))
            peers["gdspy"] = (gt, gres.area() if gres else 0.0)
        if op in kl:
            peers["klayout"] = kl[op]
        report(f"  '{op}'", t, our_area(result), peers)


def offsets():
    n = 10**4
    print(f"Offsets of {n} small separate polygons by 0.5 (mitred)")
    rng = np.random.default_rng(5)
    base = np.array([(0, 0), (3, 0), (4, 2), (1, 3), (-1, 1)], dtype=float)
    centers = np.column_stack((np.arange(n) % 100 * 10.0, np.arange(n) // 100 * 10.0))
    rings = [np.round(base + c + rng.uniform(-0.5, 0.5, 2), 3) for c in centers]
    ours = [q.Polygon(r) for r in rings]
    t, result = best_time(lambda: ext.offset(ours, 0.5))
    peers = {}
    if sg:
        shapes = [sg.Polygon(r) for r in rings]
        st, sres = best_time(lambda: [s.buffer(0.5, join_style=2, mitre_limit=5) for s in shapes])
        peers["shapely"] = (st, sum(s.area for s in sres))
    if gdspy:
        gp = [gdspy.Polygon(r) for r in rings]
        gt, gres = best_time(lambda: gdspy.offset(gp, 0.5, join="miter", tolerance=5, precision=1e-3))
        peers["gdspy"] = (gt, gres.area() if gres else 0.0)
    kl = klayout_times([r.tolist() for r in rings], [], ["offset"], 0.5)
    if "offset" in kl:
        peers["klayout"] = kl["offset"]
    report("  distance 0.5", t, our_area(result), peers)


def shrinking_set():
    n = 10**4
    print(f"Offset of a set of {n} separate polygons by -1, one call against one call per polygon")
    rng = np.random.default_rng(5)
    base = np.array([(0, 0), (6, 0), (7, 4), (2, 6), (-1, 2)], dtype=float)
    centers = np.column_stack((np.arange(n) % 100 * 10.0, np.arange(n) // 100 * 10.0))
    rings = [np.round(base + c + rng.uniform(-0.5, 0.5, 2), 3) for c in centers]
    ours = [q.Polygon(r) for r in rings]
    t, result = best_time(lambda: ext.offset(ours, -1.0))
    each, each_result = best_time(lambda: [p for polygon in ours for p in ext.offset(polygon, -1.0)])
    peers = {"per polygon": (each, our_area(each_result))}
    if sg:
        shapes = [sg.Polygon(r) for r in rings]
        st, sres = best_time(lambda: [s.buffer(-1.0, join_style=2, mitre_limit=5) for s in shapes])
        peers["shapely"] = (st, sum(s.area for s in sres))
    kl = klayout_times([r.tolist() for r in rings], [], ["offset"], -1.0)
    if "offset" in kl:
        peers["klayout"] = kl["offset"]
    report("  distance -1", t, our_area(result), peers)


def comb_ring(n, pitch=0.05, height=1.0):
    """A Manhattan comb of n vertices: every tooth adds horizontal edges that the offsetter
    joins, the case whose time grew with the square of the size."""
    teeth = n // 4
    x = np.arange(teeth) * pitch
    ring = np.empty((teeth, 4, 2))
    ring[:, 0, 0], ring[:, 0, 1] = x, 0
    ring[:, 1, 0], ring[:, 1, 1] = x, height
    ring[:, 2, 0], ring[:, 2, 1] = x + pitch / 2, height
    ring[:, 3, 0], ring[:, 3, 1] = x + pitch / 2, 0
    ring = ring.reshape(-1, 2)
    ring[0, 1] = ring[-1, 1] = -height / 2
    return np.round(ring, 3)


def large_polygon_offsets():
    sizes = (31000, 125000, 10**6) if FULL else (31000, 125000)
    print("Offsets of one large comb polygon by +-0.005 (mitred)")
    for n in sizes:
        ring = comb_ring(n)
        ours = q.Polygon(ring)
        for distance in (0.005, -0.005):
            t, result = best_time(lambda: ext.offset(ours, distance), repeat=1)
            peers = {}
            if sg and n <= 125000:
                shape = sg.Polygon(ring)
                st, sres = best_time(lambda: shape.buffer(distance, join_style=2, mitre_limit=5), repeat=1)
                peers["shapely"] = (st, sres.area)
            if n <= 125000:
                kl = klayout_times([ring.tolist()], [], ["offset"], distance)
                if "offset" in kl:
                    peers["klayout"] = kl["offset"]
            report(f"  {n} vertices, distance {distance}", t, our_area(result), peers)


def l_shapes():
    n = 10**4
    print(f"Offsets of {n} separate L-shapes (mitred)")
    rng = np.random.default_rng(11)
    base = np.array([(0, 0), (4, 0), (4, 1), (1, 1), (1, 4), (0, 4)], dtype=float)
    centers = np.column_stack((np.arange(n) % 100 * 10.0, np.arange(n) // 100 * 10.0))
    rings = [np.round(base + c + rng.uniform(-0.5, 0.5, 2), 3) for c in centers]
    ours = [q.Polygon(r) for r in rings]
    for distance in (0.2, -0.2):
        t, result = best_time(lambda: ext.offset(ours, distance))
        peers = {}
        if sg:
            shapes = [sg.Polygon(r) for r in rings]
            st, sres = best_time(lambda: [s.buffer(distance, join_style=2, mitre_limit=5) for s in shapes])
            peers["shapely"] = (st, sum(s.area for s in sres))
        kl = klayout_times([r.tolist() for r in rings], [], ["offset"], distance)
        if "offset" in kl:
            peers["klayout"] = kl["offset"]
        report(f"  distance {distance}", t, our_area(result), peers)


def wavy_ring(n):
    """A ring of radius 10,000 (1 + 0.1 sin 50 theta): at 10^5 vertices and more its edges are
    shorter than the distance it is grown by, as in fine arcs offset for cladding."""
    angles = np.linspace(0, 2 * np.pi, n, endpoint=False)
    radius = 10000 * (1 + 0.1 * np.sin(50 * angles))
    return np.round(np.column_stack((radius * np.cos(angles), radius * np.sin(angles))), 3)


def wavy_ring_offsets():
    sizes = (10**5, 10**6) if FULL else (10**5,)
    print("Offsets of a wavy ring by 1 (mitred)")
    for n in sizes:
        ring = wavy_ring(n)
        ours = q.Polygon(ring)
        t, result = best_time(lambda: ext.offset(ours, 1.0), repeat=1)
        peers = {}
        if sg:
            shape = sg.Polygon(ring)
            st, sres = best_time(lambda: shape.buffer(1.0, join_style=2, mitre_limit=5), repeat=1)
            peers["shapely"] = (st, sres.area)
        kl = klayout_times([ring.tolist()], [], ["offset"], 1.0, repeat=1, timeout=1800)
        if "offset" in kl:
            peers["klayout"] = kl["offset"]
        report(f"  {n} vertices", t, our_area(result), peers)


def wavy_ring_heal():
    sizes = (10**4, 3 * 10**4, 10**5) + ((3 * 10**5, 10**6) if FULL else ())
    print("Heal of a wavy ring by 0.5 beside its three offsets chained by hand (-0.25, +0.5, -0.25)")
    for n in sizes:
        ours = q.Polygon(wavy_ring(n))
        t, healed = best_time(lambda: ext.heal(ours, 0.5), repeat=1)
        ct, chained = best_time(lambda: ext.offset(ext.offset(ext.offset(ours, -0.25), 0.5), -0.25), repeat=1)
        vertices = sum(len(p.vertices) for p in healed)
        report(f"  {n} vertices ({len(healed)} ring, {vertices} vertices)", t, our_area(healed),
               {"chained": (ct, our_area(chained))})


def skyline(heights, top=None):
    points = []
    for i, h in enumerate(heights):
        points += [(float(i), float(h)), (float(i + 1), float(h))]
    y = 0.0 if top is None else top
    return [(0.0, y)] + points + [(float(len(heights)), y)]


KLAYOUT_COUNTS = r"""
import json, pya
data = json.load(open(INPUT))
dbu = 0.001
def region(ring):
    r = pya.Region()
    r.insert(pya.Polygon([pya.Point(round(x / dbu), round(y / dbu)) for x, y in ring]))
    return r
polygons = list((region(data["a"]) ^ region(data["b"])).each())
json.dump([len(polygons), sum(p.holes() for p in polygons)], open(OUTPUT, "w"))
"""


def touching_holes():
    """The xor of two rectilinear polygons of 10^4 vertices whose parts meet at corners: each
    hole touching another at a vertex is a hole of its own, as Shapely and KLayout count."""
    columns = 2500
    rng = np.random.default_rng(2)
    a = skyline(rng.integers(1, 8, columns))
    b = skyline(rng.integers(2, 9, columns), 10.0)[::-1]
    print(f"Xor of two {4 * columns}-vertex rectilinear polygons meeting at corners (polygons / holes)")
    pa, pb = q.Polygon(a), q.Polygon(b)
    t, result = best_time(lambda: ext.boolean(pa, pb, "^"))
    line = f"  ours {len(result)} / {sum(len(p.holes) for p in result)} in {t * 1e3:.1f} ms"
    if sg:
        peer = sg.Polygon(a).symmetric_difference(sg.Polygon(b))
        parts = list(getattr(peer, "geoms", [peer]))
        line += f" | shapely {len(parts)} / {sum(len(p.interiors) for p in parts)}"
    if KLAYOUT:
        with tempfile.TemporaryDirectory() as tmp:
            src, dst, script = (os.path.join(tmp, n) for n in ("in.json", "out.json", "run.py"))
            with open(src, "w") as f:
                json.dump({"a": a, "b": b}, f)
            with open(script, "w") as f:
                f.write(f"INPUT = {src!r}\nOUTPUT = {dst!r}\n" + KLAYOUT_COUNTS)
            try:
                subprocess.run([KLAYOUT, "-b", "-r", script], check=True, capture_output=True, timeout=600)
                with open(dst) as f:
                    polygons, holes = json.load(f)
                line += f" | klayout {polygons} / {holes}"
            except (subprocess.SubprocessError, OSError, ValueError):
                pass
    print(line, flush=True)


def triangulation():
    holes = 10**3
    print(f"Triangulation of a square with {holes} square holes")
    side = math.ceil(math.sqrt(holes))
    rings = [[(0, 0), (side * 10.0, 0), (side * 10.0, side * 10.0), (0, side * 10.0)]]
    for i in range(holes):
        x, y = (i % side) * 10.0 + 3, (i // side) * 10.0 + 3
        rings.append([(x, y), (x, y + 4), (x + 4, y + 4), (x + 4, y)])
    vertices = np.array([p for r in rings for p in r], dtype=float)
    ends = np.cumsum([len(r) for r in rings])
    t, tri = best_time(lambda: ext._triangulate(vertices, ends))
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    area = 0.5 * np.abs((b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])).sum()
    peers = {}
    if sg:
        # GEOS 3.11 has no constrained triangulation in shapely 1.8: its Delaunay triangulation of
        # the same vertices, clipped to the polygon, is the nearest peer.
        from shapely.prepared import prep
        shape = sg.Polygon(rings[0], rings[1:])

        def shapely_triangles():
            inside = prep(shape)
            return [t for t in so.triangulate(shape) if inside.contains(t.centroid)]
        st, sres = best_time(shapely_triangles, repeat=1)
        peers["shapely (Delaunay + clip)"] = (st, sum(t.area for t in sres))
    report(f"  {len(tri)} triangles", t, area, peers)


# ---- small calls, dense rectangles and offsets of many polygons, before and after -----------
#
# Each case is timed on our build (and, with --before PATH, on another build of the package in a
# child process that imports it from PATH) beside gdspy, shapely and KLayout's Region operation.
# Medians of several rounds; the table gives per-call microseconds for the small calls and
# milliseconds otherwise, and the peer's time over ours (after). "same" means that the two builds
# gave equal areas and polygon and hole counts.

SMALL_CALLS = 10**4
OPS = (("+", "or"), ("*", "and"), ("-", "not"), ("^", "xor"))


def ngon(n, radius, cx=0.0, cy=0.0, phase=0.0):
    angles = np.arange(n) * (2 * np.pi / n) + phase
    return np.round(np.column_stack((cx + radius * np.cos(angles), cy + radius * np.sin(angles))), 3)


def small_operands(n):
    if n == 4:
        return (np.array([(0, 0), (2, 0), (2, 1), (0, 1)], dtype=float),
                np.array([(1, 0.5), (3, 0.5), (3, 2), (1, 2)], dtype=float))
    return ngon(n, 1.0), ngon(n, 1.0, 0.5, 0.3, 0.1)


def dense_rectangles(vertices, seed=7):
    """vertices / 4 rectangles of sides 1-15 with corners uniform in a square of 100 * count:
    they overlap; the first half is operand 1, the second operand 2."""
    n = vertices // 4
    rng = np.random.default_rng(seed)
    side = math.sqrt(100.0 * n)
    corners = np.round(rng.uniform(0, side, (n, 2)), 3)
    sizes = np.round(rng.uniform(1, 15, (n, 2)), 3)
    rects = [(float(x), float(y), float(x + w), float(y + h)) for (x, y), (w, h) in zip(corners, sizes)]
    return rects[: n // 2], rects[n // 2:]


def pentagons(n, seed=5):
    """n pentagons (about 5 across) 10 apart on a square lattice, each moved by up to 0.5."""
    rng = np.random.default_rng(seed)
    base = np.array([(0, 0), (3, 0), (4, 2), (1, 3), (-1, 1)], dtype=float)
    k = int(math.sqrt(n))
    centers = np.column_stack((np.arange(n) % k * 10.0, np.arange(n) // k * 10.0))
    return [np.round(base + c + rng.uniform(-0.5, 0.5, 2), 3) for c in centers]


def median_time(function, rounds=5, budget=20.0):
    """Median over rounds of function()'s seconds, fewer rounds when one is slow; and its last result."""
    times = []
    result = None
    start = time.perf_counter()
    for _ in range(rounds):
        t0 = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - t0)
        if time.perf_counter() - start > budget:
            break
    return statistics.median(times), result


def summary(polygons):
    return [round(sum(p.area() for p in polygons), 6), len(polygons), sum(len(p.holes) for p in polygons)]


def issue_cases():
    """(name, unit, function(q, ext) -> (seconds per unit, summary)) for every case."""
    cases = []
    for n in (4, 16, 64):
        a, b = small_operands(n)
        for op, _ in OPS:
            def run(q, ext, a=a, b=b, op=op):
                pa, pb = q.Polygon(a), q.Polygon(b)
                t, result = median_time(lambda: [ext.boolean(pa, pb, op) for _ in range(SMALL_CALLS)])
                return t / SMALL_CALLS, summary(result[-1])
            cases.append((f"small {n}-gons '{op}'", "us", run))
        for d in (-0.1, 0.1):
            def run(q, ext, a=a, d=d):
                pa = q.Polygon(a)
                t, result = median_time(lambda: [ext.offset(pa, d) for _ in range(SMALL_CALLS)])
                return t / SMALL_CALLS, summary(result[-1])
            cases.append((f"small {n}-gon offset {d}", "us", run))
    for vertices in (10**4, 10**5):
        ra, rb = dense_rectangles(vertices)
        for op, _ in OPS:
            def run(q, ext, ra=ra, rb=rb, op=op):
                oa = [q.Rectangle(r[:2], r[2:]) for r in ra]
                ob = [q.Rectangle(r[:2], r[2:]) for r in rb]
                t, result = median_time(lambda: ext.boolean(oa, ob, op), rounds=3)
                return t, summary(result)
            cases.append((f"dense {vertices} '{op}'", "ms", run))
    for n in (10**4, 10**5):
        rings = pentagons(n)
        for d in (0.5, -0.2, 2.0):
            def run(q, ext, rings=rings, d=d):
                ours = [q.Polygon(r) for r in rings]
                t, result = median_time(lambda: ext.offset(ours, d), rounds=3)
                return t, summary(result)
            cases.append((f"pentagons {n} offset {d}", "ms", run))
    return cases


def ours_on(build):
    """{case: [seconds, summary]} of the package imported from `build` (a child process)."""
    env = dict(os.environ, PYTHONPATH=build)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--issue-ours"], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-2000:])
        return {}
    return json.loads(proc.stdout.strip().splitlines()[-1])


KLAYOUT_SMALL = r"""
import json, time, statistics, pya
data = json.load(open(INPUT))
dbu = 0.001
def region(ring):
    r = pya.Region()
    if ring:
        r.insert(pya.Polygon([pya.Point(round(x / dbu), round(y / dbu)) for x, y in ring]))
    return r
out = {}
for name, (a, b, op, distance) in data["cases"].items():
    ra, rb = region(a), region(b)
    calls = data["calls"]
    times = []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(calls):
            if op == "+": r = ra + rb; r.merge()
            elif op == "*": r = ra & rb
            elif op == "-": r = ra - rb
            elif op == "^": r = ra ^ rb
            else: r = ra.sized(round(distance / dbu))
        times.append((time.perf_counter() - t0) / calls)
    out[name] = [statistics.median(times), r.area() * dbu * dbu]
json.dump(out, open(OUTPUT, "w"))
"""


def issue_peers():
    """{case: {peer: seconds per unit}}."""
    peers = {}
    small = {}
    for n in (4, 16, 64):
        a, b = small_operands(n)
        for op, gop in OPS:
            name = f"small {n}-gons '{op}'"
            small[name] = (a.tolist(), b.tolist(), op, 0.0)
            found = peers.setdefault(name, {})
            if gdspy:
                ga, gb = gdspy.Polygon(a), gdspy.Polygon(b)
                found["gdspy"] = median_time(lambda: [gdspy.boolean(ga, gb, gop) for _ in range(SMALL_CALLS)])[0] / SMALL_CALLS
            if sg:
                sa, sb = sg.Polygon(a), sg.Polygon(b)
                method = {"+": sa.union, "*": sa.intersection, "-": sa.difference, "^": sa.symmetric_difference}[op]
                found["shapely"] = median_time(lambda: [method(sb) for _ in range(SMALL_CALLS)])[0] / SMALL_CALLS
        for d in (-0.1, 0.1):
            name = f"small {n}-gon offset {d}"
            small[name] = (a.tolist(), [], "offset", d)
            found = peers.setdefault(name, {})
            if gdspy:
                ga = gdspy.Polygon(a)
                found["gdspy"] = median_time(lambda: [gdspy.offset(ga, d, join="miter", tolerance=5)
                                                      for _ in range(SMALL_CALLS)])[0] / SMALL_CALLS
            if sg:
                sa = sg.Polygon(a)
                found["shapely"] = median_time(lambda: [sa.buffer(d, join_style=2, mitre_limit=5)
                                                        for _ in range(SMALL_CALLS)])[0] / SMALL_CALLS
    for name, (t, _) in klayout_script(KLAYOUT_SMALL, {"cases": small, "calls": SMALL_CALLS}).items():
        peers[name]["klayout"] = t
    for vertices in (10**4, 10**5):
        ra, rb = dense_rectangles(vertices)
        kl = klayout_times([box_ring(r) for r in ra], [box_ring(r) for r in rb], ["+", "*", "-", "^"])
        if gdspy:
            ga = [gdspy.Rectangle(r[:2], r[2:]) for r in ra]
            gb = [gdspy.Rectangle(r[:2], r[2:]) for r in rb]
        for op, gop in OPS:
            found = peers.setdefault(f"dense {vertices} '{op}'", {})
            if gdspy:
                found["gdspy"] = median_time(lambda: gdspy.boolean(ga, gb, gop, precision=1e-3), rounds=3)[0]
            if sg:
                la, lb = [sg.box(*r) for r in ra], [sg.box(*r) for r in rb]

                def shapely_op():
                    x, y = so.unary_union(la), so.unary_union(lb)
                    return {"+": x.union, "*": x.intersection, "-": x.difference, "^": x.symmetric_difference}[op](y)
                found["shapely"] = median_time(shapely_op, rounds=3)[0]
            if op in kl:
                found["klayout"] = kl[op][0]
    for n in (10**4, 10**5):
        rings = pentagons(n)
        gp = [gdspy.Polygon(r) for r in rings] if gdspy else None
        shapes = [sg.Polygon(r) for r in rings] if sg else None
        for d in (0.5, -0.2, 2.0):
            found = peers.setdefault(f"pentagons {n} offset {d}", {})
            if gdspy:
                found["gdspy"] = median_time(lambda: gdspy.offset(gp, d, join="miter", tolerance=5, precision=1e-3),
                                             rounds=3)[0]
            if sg:
                # Each polygon on its own, then the union where growths meet, as the others give.
                found["shapely"] = median_time(
                    lambda: so.unary_union([s.buffer(d, join_style=2, mitre_limit=5) for s in shapes]), rounds=3)[0]
            kl = klayout_times([r.tolist() for r in rings], [], ["offset"], d)
            if "offset" in kl:
                found["klayout"] = kl["offset"][0]
    return peers


# gdstk cannot be installed here; its per-call cost of a boolean of two n-gons, from an earlier
# measurement on a machine of this kind, stands beside ours as a fourth peer (µs).
GDSTK_EARLIER = {4: 2.7, 16: 4.0, 64: 14.0}


# Its per-call cost of offsetting one n-gon by the distance (µs), from the same measurement.
GDSTK_EARLIER_OFFSETS = {(4, -0.1): 4.2, (4, 0.1): 2.3, (16, -0.1): 10.5, (16, 0.1): 3.9, (64, -0.1): 40.0,
                         (64, 0.1): 11.7}


def gdstk_earlier(name):
    for n, t in GDSTK_EARLIER.items():
        if name.startswith(f"small {n}-gons "):
            return t * 1e-6
    for (n, d), t in GDSTK_EARLIER_OFFSETS.items():
        if name == f"small {n}-gon offset {d}":
            return t * 1e-6
    return None


def issue_table(before_build):
    print("Small calls, dense rectangles and offsets of many pentagons"
          + (f" (before: {before_build})" if before_build else ""), flush=True)
    # Both builds run in a child of their own, so that neither meets the other's (or the peers')
    # heap.
    after = ours_on(os.path.dirname(os.path.dirname(os.path.abspath(q.__file__))))
    before = ours_on(before_build) if before_build else {}
    peers = issue_peers()
    for name, found in peers.items():
        if gdstk_earlier(name):
            found["gdstk*"] = gdstk_earlier(name)
    names = ("gdspy", "shapely", "klayout", "gdstk*")
    header = f"{'case':<30} {'unit':>4} {'before':>10} {'after':>10}" + "".join(f" {n:>10} {'ratio':>6}" for n in names)
    print(header)
    for name, unit, _ in issue_cases():
        scale = 1e6 if unit == "us" else 1e3
        if name not in after:
            continue
        t, result = after[name]
        line = f"{name:<30} {unit:>4}"
        if name in before:
            bt, bresult = before[name]
            line += f" {bt * scale:10.2f} {t * scale:10.2f}"
        else:
            line += f" {'':>10} {t * scale:10.2f}"
        for peer in names:
            pt = peers.get(name, {}).get(peer)
            line += f" {pt * scale:10.2f} {pt / t:6.2f}" if pt else f" {'':>10} {'':>6}"
        if name in before:
            line += "  same" if before[name][1] == result else f"  DIFFERS {before[name][1]} -> {result}"
        print(line, flush=True)
    print("gdstk*: not installable here, its earlier measured cost (not timed in this run)")


if __name__ == "__main__":
    if "--issue-ours" in sys.argv:
        print(json.dumps({name: run(q, ext) for name, _, run in issue_cases()}))
        sys.exit(0)
    if "--before" in sys.argv or "--issue" in sys.argv:
        issue_table(sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None)
        sys.exit(0)
    print(f"peers: gdspy {'yes' if gdspy else 'no'}, shapely {'yes' if sg else 'no'}, "
          f"klayout {'yes' if KLAYOUT else 'no'}")
    rectangle_booleans()
    polygon_booleans()
    offsets()
    shrinking_set()
    large_polygon_offsets()
    l_shapes()
    wavy_ring_offsets()
    wavy_ring_heal()
    touching_holes()
    triangulation()
