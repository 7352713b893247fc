// The whole-array filter against a plain statement of what a windowed filter routine does with
// the kernel: gather each element's window (the footprint's samples in C order, the array's ends
// extended by the mode, again and again on an axis shorter than the window) and apply the rule
// (reference_rule.h) to it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "array_filter.h"
#include "reference_rule.h"

namespace {

using peaks::array_view;
using peaks::boundary;
using peaks::filter_status;
using peaks::sample_type;
using peaks::window_request;

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

const boundary modes[] = {boundary::reflect, boundary::mirror, boundary::nearest, boundary::wrap, boundary::constant};
const char *const mode_names[] = {"reflect", "mirror", "nearest", "wrap", "constant"};

// The index that the mode gives position k of an axis of n samples, -1 for the constant: each
// mode's picture of the extension, written out for one step and repeated.
long reference_index(long k, long n, boundary mode) {
    if (k >= 0 && k < n) return k;
    if (mode == boundary::constant) return -1;
    if (mode == boundary::nearest) return k < 0 ? 0 : n - 1;
    if (mode == boundary::wrap) return ((k % n) + n) % n;
    if (mode == boundary::mirror && n == 1) return 0;
    // reflect: d c b a | a b c d | d c b a, a period of 2n; mirror: d c b | a b c d | c b a, 2n - 2.
    const long period = mode == boundary::reflect ? 2 * n : 2 * n - 2;
    const long j = ((k % period) + period) % period;
    if (j < n) return j;
    return mode == boundary::reflect ? period - 1 - j : period - j;
}

// An N-D array of doubles in C order, with the window and parameters to filter it by.
struct case_ {
    std::vector<long> shape;
    std::vector<double> samples;
    std::vector<long> extent, origin;
    std::vector<unsigned char> footprint;  // empty: the whole box
    boundary mode;
    double cval, threshold, fpeak;
};

std::string describe(const case_ &c) {
    std::ostringstream out;
    out << "shape";
    for (long s : c.shape) out << ' ' << s;
    out << " extent";
    for (long e : c.extent) out << ' ' << e;
    out << " origin";
    for (long o : c.origin) out << ' ' << o;
    out << " footprint " << (c.footprint.empty() ? "box" : "given") << " mode " << mode_names[int(c.mode)] << " cval "
        << c.cval << " threshold " << c.threshold << " fpeak " << c.fpeak << " samples";
    for (size_t i = 0; i < c.samples.size() && i < 40; ++i) out << ' ' << c.samples[i];
    return out.str();
}

std::vector<double> reference_filter(const case_ &c) {
    const size_t ndim = c.shape.size();
    long count = 1, box = 1;
    for (size_t a = 0; a < ndim; ++a) count *= c.shape[a], box *= c.extent[a];
    std::vector<double> out(static_cast<size_t>(count));
    std::vector<long> index(ndim, 0), at(ndim, 0);
    std::vector<double> window;
    window.reserve(static_cast<size_t>(box));
    for (long e = 0; e < count; ++e) {
        long rest = e;
        for (size_t a = ndim; a-- > 0;) index[a] = rest % c.shape[a], rest /= c.shape[a];
        window.clear();
        for (long f = 0; f < box; ++f) {
            long frest = f;
            for (size_t a = ndim; a-- > 0;) at[a] = frest % c.extent[a], frest /= c.extent[a];
            if (!c.footprint.empty() && !c.footprint[static_cast<size_t>(f)]) continue;
            long flat = 0;
            bool constant = false;
            for (size_t a = 0; a < ndim; ++a) {
                const long k = reference_index(index[a] + at[a] - c.extent[a] / 2 - c.origin[a], c.shape[a], c.mode);
                if (k < 0) constant = true;
                flat = flat * c.shape[a] + (k < 0 ? 0 : k);
            }
            window.push_back(constant ? c.cval : c.samples[static_cast<size_t>(flat)]);
        }
        out[static_cast<size_t>(e)] = reference_verdict(window, c.threshold, c.fpeak);
    }
    return out;
}

array_view view_of(void *data, sample_type type, const std::vector<long> &shape, long itemsize) {
    array_view view{};
    view.data = static_cast<char *>(data);
    view.type = type;
    view.ndim = static_cast<int>(shape.size());
    long stride = itemsize;
    for (int a = view.ndim - 1; a >= 0; --a) {
        view.shape[a] = shape[static_cast<size_t>(a)];
        view.strides[a] = stride;
        stride *= shape[static_cast<size_t>(a)];
    }
    return view;
}

window_request window_of(const case_ &c) {
    window_request window{};
    for (size_t a = 0; a < c.shape.size(); ++a) window.extent[a] = c.extent[a], window.origin[a] = c.origin[a];
    window.footprint = c.footprint.empty() ? nullptr : c.footprint.data();
    return window;
}

filter_status run(const array_view &input, const array_view &output, const case_ &c, int workers = 1) {
    peaks::filter_plan *plan = nullptr;
    const kernel_params params{c.threshold, c.fpeak};
    filter_status status = peaks::make_filter_plan(input, output, window_of(c), c.mode, c.cval, params, &plan);
    if (status != filter_status::done) return status;
    status = peaks::run_filter_plan(*plan, workers, nullptr, nullptr);
    peaks::free_filter_plan(plan);
    return status;
}

// Filters a case of doubles in C order into doubles, `workers` threads.
std::vector<double> engine_filter(const case_ &c, int workers = 1) {
    std::vector<double> input = c.samples, output(c.samples.size(), 12345.0);
    const filter_status status = run(view_of(input.data(), sample_type::float64, c.shape, 8),
                                     view_of(output.data(), sample_type::float64, c.shape, 8), c, workers);
    EXPECT_EQ(filter_status::done, status) << describe(c);
    return output;
}

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

void expect_same(const std::vector<double> &expected, const std::vector<double> &seen, const case_ &c) {
    ASSERT_EQ(expected.size(), seen.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(bits(expected[i]), bits(seen[i])) << "element " << i << " of " << describe(c);
    }
}

// Samples of a kind that exercises the rule: few distinct values (ties and plateaus), NaN, both zeros.
std::vector<double> samples_of(std::mt19937 &random, size_t count, int kind) {
    static const double palettes[][6] = {
        {0, 1, 2, 3, 4, 5},          // steps
        {0, 1, 1, 1, 2, 2},          // plateaus
        {0, 1, 2, nan_, -0.0, 0.0},  // NaN and both zeros
        {nan_, nan_, nan_, nan_, nan_, 1},
    };
    std::vector<double> samples(count);
    if (kind == 4) {  // one value everywhere: one plateau
        std::fill(samples.begin(), samples.end(), 1.0);
        return samples;
    }
    std::uniform_int_distribution<int> pick(0, 5);
    for (double &s : samples) s = palettes[kind][pick(random)];
    return samples;
}

const double thresholds[] = {0.5, -inf, nan_};
const double tolerances[] = {-1, 0, 1, 2, 3, 7, 1e10, nan_};

TEST(LineRoad, MatchesTheReferenceForEveryModeOriginAndShortAxis) {
    std::mt19937 random(7);
    for (long length : {0L, 1L, 2L, 3L, 5L, 8L, 13L, 40L}) {
        for (long extent : {1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 12L, 17L, 33L}) {
            for (long origin = -(extent / 2); origin <= (extent - 1) / 2; ++origin) {
                for (int m = 0; m < 5; ++m) {
                    case_ c{{length}, samples_of(random, size_t(length), int(random() % 5)), {extent}, {origin}, {},
                            modes[m], m == 4 ? (random() % 2 ? nan_ : 1.0) : 0.0,
                            thresholds[random() % 3], tolerances[random() % 8]};
                    expect_same(reference_filter(c), engine_filter(c), c);
                }
            }
        }
    }
}

// Long signals, where pieces meet, and data where most windows pass the seven-sample test, so
// that the run lengths settle them.
TEST(LineRoad, LongSignalsOfEveryKindAndLongWindows) {
    std::mt19937 random(11);
    for (int kind = 0; kind < 5; ++kind) {
        for (long extent : {8L, 9L, 31L, 101L, 300L}) {
            for (double fpeak : tolerances) {
                // Longer than a piece, so that pieces meet inside the signal.
                case_ c{{5000}, samples_of(random, 5000, kind), {extent}, {extent % 3 == 0 ? -1L : 0L}, {},
                        modes[random() % 5], 0.25, thresholds[random() % 3], fpeak};
                expect_same(reference_filter(c), engine_filter(c), c);
            }
        }
    }
}

// Windows of eight to seventeen samples, where the words can take every pair of the window:
// each length, centred and shifted, on plateaus and steps, with tolerances that admit plateaus.
TEST(LineRoad, WindowsOfEightToSeventeenSamples) {
    std::mt19937 random(23);
    for (long extent = 8; extent <= 17; ++extent) {
        for (long origin : {-1L, 0L, 1L}) {
            if (origin > (extent - 1) / 2) continue;
            for (int kind : {0, 1, 1, 2, 4}) {
                for (double fpeak : {1.0, 2.0, 3.0, 7.0, 1e10}) {
                    case_ c{{700}, samples_of(random, 700, kind), {extent}, {origin}, {}, modes[random() % 5], 1.0,
                            thresholds[random() % 3], fpeak};
                    expect_same(reference_filter(c), engine_filter(c), c);
                }
            }
        }
    }
}

// Windows longer than seventeen samples on runs of equal samples, where a tolerance that admits
// plateaus lets many windows pass their seven middle samples: the nine middle samples fail most
// of them, and the rest walk on or take the run lengths. Runs as long as the middle's reach on
// either side and longer, every tolerance from the narrowest plateau that such a window takes.
TEST(LineRoad, LongWindowsOnPlateaus) {
    std::mt19937 random(29);
    const auto runs_of = [&](size_t count, int kind, int longest) {
        const std::vector<double> values = samples_of(random, count, kind);
        std::vector<double> samples;
        std::uniform_int_distribution<int> run(1, longest);
        for (size_t i = 0; samples.size() < count; ++i) samples.insert(samples.end(), size_t(run(random)), values[i]);
        samples.resize(count);
        return samples;
    };
    for (long extent : {18L, 19L, 21L, 26L, 64L, 101L}) {
        for (long origin : {-1L, 0L, 1L}) {
            for (int kind : {0, 1, 2}) {
                for (int longest : {3, 5, 9}) {
                    for (double fpeak : {2.0, 3.0, 4.0, 1e10}) {
                        case_ c{{1500}, runs_of(1500, kind, longest), {extent}, {origin}, {}, modes[random() % 5], 1.0,
                                thresholds[random() % 3], fpeak};
                        expect_same(reference_filter(c), engine_filter(c), c);
                    }
                }
            }
        }
    }
}

TEST(LineRoad, WindowsAlongAnyAxisOfAnNDArray) {
    std::mt19937 random(3);
    for (int axis = 0; axis < 3; ++axis) {
        for (long extent : {3L, 5L, 9L}) {
            case_ c{{4, 5, 6}, samples_of(random, 120, int(random() % 4)), {1, 1, 1}, {0, 0, 0}, {},
                    modes[random() % 5], 2.0, 0.5, 2};
            c.extent[size_t(axis)] = extent;
            c.origin[size_t(axis)] = -1;
            expect_same(reference_filter(c), engine_filter(c), c);
            // The same line given as a footprint of all ones.
            c.footprint.assign(size_t(extent), 1);
            expect_same(reference_filter(c), engine_filter(c), c);
        }
    }
}

// Lines across the rows of an array: in bundles of neighbouring lines (bundles that split a row of
// lines unevenly, lines longer than a piece, short lines), or as the gather road's strips for
// windows of up to seven samples; every mode at both ends.
// Windows many times longer than their axis, which see the axis's extension repeat: every mode,
// lines of 1 to 9 samples, windows from under two periods of the extension to far beyond them,
// both limits of the origin, every kind of data and tolerance, along one axis, along the rows and
// down the columns (in bundles), on several workers.
TEST(LineRoad, WindowsManyTimesTheirAxis) {
    std::mt19937 random(53);
    const long windows[] = {8, 10, 17, 33, 37, 38, 64, 73, 75, 82, 150, 301};
    const double cvals[] = {0.5, nan_, 1.0, -0.0};
    const double plateau_tolerances[] = {0, 1, 3, 1e10, -1, nan_, 40, 2};
    int number = 0;
    for (long line = 1; line <= 9; ++line) {
        for (int m = 0; m < 5; ++m) {
            for (long n : windows) {
                for (long origin : {-(n / 2), 0L, (n - 1) / 2}) {
                    for (int layout = 0; layout < 3; ++layout) {
                        ++number;
                        if (layout == 2 && (origin != 0 || n % 3 != 0)) continue;  // the bundles: a few
                        const int kind = number % 5;
                        const double threshold = thresholds[number % 3], fpeak = plateau_tolerances[number % 8];
                        case_ c{{line}, {}, {n}, {origin}, {}, modes[m], cvals[number % 4], threshold, fpeak};
                        if (layout == 1) c.shape = {3, line}, c.extent = {1, n}, c.origin = {0, origin};
                        if (layout == 2) c.shape = {line, 70}, c.extent = {n, 1}, c.origin = {origin, 0};
                        long count = 1;
                        for (long s : c.shape) count *= s;
                        c.samples = samples_of(random, size_t(count), kind);
                        // Or the longest runs a line holds: a plateau, then a strict rise to its end
                        // (and the line reversed), across which the extension's runs are longest.
                        if (number % 7 >= 5) {
                            for (long e = 0; e < count; ++e) {
                                const long k = e % line;
                                c.samples[size_t(e)] = k < line / 3 ? 0.0 : double(k);
                                if (number % 7 == 6) c.samples[size_t(e)] = -c.samples[size_t(e)];
                            }
                        }
                        expect_same(reference_filter(c), engine_filter(c, 1 + number % 3), c);
                    }
                }
            }
        }
    }
}

TEST(LineRoad, LinesAcrossRows) {
    std::mt19937 random(23);
    const std::vector<std::vector<long>> shapes_and_extents[] = {
        {{5000, 40}, {9, 1}, {-2, 0}},
        {{1500, 150}, {31, 1}, {3, 0}},
        {{7, 3, 50}, {1, 3, 1}, {0, 1, 0}},
        {{2, 300, 17}, {1, 12, 1}, {0, 0, 0}},
        {{3, 2000}, {2, 1}, {0, 0}},
    };
    for (const auto &shape_and_extent : shapes_and_extents) {
        long count = 1;
        for (long s : shape_and_extent[0]) count *= s;
        for (int m = 0; m < 5; ++m) {
            const case_ c{shape_and_extent[0], samples_of(random, size_t(count), int(random() % 5)), shape_and_extent[1],
                          shape_and_extent[2], {}, modes[m], 1.5, thresholds[random() % 3], tolerances[random() % 8]};
            const std::vector<double> expected = reference_filter(c);
            expect_same(expected, engine_filter(c, 1 + m % 3), c);
            // And into bytes, which a bundle writes from a row of the verdicts' bits.
            std::vector<double> input = c.samples;
            std::vector<uint8_t> bytes(c.samples.size(), 7);
            ASSERT_EQ(filter_status::done, run(view_of(input.data(), sample_type::float64, c.shape, 8),
                                               view_of(bytes.data(), sample_type::uint8, c.shape, 1), c));
            expect_same(expected, std::vector<double>(bytes.begin(), bytes.end()), c);
        }
    }
}

// Bundles of every width a row of them is written in (a few lines an element at a time, more
// transposed 64 at a time, with lines past a multiple of 64 and of four), and rows as strips
// (rows of 64 lines or more, windows short enough); lines longer than a piece, on two and three
// axes; read in place, converted from int16 with both axes reversed, or from every other column;
// written as doubles, as doubles one element off their alignment, as bytes, or as floats into
// rows with a gap between them; and outputs large enough to be written past the caches.
TEST(LineRoad, BundlesReadAndWrittenByRows) {
    std::mt19937 random(59);
    struct bundles_case {
        std::vector<long> shape, extent, origin;
    };
    const bundles_case cases[] = {
        {{600, 3}, {11, 1}, {0, 0}},     {{1500, 8}, {9, 1}, {2, 0}},        {{1300, 9}, {31, 1}, {-3, 0}},
        {{400, 130}, {12, 1}, {-1, 0}},  {{3, 300, 70}, {1, 9, 1}, {0, 1, 0}}, {{1200, 500}, {9, 1}, {0, 0}},
        {{1100, 520}, {25, 1}, {1, 0}},
    };
    const int kinds_without_nan[] = {0, 1, 4};  // that int16 holds
    int number = 0;
    for (const bundles_case &b : cases) {
        long count = 1;
        for (long s : b.shape) count *= s;
        const long columns = b.shape.back(), rows = count / columns;
        const std::vector<double> samples = samples_of(random, size_t(count), kinds_without_nan[number % 3]);
        std::vector<double> expected[5];
        for (int from = 0; from < 3; ++from) {
            for (int to = 0; to < 4; ++to, ++number) {
                if (count > 500000 && to >= 2) continue;  // the large outputs: doubles only
                const int m = number % 5;
                // The same case for each mode, read and written each way.
                // Thresholds within the samples' values, so that a middle below it is a verdict.
                const long seed = &b - cases;
                const double threshold = (m + seed) % 3 ? 2.5 + double((m + seed) % 3) : thresholds[(m + seed) % 6 / 3];
                const case_ c{b.shape, samples, b.extent, b.origin, {}, modes[m], m == 4 && seed % 2 ? nan_ : 1.5,
                              threshold, tolerances[(m + 2 * seed) % 8 == 0 ? 3 : (m + 2 * seed) % 8]};
                if (expected[m].empty()) expected[m] = reference_filter(c);
                std::vector<double> doubles(2 * size_t(count) + 8);
                std::vector<int16_t> backwards(c.samples.rbegin(), c.samples.rend());
                array_view input = view_of(doubles.data(), sample_type::float64, c.shape, 8);
                if (from == 0) std::copy(samples.begin(), samples.end(), doubles.begin());
                if (from == 1) {  // int16, every axis backwards
                    input = view_of(backwards.data() + backwards.size() - 1, sample_type::int16, c.shape, 2);
                    for (int a = 0; a < input.ndim; ++a) input.strides[a] = -input.strides[a];
                }
                if (from == 2) {  // every other column
                    for (long e = 0; e < count; ++e) doubles[size_t(2 * e)] = samples[size_t(e)];
                    for (int a = 0; a < input.ndim; ++a) input.strides[a] *= 2;
                }
                std::vector<double> seen(static_cast<size_t>(count));
                if (to <= 1) {
                    std::vector<double> out(size_t(count) + 1, 12345.0);
                    ASSERT_EQ(filter_status::done,
                              run(input, view_of(out.data() + to, sample_type::float64, c.shape, 8), c, 1 + number % 2));
                    std::copy(out.begin() + to, out.begin() + to + count, seen.begin());
                    if (to == 1) {
                        ASSERT_EQ(12345.0, out[0]) << "before the output";
                    }
                } else if (to == 2) {
                    std::vector<uint8_t> bytes(size_t(count), 7);
                    ASSERT_EQ(filter_status::done, run(input, view_of(bytes.data(), sample_type::uint8, c.shape, 1), c));
                    std::copy(bytes.begin(), bytes.end(), seen.begin());
                } else {  // floats, rows (columns + 1) apart
                    std::vector<float> floats(size_t(rows * (columns + 1)), 7.0f);
                    array_view output = view_of(floats.data(), sample_type::float32, c.shape, 4);
                    long stride = 4 * (columns + 1);
                    for (int a = output.ndim - 2; a >= 0; --a) output.strides[a] = stride, stride *= c.shape[size_t(a)];
                    ASSERT_EQ(filter_status::done, run(input, output, c));
                    for (long r = 0; r < rows; ++r) {
                        for (long k = 0; k < columns; ++k) seen[size_t(r * columns + k)] = floats[size_t(r * (columns + 1) + k)];
                        ASSERT_EQ(7.0f, floats[size_t(r * (columns + 1) + columns)]) << "the gap after row " << r;
                    }
                }
                SCOPED_TRACE("read " + std::to_string(from) + ", written " + std::to_string(to));
                expect_same(expected[m], seen, c);
            }
        }
    }
}

// Every arrangement of a tiny line's samples: each sample one of L levels or NaN, so that every
// way the samples (and, in mode constant, the constant) can compare with each other is some
// line's, under every mode, window length and origin, and thresholds and tolerances that cut
// between the levels, on them and pass everything; the lines as rows one after another and as
// columns down rows. Lines of up to four samples are looked up in a table by how their samples
// compare, so an arrangement missing from it, or a pair compared the wrong way, fails a line here.
// Then many lines of random arrangements, in groups that split them unevenly, on 1 to 3 workers.
TEST(LineRoad, TinyLinesEveryArrangementOfTheirSamples) {
    const double levels[] = {0, 1, 2, 3};
    const double cvals[] = {nan_, -1, 0, 0.5, 1, 1.5, 2, 2.5, 3, 9};  // in every gap between the levels and on each
    const struct {
        double threshold, fpeak;
    } params[] = {{nan_, 1}, {-inf, 0}, {0.5, 2}, {1, 3}, {2.5, -1}, {0, 1}, {-inf, 2147483647}, {9, 1}, {3, 1e10}};
    const auto arrangement = [&](long length, long code, double *line) {
        for (long k = 0; k < length; ++k, code /= length + 1) line[k] = code % (length + 1) == length ? nan_ : levels[code % (length + 1)];
    };
    // The lines as rows (lines x length, along axis 1), as columns (length x lines, along axis 0),
    // and as rows with an axis of one sample between them and their neighbours (lines x 1 x length).
    const auto check = [&](long length, long lines, const std::vector<double> &rows, long extent, long origin, boundary mode,
                           double cval, double threshold, double fpeak, int workers, int layouts) {
        const std::vector<long> shapes[] = {{lines, length}, {length, lines}, {lines, 1, length}};
        const size_t axes[] = {1, 0, 2};
        for (int layout = 0; layout < layouts; ++layout) {
            const std::vector<long> &shape = shapes[layout];
            case_ c{shape, std::vector<double>(rows.begin(), rows.begin() + lines * length), std::vector<long>(shape.size(), 1),
                    std::vector<long>(shape.size(), 0), {}, mode, cval, threshold, fpeak};
            if (layout == 1) {
                for (long g = 0; g < lines; ++g) {
                    for (long k = 0; k < length; ++k) c.samples[size_t(k * lines + g)] = rows[size_t(g * length + k)];
                }
            }
            c.extent[axes[layout]] = extent;
            c.origin[axes[layout]] = origin;
            expect_same(reference_filter(c), engine_filter(c, workers), c);
            if (::testing::Test::HasFatalFailure()) return;
        }
    };
    // Every arrangement, repeated to as many lines as the constant's arrangements too, and 64 at
    // least (fewer lines than either do without the table); in mode constant, as rows only, and
    // one threshold and tolerance in turn for each constant.
    for (long length = 1; length <= 4; ++length) {
        const long arrangements = long(std::pow(length + 1, length));
        const long lines = std::max(64L, long(std::pow(length + 2, length + 1)));
        std::vector<double> rows(size_t(lines * length));
        for (long g = 0; g < lines; ++g) arrangement(length, g % arrangements, rows.data() + g * length);
        long turn = 0;
        for (long extent : {1L, 2L, 3L, 4L, 5L, 6L, 7L, 9L, 12L, 33L, 61L}) {  // the longest many times the line
            for (long origin : {-(extent / 2), 0L, (extent - 1) / 2}) {
                for (int m = 0; m < 5; ++m) {
                    for (double cval : m == 4 ? std::vector<double>(std::begin(cvals), std::end(cvals)) : std::vector<double>{0.0}) {
                        for (size_t p = 0; p < std::size(params); ++p) {
                            if (m == 4 && (p + turn) % std::size(params) != 0) continue;
                            check(length, m == 4 ? lines : std::max(64L, arrangements), rows, extent, origin, modes[m], cval,
                                  params[p].threshold, params[p].fpeak, 1, m == 4 ? 1 : 3);
                            if (::testing::Test::HasFatalFailure()) return;
                        }
                        ++turn;
                    }
                }
            }
        }
    }
    std::mt19937 random(41);
    for (long length = 1; length <= 4; ++length) {
        const long lines = 4099, arrangements = long(std::pow(length + 1, length));
        std::vector<double> rows(size_t(lines * length));
        for (long g = 0; g < lines; ++g) arrangement(length, long(random() % arrangements), rows.data() + g * length);
        for (int m = 0; m < 5; ++m) {
            for (long origin : {-1L, 0L}) {
                const auto &p = params[random() % 9];
                check(length, lines, rows, 5, origin, modes[m], cvals[random() % 10], p.threshold, p.fpeak, 1 + m % 3, 3);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Short lines, many of them packed into one run with their extensions: lines of one sample to a
// few hundred, windows shorter and longer than the line, every mode and origin, runs of lines that
// split the array unevenly; lines along the last axis and along another whose neighbours lie
// apart. Then the same rows read backwards as int16 on both axes, and written as bytes into rows
// with a gap between them, which take their verdicts a line at a time.
TEST(LineRoad, ShortLinesPackedManyToARun) {
    std::mt19937 random(31);
    struct lines_case {
        std::vector<long> shape;
        int axis;
    };
    const lines_case shapes[] = {{{2500, 3}, 1}, {{1300, 2}, 1}, {{300, 1}, 1}, {{150, 20}, 1},
                                 {{40, 64}, 1},  {{9, 130}, 1},  {{30, 6, 1}, 1}, {{2, 700, 5}, 2}};
    for (const lines_case &lines : shapes) {
        long count = 1;
        for (long s : lines.shape) count *= s;
        for (long extent : {1L, 2L, 3L, 4L, 5L, 7L, 8L, 9L, 12L, 17L, 33L}) {
            for (long origin : {-(extent / 2), 0L, (extent - 1) / 2}) {
                for (int m = 0; m < 5; ++m) {
                    case_ c{lines.shape, samples_of(random, size_t(count), int(random() % 5)),
                            std::vector<long>(lines.shape.size(), 1), std::vector<long>(lines.shape.size(), 0), {},
                            modes[m], m == 4 ? (random() % 2 ? nan_ : 1.0) : 0.0, thresholds[random() % 3],
                            tolerances[random() % 8]};
                    c.extent[size_t(lines.axis)] = extent;
                    c.origin[size_t(lines.axis)] = origin;
                    expect_same(reference_filter(c), engine_filter(c, 1 + m % 3), c);
                }
            }
        }
    }
    const int kinds_without_nan[] = {0, 1, 4};  // that int16 holds
    for (const std::vector<long> &shape : {std::vector<long>{2500, 3}, std::vector<long>{70, 9}}) {
        for (long extent : {2L, 3L, 5L, 9L, 12L}) {
            for (int m = 0; m < 5; ++m) {
                const long rows = shape[0], length = shape[1];
                const case_ c{shape, samples_of(random, size_t(rows * length), kinds_without_nan[random() % 3]), {1, extent},
                              {0, extent > 2 ? -1 : 0}, {}, modes[m], 2.0, thresholds[random() % 2], tolerances[random() % 8]};
                const std::vector<double> expected = reference_filter(c);
                std::vector<int16_t> backwards(c.samples.rbegin(), c.samples.rend());
                array_view input = view_of(backwards.data() + backwards.size() - 1, sample_type::int16, shape, 2);
                input.strides[0] = -2 * length;
                input.strides[1] = -2;
                std::vector<uint8_t> bytes(size_t(rows * (length + 1)), 7);
                array_view output = view_of(bytes.data(), sample_type::uint8, shape, 1);
                output.strides[0] = length + 1;
                ASSERT_EQ(filter_status::done, run(input, output, c, 1 + m % 3));
                for (long r = 0; r < rows; ++r) {
                    for (long k = 0; k < length; ++k) {
                        ASSERT_EQ(expected[size_t(r * length + k)], bytes[size_t(r * (length + 1) + k)])
                            << "row " << r << " element " << k << " of " << describe(c);
                    }
                    ASSERT_EQ(7, bytes[size_t(r * (length + 1) + length)]) << "the gap after row " << r;
                }
            }
        }
    }
}

// Short columns, a bundle of them packed whole into one run: columns of one sample to a few dozen,
// windows of up to seven samples (which take these bundles rather than the gather road's strips
// down columns this short) and longer ones, up to where a bundle's run grows too long to pack;
// bundles that split the rows unevenly; every mode and origin. Then the same columns read from the
// rows' ends backwards as int16 and written as bytes, a row of a bundle a bit for each column.
TEST(LineRoad, ShortColumnsInPackedBundles) {
    std::mt19937 random(37);
    const std::vector<long> shapes[] = {{3, 2500}, {1, 700}, {2, 1500}, {16, 300}, {17, 200}, {40, 100}, {4, 3, 90}};
    for (const std::vector<long> &shape : shapes) {
        long count = 1;
        for (long s : shape) count *= s;
        const size_t axis = shape.size() - 2;
        for (long extent : {2L, 3L, 5L, 7L, 8L, 11L, 33L}) {
            for (long origin : {-(extent / 2), 0L, (extent - 1) / 2}) {
                for (int m = 0; m < 5; ++m) {
                    case_ c{shape, samples_of(random, size_t(count), int(random() % 5)), std::vector<long>(shape.size(), 1),
                            std::vector<long>(shape.size(), 0), {}, modes[m], m == 4 ? (random() % 2 ? nan_ : 1.0) : 0.0,
                            thresholds[random() % 3], tolerances[random() % 8]};
                    c.extent[axis] = extent;
                    c.origin[axis] = origin;
                    expect_same(reference_filter(c), engine_filter(c, 1 + m % 3), c);
                }
            }
        }
    }
    const int kinds_without_nan[] = {0, 1, 4};  // that int16 holds
    for (long extent : {3L, 5L, 9L}) {
        for (int m = 0; m < 5; ++m) {
            const long rows = 5, columns = 1100;
            const case_ c{{rows, columns}, samples_of(random, size_t(rows * columns), kinds_without_nan[random() % 3]),
                          {extent, 1}, {-1, 0}, {}, modes[m], 2.0, thresholds[random() % 2], tolerances[random() % 8]};
            const std::vector<double> expected = reference_filter(c);
            std::vector<int16_t> backwards(c.samples.rbegin(), c.samples.rend());
            array_view input = view_of(backwards.data() + backwards.size() - 1, sample_type::int16, c.shape, 2);
            input.strides[0] = -2 * columns;
            input.strides[1] = -2;
            std::vector<uint8_t> bytes(c.samples.size(), 7);
            ASSERT_EQ(filter_status::done, run(input, view_of(bytes.data(), sample_type::uint8, c.shape, 1), c, 1 + m % 3));
            expect_same(expected, std::vector<double>(bytes.begin(), bytes.end()), c);
        }
    }
}

// Windows that reach across the rows only, on short rows one after another: the rows whose windows
// stay inside are filtered as one stretch, the rest row by row; and rows that do not lie one after
// another (a view of every other column) row by row.
TEST(GatherRoad, ShortRowsOneAfterAnother) {
    std::mt19937 random(29);
    const std::vector<std::vector<long>> shapes_and_extents[] = {
        {{6, 20, 100}, {1, 5, 1}},
        {{5, 12, 30}, {3, 3, 1}},
        {{3, 40, 7}, {2, 9, 1}},
    };
    for (const auto &shape_and_extent : shapes_and_extents) {
        long count = 1;
        for (long s : shape_and_extent[0]) count *= s;
        for (int m = 0; m < 5; ++m) {
            const case_ c{shape_and_extent[0], samples_of(random, size_t(count), int(random() % 5)), shape_and_extent[1],
                          {0, 0, 0}, {}, modes[m], 1.5, thresholds[random() % 3], tolerances[random() % 8]};
            expect_same(reference_filter(c), engine_filter(c, 1 + m % 3), c);
        }
    }
    // A window that lies wholly before its element along the rows: the run of rows whose windows
    // stay inside ends where the rows do, not a row later in the next plane.
    for (int m = 0; m < 5; ++m) {
        const case_ c{{4, 5, 10}, samples_of(random, 200, 0), {1, 2, 1}, {0, 0, 0}, {1, 0}, modes[m], 1.5, 0.5, 1};
        expect_same(reference_filter(c), engine_filter(c), c);
    }
    const case_ c{{40, 70}, samples_of(random, 2800, 1), {3, 1}, {0, 0}, {1, 0, 1}, boundary::wrap, 0.0, 0.5, 2};
    std::vector<double> wide(2 * 2800), out(2800, 9.0);
    for (size_t i = 0; i < 2800; ++i) wide[2 * i] = c.samples[i];
    array_view every_other = view_of(wide.data(), sample_type::float64, c.shape, 8);
    every_other.strides[0] *= 2;
    every_other.strides[1] *= 2;
    ASSERT_EQ(filter_status::done, run(every_other, view_of(out.data(), sample_type::float64, c.shape, 8), c));
    expect_same(reference_filter(c), out, c);
}

TEST(GatherRoad, FootprintsBoxesAndRingsInEveryMode) {
    std::mt19937 random(5);
    const std::vector<unsigned char> ring = {1, 1, 1, 1, 0, 1, 1, 1, 1};
    const std::vector<unsigned char> holed_line = {1, 0, 1, 1, 0};
    for (int m = 0; m < 5; ++m) {
        for (int kind = 0; kind < 5; ++kind) {
            const double fpeak = tolerances[random() % 8], threshold = thresholds[random() % 3];
            std::vector<case_> cases = {
                {{7, 9}, samples_of(random, 63, kind), {3, 3}, {0, 0}, {}, modes[m], 1.0, threshold, fpeak},
                {{7, 9}, samples_of(random, 63, kind), {3, 3}, {-1, 1}, ring, modes[m], nan_, threshold, fpeak},
                {{2, 3}, samples_of(random, 6, kind), {5, 5}, {1, -2}, {}, modes[m], 0.0, threshold, fpeak},
                {{1, 11}, samples_of(random, 11, kind), {1, 5}, {0, 0}, holed_line, modes[m], 0.0, threshold, fpeak},
                {{3, 4, 5}, samples_of(random, 60, kind), {2, 3, 2}, {0, 0, -1}, {}, modes[m], 3.0, threshold, fpeak},
                {{1, 1}, samples_of(random, 1, kind), {4, 4}, {0, 0}, {}, modes[m], 0.0, threshold, fpeak},
            };
            for (const case_ &c : cases) expect_same(reference_filter(c), engine_filter(c), c);
        }
    }
    std::vector<unsigned char> random_footprint(5 * 5);
    for (int round = 0; round < 40; ++round) {
        for (auto &f : random_footprint) f = random() % 2;
        random_footprint[random() % 25] = 1;
        case_ c{{6, 8}, samples_of(random, 48, int(random() % 5)), {5, 5}, {0, -1}, random_footprint,
                modes[random() % 5], 0.5, thresholds[random() % 3], tolerances[random() % 8]};
        expect_same(reference_filter(c), engine_filter(c), c);
    }
}

TEST(Workers, EveryCountGivesTheSameBits) {
    std::mt19937 random(13);
    const std::vector<case_> cases = {
        {{50000}, samples_of(random, 50000, 2), {11}, {0}, {}, boundary::wrap, 0.0, 0.5, 2},
        {{90, 110}, samples_of(random, 9900, 1), {3, 3}, {0, 0}, {}, boundary::reflect, 0.0, 0.5, 1},
    };
    for (const case_ &c : cases) {
        const std::vector<double> one = engine_filter(c, 1);
        expect_same(reference_filter(c), one, c);
        for (int workers : {2, 3, 8, 64}) expect_same(one, engine_filter(c, workers), c);
    }
}

// Every sample type in, every type out, through views with negative and zero strides.
template <typename stored>
std::vector<unsigned char> stored_as(const std::vector<double> &values) {
    std::vector<unsigned char> bytes(values.size() * sizeof(stored));
    for (size_t i = 0; i < values.size(); ++i) {
        const stored v = static_cast<stored>(values[i]);
        std::memcpy(&bytes[i * sizeof(stored)], &v, sizeof v);
    }
    return bytes;
}

TEST(Types, EverySampleTypeReadsAsItsDoubleAndEveryOutputTypeHoldsOneOrZero) {
    const std::vector<double> values = {0, 3, 7, 7, 2, 9, 1, 1, 0, 5, 100, 4};  // every type holds them
    const case_ c{{12}, values, {3}, {0}, {}, boundary::reflect, 0.0, 0.5, 1};
    const std::vector<double> expected = reference_filter(c);
    struct typed {
        sample_type type;
        std::vector<unsigned char> bytes;
    };
    const typed inputs[] = {
        {sample_type::int8, stored_as<int8_t>(values)},       {sample_type::uint8, stored_as<uint8_t>(values)},
        {sample_type::int16, stored_as<int16_t>(values)},     {sample_type::uint16, stored_as<uint16_t>(values)},
        {sample_type::int32, stored_as<int32_t>(values)},     {sample_type::uint32, stored_as<uint32_t>(values)},
        {sample_type::int64, stored_as<int64_t>(values)},     {sample_type::uint64, stored_as<uint64_t>(values)},
        {sample_type::float32, stored_as<float>(values)},     {sample_type::float64, stored_as<double>(values)},
        {sample_type::long_double, stored_as<long double>(values)},
    };
    for (const typed &in : inputs) {
        std::vector<double> out(values.size(), 9.0);
        std::vector<unsigned char> bytes = in.bytes;
        ASSERT_EQ(filter_status::done,
                  run(view_of(bytes.data(), in.type, c.shape, peaks::size_of(in.type)),
                      view_of(out.data(), sample_type::float64, c.shape, 8), c));
        expect_same(expected, out, c);
    }
    // float16: 0x3c00 is 1.0, 0x4000 2.0, 0x7e00 NaN, 0x8000 -0.0, 0x0001 the least subnormal.
    const uint16_t halves[] = {0x0000, 0x3c00, 0x4000, 0x3c00, 0x0001, 0x7e00, 0x8000, 0x3c00, 0x0000};
    const std::vector<double> as_doubles = {0, 1, 2, 1, std::ldexp(1.0, -24), nan_, -0.0, 1, 0};
    const case_ h{{9}, as_doubles, {3}, {0}, {}, boundary::nearest, 0.0, -inf, 1};
    std::vector<double> out(9, 9.0);
    ASSERT_EQ(filter_status::done, run(view_of(const_cast<uint16_t *>(halves), sample_type::float16, h.shape, 2),
                                       view_of(out.data(), sample_type::float64, h.shape, 8), h));
    expect_same(reference_filter(h), out, h);

    // Outputs: the verdicts as 1 or 0 of each type, its elements side by side and reversed.
    for (sample_type type : {sample_type::boolean, sample_type::int8, sample_type::uint16, sample_type::int32,
                             sample_type::uint64, sample_type::float16, sample_type::float32, sample_type::float64,
                             sample_type::long_double}) {
        for (bool reversed : {false, true}) {
            const long size = peaks::size_of(type);
            std::vector<unsigned char> bytes(values.size() * size_t(size), 0xAA);
            std::vector<double> input = values;
            const size_t first = reversed ? values.size() - 1 : 0;
            array_view output = view_of(bytes.data() + first * size_t(size), type, c.shape, reversed ? -size : size);
            ASSERT_EQ(filter_status::done, run(view_of(input.data(), sample_type::float64, c.shape, 8), output, c));
            for (size_t i = 0; i < values.size(); ++i) {
                const unsigned char *at = &bytes[(reversed ? values.size() - 1 - i : i) * size_t(size)];
                double seen;
                if (type == sample_type::float16) {
                    uint16_t half;
                    std::memcpy(&half, at, 2);
                    seen = half == 0x3c00 ? 1.0 : half == 0 ? 0.0 : -1.0;
                } else if (type == sample_type::float32) {
                    float f;
                    std::memcpy(&f, at, 4);
                    seen = bits(f) == bits(1.0f) ? 1.0 : bits(f) == 0 ? 0.0 : -1.0;
                } else if (type == sample_type::float64) {
                    double f;
                    std::memcpy(&f, at, 8);
                    seen = bits(f) == bits(1.0) ? 1.0 : bits(f) == 0 ? 0.0 : -1.0;
                } else if (type == sample_type::long_double) {
                    long double f;
                    std::memcpy(&f, at, sizeof f);
                    seen = f == 1.0L ? 1.0 : (f == 0.0L && !std::signbit(f)) ? 0.0 : -1.0;
                } else {
                    uint64_t v = 0;
                    std::memcpy(&v, at, size_t(size));
                    seen = v == 1 ? 1.0 : v == 0 ? 0.0 : -1.0;
                }
                ASSERT_EQ(expected[i], seen) << "element " << i << " of type " << int(type) << (reversed ? ", reversed" : "");
            }
        }
    }
}

// Every type in and out at addresses off their alignment (a packed field, a view at any byte),
// on both roads: the same verdicts as the reference, with no access the sanitizer's alignment
// check would flag.
TEST(Types, EveryTypeInAndOutOffItsAlignment) {
    const std::vector<double> values = {0, 3, 7, 7, 2, 9, 1, 1, 0, 5, 100, 4, 4, 4, 1, 0, 6, 2, 8, 3, 3, 0, 1, 2};
    const sample_type types[] = {sample_type::boolean, sample_type::int8,   sample_type::uint8,   sample_type::int16,
                                 sample_type::uint16,  sample_type::int32,  sample_type::uint32,  sample_type::int64,
                                 sample_type::uint64,  sample_type::float16, sample_type::float32, sample_type::float64,
                                 sample_type::long_double};
    struct layout {
        std::vector<long> shape, extent;
    };
    const layout layouts[] = {{{24}, {3}}, {{24}, {9}}, {{4, 6}, {3, 3}}, {{4, 6}, {3, 1}}};
    // The bytes of a long double's value; those of the x87's 80-bit format beyond it are padding.
    const size_t long_double_bytes = std::numeric_limits<long double>::digits == 64 ? 10 : sizeof(long double);
    for (const sample_type type : types) {
        const long size = peaks::size_of(type);
        // The bytes of each value as the type holds it, by way of a double output of the same
        // values (the filter's own conversion is tested elsewhere): 0 and 1 are all a bool holds.
        std::vector<double> held(values.size());
        for (size_t i = 0; i < values.size(); ++i) held[i] = type == sample_type::boolean ? double(values[i] > 2) : values[i];
        std::vector<unsigned char> packed(values.size() * size_t(size) + 16);
        for (size_t i = 0; i < values.size(); ++i) {
            unsigned char *at = packed.data() + 1 + i * size_t(size);
            switch (type) {
            case sample_type::boolean: *at = held[i] != 0; break;
            case sample_type::float16: {
                const uint16_t halves[] = {0x0000, 0x3c00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600, 0x4700, 0x4800, 0x4880};
                uint16_t half = held[i] == 100 ? 0x5640 : halves[size_t(held[i])];
                std::memcpy(at, &half, 2);
                break;
            }
            case sample_type::float32: { const float f = float(held[i]); std::memcpy(at, &f, 4); break; }
            case sample_type::float64: std::memcpy(at, &held[i], 8); break;
            case sample_type::long_double: { const long double f = held[i]; std::memcpy(at, &f, sizeof f); break; }
            default: { const uint64_t v = uint64_t(held[i]); std::memcpy(at, &v, size_t(size)); break; }
            }
        }
        for (const layout &l : layouts) {
            const case_ c{l.shape, held, l.extent, std::vector<long>(l.shape.size(), 0), {}, boundary::mirror, 0.0, 0.5, 1};
            const std::vector<double> expected = reference_filter(c);
            for (long offset : {1L, 3L, 8L}) {  // past a byte, three, and one word of a long double's 16
                std::vector<unsigned char> out(values.size() * size_t(size) + 16, 0xAA);
                const array_view input = view_of(packed.data() + 1, type, l.shape, size);
                const array_view output = view_of(out.data() + offset, type, l.shape, size);
                ASSERT_EQ(filter_status::done, run(input, output, c)) << describe(c);
                for (size_t i = 0; i < values.size(); ++i) {
                    std::vector<unsigned char> one(size_t(size), 0);
                    if (type == sample_type::float16) {
                        const uint16_t half = expected[i] != 0 ? 0x3c00 : 0;
                        std::memcpy(one.data(), &half, 2);
                    } else if (type == sample_type::float32) {
                        const float f = float(expected[i]);
                        std::memcpy(one.data(), &f, 4);
                    } else if (type == sample_type::float64) {
                        std::memcpy(one.data(), &expected[i], 8);
                    } else if (type == sample_type::long_double) {
                        const long double f = expected[i];
                        std::memcpy(one.data(), &f, long_double_bytes);
                    } else {
                        const uint64_t v = uint64_t(expected[i]);
                        std::memcpy(one.data(), &v, size_t(size));
                    }
                    const size_t compared = type == sample_type::long_double ? long_double_bytes : size_t(size);
                    ASSERT_EQ(0, std::memcmp(one.data(), out.data() + offset + i * size_t(size), compared))
                        << "element " << i << " of type " << int(type) << " at offset " << offset << ", " << describe(c);
                }
            }
        }
    }
}

// Long rows (several words of windows, an interior that starts off a word's edge), through
// samples of another type laid out in Fortran order, so that every window is gathered.
TEST(GatherRoad, OtherTypesAndStridesAcrossLongRows) {
    std::mt19937 random(23);
    const std::vector<unsigned char> cross = {0, 1, 0, 1, 1, 1, 0, 1, 0};
    for (const std::vector<unsigned char> &footprint : {std::vector<unsigned char>{}, cross}) {
        for (long extent : {2L, 3L, 5L}) {
            if (!footprint.empty() && extent != 3) continue;
            for (double fpeak : tolerances) {
            const int kinds_without_nan[] = {0, 1, 4};  // that int16 holds
            case_ c{{7, 203}, samples_of(random, 7 * 203, kinds_without_nan[random() % 3]), {extent, extent},
                    {0, extent > 2}, footprint, boundary::wrap, 0.0, thresholds[random() % 3], fpeak};
            std::vector<int16_t> fortran(c.samples.size());
            for (long r = 0; r < 7; ++r) {
                for (long k = 0; k < 203; ++k) fortran[size_t(k * 7 + r)] = int16_t(c.samples[size_t(r * 203 + k)]);
            }
            array_view input = view_of(fortran.data(), sample_type::int16, c.shape, 2);
            input.strides[0] = 2;
            input.strides[1] = 2 * 7;
            std::vector<double> out(c.samples.size(), 9.0);
            ASSERT_EQ(filter_status::done, run(input, view_of(out.data(), sample_type::float64, c.shape, 8), c));
            expect_same(reference_filter(c), out, c);
            // And samples of every kind as doubles in C order, which the strips read in place.
            c.samples = samples_of(random, 7 * 203, int(random() % 5));
            expect_same(reference_filter(c), engine_filter(c), c);
            }
        }
    }
}

// A sample of the type holding `value` (a boolean byte holds it as it is: 2 and 255 read as 1).
void store_sample(sample_type type, double value, unsigned char *at) {
    const auto put = [at](auto stored) { std::memcpy(at, &stored, sizeof stored); };
    switch (type) {
    case sample_type::boolean:
    case sample_type::uint8: return put(uint8_t(value));
    case sample_type::int8: return put(int8_t(value));
    case sample_type::int16: return put(int16_t(value));
    case sample_type::uint16: return put(uint16_t(value));
    case sample_type::int32: return put(int32_t(value));
    case sample_type::uint32: return put(uint32_t(value));
    case sample_type::int64: return put(int64_t(value));
    case sample_type::float32: return put(float(value));
    case sample_type::float64: return put(value);
    default: FAIL() << "no such type in this test";
    }
}

// Every type that the engine widens several samples at a time and some that it does not, on both
// roads and with every axis's stride of either sign (the line read backwards in memory): each
// type's extreme values, ties and runs of equal samples, and for the floats NaN, both infinities,
// both zeros and the least subnormal; rows of several words of windows and a remainder.
TEST(Types, EveryTypeAndStrideSignOnBothRoads) {
    std::mt19937 random(31);
    struct typed {
        sample_type type;
        std::vector<double> palette;
    };
    const typed types[] = {
        {sample_type::boolean, {0, 1, 2, 255}},
        {sample_type::int8, {-128, -1, 0, 1, 127}},
        {sample_type::uint8, {0, 1, 128, 255}},
        {sample_type::int16, {-32768, -1, 0, 1, 32767}},
        {sample_type::uint16, {0, 1, 32768, 65535}},
        {sample_type::int32, {-2147483648.0, -1, 0, 1, 2147483647.0}},
        {sample_type::uint32, {0, 1, 2147483648.0, 4294967295.0}},
        {sample_type::int64, {-std::ldexp(1.0, 62), -1, 0, 1, std::ldexp(1.0, 62)}},
        {sample_type::float32, {nan_, -inf, inf, -0.0, 0.0, 1, std::ldexp(1.0, -149), 3.4028234663852886e38}},
        {sample_type::float64, {nan_, -inf, inf, -0.0, 0.0, 1, 5e-324, 1.7976931348623157e308}},
    };
    const std::vector<unsigned char> cross = {0, 1, 0, 1, 1, 1, 0, 1, 0};
    const struct {
        std::vector<long> shape, extent, origin;
        std::vector<unsigned char> footprint;
    } windows[] = {
        {{6, 150}, {3, 3}, {0, 0}, {}},  // the gather road's strips
        {{6, 150}, {2, 2}, {0, 0}, {}},
        {{6, 150}, {3, 3}, {-1, 1}, {}},
        {{6, 150}, {3, 3}, {0, 0}, cross},
        {{6, 150}, {3, 5}, {0, -1}, {}},  // survivors of the seven samples gathered whole
        {{4, 5, 90}, {3, 3, 3}, {0, 0, 0}, {}},
        {{6, 150}, {1, 5}, {0, 0}, {}},  // the line road
        {{6, 150}, {1, 6}, {0, -2}, {}},
        {{4, 20}, {3, 1}, {0, 0}, {}},  // short rows one after another, as one stretch
        {{3, 7, 30}, {3, 3, 1}, {0, -1, 0}, {}},
        {{150, 70}, {9, 1}, {1, 0}, {}},  // down the columns
        {{300}, {11}, {2}, {}},
    };
    int number = 0;
    for (const typed &t : types) {
        const size_t size = size_t(peaks::size_of(t.type));
        for (const auto &w : windows) {
            const int ndim = int(w.shape.size());
            long count = 1;
            for (long s : w.shape) count *= s;
            for (int reversed = 0; reversed < 1 << ndim; ++reversed, ++number) {
                // The view's samples in its own C order, drawn in runs of 1 to 4 on every other case.
                std::vector<double> values(static_cast<size_t>(count));
                for (long i = 0; i < count;) {
                    const double value = t.palette[random() % t.palette.size()];
                    for (long run = number % 2 ? 1 + random() % 4 : 1; run > 0 && i < count; --run) values[size_t(i++)] = value;
                }
                case_ c{w.shape, values, w.extent, w.origin, w.footprint, modes[number % 5], 0.0,
                        thresholds[number % 3], tolerances[random() % 8]};
                if (t.type == sample_type::boolean) {
                    for (double &s : c.samples) s = s != 0;
                }
                // Memory in C order; each axis whose bit is set in `reversed` is read backwards.
                std::vector<unsigned char> memory(size_t(count) * size);
                array_view input = view_of(memory.data(), t.type, w.shape, long(size));
                for (int a = 0; a < ndim; ++a) {
                    if (!((reversed >> a) & 1)) continue;
                    input.data += (input.shape[a] - 1) * input.strides[a];
                    input.strides[a] = -input.strides[a];
                }
                std::vector<long> index(size_t(ndim), 0);
                for (long i = 0; i < count; ++i) {
                    char *at = input.data;
                    for (int a = 0; a < ndim; ++a) at += index[size_t(a)] * input.strides[a];
                    store_sample(t.type, values[size_t(i)], reinterpret_cast<unsigned char *>(at));
                    for (int a = ndim - 1; a >= 0 && ++index[size_t(a)] == w.shape[size_t(a)]; --a) index[size_t(a)] = 0;
                }
                std::vector<double> out(size_t(count), 9.0);
                ASSERT_EQ(filter_status::done,
                          run(input, view_of(out.data(), sample_type::float64, w.shape, 8), c, 1 + 2 * (number % 2)));
                const std::vector<double> expected = reference_filter(c);
                for (size_t i = 0; i < out.size(); ++i) {
                    ASSERT_EQ(bits(expected[i]), bits(out[i]))
                        << "element " << i << " of type " << int(t.type) << ", axes reversed " << reversed << ": " << describe(c);
                }
            }
        }
    }
}

// A C-ordered case's samples laid out with the axes in memory in `order` (slowest first), those
// whose bit is set in `reversed` running backwards, as float64, float32 or int16: the bytes and
// the view of them, and the view's offset of each element in C order.
struct laid_out {
    std::vector<unsigned char> bytes;
    array_view view;
    std::vector<long> offsets;
};

laid_out lay_out(const std::vector<double> &samples, const std::vector<long> &shape, const std::vector<int> &order,
                 unsigned reversed, sample_type type) {
    const long size = peaks::size_of(type), ndim = long(shape.size());
    laid_out l{std::vector<unsigned char>(samples.size() * size_t(size)), view_of(nullptr, type, shape, size), {}};
    long stride = size, start = 0;
    for (long k = ndim - 1; k >= 0; --k) {
        const int a = order[size_t(k)];
        const bool back = (reversed >> a) & 1;
        l.view.strides[a] = back ? -stride : stride;
        if (back) start += (shape[size_t(a)] - 1) * stride;
        stride *= shape[size_t(a)];
    }
    l.view.data = reinterpret_cast<char *>(l.bytes.data()) + start;
    for (size_t e = 0; e < samples.size(); ++e) {
        long rest = long(e), offset = start;
        for (long a = ndim - 1; a >= 0; --a) offset += rest % shape[size_t(a)] * l.view.strides[a], rest /= shape[size_t(a)];
        l.offsets.push_back(offset);
        const double x = samples[e];
        const float f = float(x);
        const int16_t h = int16_t(x);
        std::memcpy(&l.bytes[size_t(offset)], type == sample_type::float64 ? static_cast<const void *>(&x)
                                             : type == sample_type::float32 ? static_cast<const void *>(&f)
                                                                            : static_cast<const void *>(&h),
                    size_t(size));
    }
    return l;
}

// Long lines whose samples lie side by side backwards, which the line road reads forwards with
// the window mirrored (an odd window; an even one as it lies), into outputs that run either way:
// every mode, origins to both extremes, windows on the seven samples, on whole words, walking and
// on run lengths, across pieces, as float64 (read in place), float32 and int16.
TEST(LineRoad, LinesBackwardsReadForwards) {
    std::mt19937 random(37);
    const sample_type types[] = {sample_type::float64, sample_type::float32, sample_type::int16};
    int number = 0;
    for (const std::vector<long> &shape : {std::vector<long>{5000}, std::vector<long>{3, 300}}) {
        const int ndim = int(shape.size());
        long count = 1;
        for (long s : shape) count *= s;
        for (long extent : {1L, 2L, 3L, 5L, 8L, 9L, 17L, 21L, 33L, 101L}) {
            for (long origin : {-(extent / 2), -1L, 0L, 1L, (extent - 1) / 2}) {
                if (origin < -(extent / 2) || origin > (extent - 1) / 2) continue;
                for (int backwards_out = 0; backwards_out < 2; ++backwards_out, ++number) {
                    std::vector<long> extents(size_t(ndim), 1), origins(size_t(ndim), 0);
                    extents.back() = extent, origins.back() = origin;
                    case_ c{shape, samples_of(random, size_t(count), number % 5), extents, origins, {}, modes[number % 5],
                            1.0, thresholds[number % 3], tolerances[random() % 8]};
                    const sample_type type = types[number % 3];
                    if (type == sample_type::int16) {
                        for (double &x : c.samples) x = std::isnan(x) ? 7.0 : x;
                    }
                    const unsigned reversed = 1u << (ndim - 1) | (ndim > 1 && number % 2 ? 1u : 0u);
                    laid_out in = lay_out(c.samples, shape, ndim == 2 ? std::vector<int>{0, 1} : std::vector<int>{0}, reversed, type);
                    std::vector<double> out(size_t(count), 9.0);
                    array_view output = view_of(out.data(), sample_type::float64, shape, 8);
                    if (backwards_out) {
                        output.data += (shape.back() - 1) * output.strides[ndim - 1];
                        output.strides[ndim - 1] = -output.strides[ndim - 1];
                    }
                    ASSERT_EQ(filter_status::done, run(in.view, output, c, 1 + number % 2));
                    const std::vector<double> expected = reference_filter(c);
                    for (long e = 0; e < count; ++e) {
                        long rest = e, offset = 0;
                        for (int a = ndim - 1; a >= 0; --a) offset += rest % shape[size_t(a)] * output.strides[a], rest /= shape[size_t(a)];
                        double seen;
                        std::memcpy(&seen, output.data + offset, sizeof seen);
                        ASSERT_EQ(bits(expected[size_t(e)]), bits(seen))
                            << "element " << e << " of type " << int(type) << ", output backwards " << backwards_out << ": "
                            << describe(c);
                    }
                }
            }
        }
    }
}

// A window on an array in every order of its axes in memory.
struct shaped {
    std::vector<long> shape, extent, origin;
    std::vector<unsigned char> footprint;
};

// Each case on arrays in every order of their axes, some running backwards, as float64, float32
// or int16, in every mode: the verdicts into doubles in C order, laid out as the input is and in
// the reverse of its order, the same bits as the reference's from one worker and from several.
template <size_t cases_count>
void expect_the_reference_in_every_order(const shaped (&cases)[cases_count], unsigned seed) {
    std::mt19937 random(seed);
    const sample_type types[] = {sample_type::float64, sample_type::float32, sample_type::int16};
    for (const shaped &s : cases) {
        const size_t ndim = s.shape.size();
        long count = 1;
        for (long n : s.shape) count *= n;
        std::vector<int> order(ndim);
        for (size_t a = 0; a < ndim; ++a) order[a] = int(a);
        do {
            for (int m = 0; m < 5; ++m) {
                const sample_type type = types[random() % 3];
                const int kind = type == sample_type::int16 ? int(random() % 2) * 4 : int(random() % 5);  // int16: no NaN
                const case_ c{s.shape, samples_of(random, size_t(count), kind), s.extent, s.origin, s.footprint, modes[m],
                              1.5, thresholds[random() % 3], tolerances[random() % 8]};
                laid_out in = lay_out(c.samples, c.shape, order, unsigned(random()), type);
                // Into doubles in C order, and into doubles laid out as the input is.
                std::vector<double> out(c.samples.size(), 9.0);
                ASSERT_EQ(filter_status::done,
                          run(in.view, view_of(out.data(), sample_type::float64, c.shape, 8), c, 1 + m % 3));
                expect_same(reference_filter(c), out, c);
                for (const std::vector<int> &out_order : {order, std::vector<int>(order.rbegin(), order.rend())}) {
                    laid_out laid = lay_out(std::vector<double>(c.samples.size(), 9.0), c.shape, out_order,
                                            unsigned(random()), sample_type::float64);
                    ASSERT_EQ(filter_status::done, run(in.view, laid.view, c, 1 + m % 2));
                    for (size_t e = 0; e < out.size(); ++e) {
                        std::memcpy(&out[e], &laid.bytes[size_t(laid.offsets[e])], sizeof(double));
                    }
                    expect_same(reference_filter(c), out, c);
                }
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// Windows over several axes: the lines follow the input's memory, whatever the output's order.
// Lines long enough for the strips, lines shorter than a word, axes of one sample and shorter
// than the window, and windows across the lines only (the lines one stretch where they follow);
// long lines whose output lies across them, in blocks written a row at a time (blocks that split
// the lines unevenly, lines longer than a block's piece).
TEST(GatherRoad, LinesFollowTheInputsMemoryInEveryOrderOfTheAxes) {
    const std::vector<unsigned char> ring = {1, 1, 1, 1, 0, 1, 1, 1, 1}, holed = {1, 0, 1};
    const std::vector<unsigned char> ring15 = {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    const shaped cases[] = {
        {{70, 5}, {3, 3}, {0, 0}, {}},
        {{9, 67}, {3, 3}, {-1, 1}, ring},
        {{2, 80}, {5, 5}, {1, -2}, {}},
        {{1, 80}, {3, 3}, {0, 0}, {}},
        {{40, 70}, {1, 3}, {0, 0}, holed},
        {{40, 70}, {3, 1}, {1, 0}, holed},
        {{66, 4, 5}, {3, 3, 3}, {0, 0, 0}, {}},
        {{5, 6, 7}, {2, 3, 2}, {0, 1, -1}, {}},
        {{3, 40, 7}, {1, 9, 1}, {0, 0, 0}, {}},
        {{3, 50, 50}, {2, 3, 3}, {0, 0, 1}, {}},
        {{70, 100}, {3, 3}, {1, 0}, {}},
        {{1100, 70}, {3, 5}, {0, -1}, ring15},
    };
    expect_the_reference_in_every_order(cases, 31);
}

// Windows along one axis: the line road counts its lines in the input's memory order too, so
// that in every order of the axes the lines next to each other in memory go in bundles (split
// unevenly, lines longer and shorter than a bundle's piece), short lines and short columns are
// packed, lines of a window of up to seven samples across long rows or rows that follow one
// another take the gather road's strips, windows many times their axis repeat it, and lines of a
// few samples with neighbours enough along two axes go in groups by table.
TEST(LineRoad, LinesFollowTheInputsMemoryInEveryOrderOfTheAxes) {
    const shaped cases[] = {
        {{20, 70}, {5, 1}, {1, 0}, {}},
        {{20, 30}, {1, 3}, {0, -1}, {}},
        {{30, 70}, {9, 1}, {2, 0}, {}},
        {{150, 20}, {1, 9}, {0, -3}, {}},
        {{80, 300}, {1, 11}, {0, 0}, {}},
        {{1100, 40}, {9, 1}, {-3, 0}, {}},
        {{10, 80}, {3, 1}, {0, 0}, {}},
        {{10, 80}, {11, 1}, {-2, 0}, {}},
        {{50, 6}, {1, 3}, {0, 1}, {}},
        {{70, 3}, {1, 20}, {0, 4}, {}},
        {{2, 5000}, {1, 9}, {0, 0}, {}},
        {{5, 6, 70}, {1, 5, 1}, {0, 0, 0}, {}},
        {{3, 300, 20}, {1, 9, 1}, {0, 1, 0}, {}},
        {{4, 30, 20}, {1, 1, 9}, {0, 0, -1}, {}},
        {{40, 3, 5}, {3, 1, 1}, {0, 0, 0}, {1, 1, 1}},
        {{1, 24, 70}, {1, 7, 1}, {0, 3, 0}, {}},
        {{70, 66, 3}, {1, 1, 3}, {0, 0, 0}, {}},
    };
    expect_the_reference_in_every_order(cases, 37);
}


// Windows that reach along rows of a word or more, on rows one after another: the rows whose
// windows stay inside on the other axes are one stretch, whose strips read the rows beside each
// row's ends, and those few elements are gathered again through the mode. Windows on both sides
// of the element along the rows, on one side only, and stretches longer than the strips take at
// once; doubles in C order, and samples of other types whose rows run backwards (the output laid
// out alike, so that its rows follow one another too).
TEST(GatherRoad, RowsOneAfterAnotherWithWindowsAlongThem) {
    std::mt19937 random(41);
    const std::vector<unsigned char> ring = {0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1,
                                             1, 0, 0, 0, 1, 0, 1, 1, 1, 0};
    const std::vector<unsigned char> last_column = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    const shaped cases[] = {
        {{5, 9, 70}, {3, 3, 3}, {0, 0, 0}, {}},   {{12, 130}, {3, 3}, {0, 1}, {}},    {{10, 100}, {5, 5}, {0, -1}, ring},
        {{6, 80}, {3, 3}, {0, 0}, last_column},   {{6, 90}, {2, 2}, {0, 0}, {}},      {{4, 6, 200}, {1, 3, 5}, {0, 1, 2}, {}},
        {{5, 1500}, {3, 3}, {0, 0}, {}},
    };
    const sample_type types[] = {sample_type::float64, sample_type::float32, sample_type::int16};
    for (const shaped &s : cases) {
        const size_t ndim = s.shape.size();
        long count = 1;
        for (long n : s.shape) count *= n;
        std::vector<int> order(ndim);
        for (size_t a = 0; a < ndim; ++a) order[a] = int(a);
        for (int m = 0; m < 5; ++m) {
            const sample_type type = types[random() % 3];
            const int kind = type == sample_type::int16 ? int(random() % 2) * 4 : int(random() % 5);  // int16: no NaN
            const case_ c{s.shape, samples_of(random, size_t(count), kind), s.extent, s.origin, s.footprint, modes[m],
                          1.5, thresholds[random() % 3], tolerances[random() % 8]};
            const std::vector<double> expected = reference_filter(c);
            expect_same(expected, engine_filter(c, 1 + m % 3), c);
            const unsigned reversed = unsigned(random());
            laid_out in = lay_out(c.samples, c.shape, order, reversed, type);
            laid_out out = lay_out(std::vector<double>(c.samples.size(), 9.0), c.shape, order, reversed, sample_type::float64);
            ASSERT_EQ(filter_status::done, run(in.view, out.view, c, 1 + m % 2));
            std::vector<double> seen(c.samples.size());
            for (size_t e = 0; e < seen.size(); ++e) std::memcpy(&seen[e], &out.bytes[size_t(out.offsets[e])], sizeof(double));
            expect_same(expected, seen, c);
        }
    }
    // Stretches longer than the strips take at once, forwards and backwards in memory, where every
    // window is a peak (one value everywhere, any plateau admitted): no element left out.
    for (const std::vector<long> &shape : {std::vector<long>{5, 1500}, std::vector<long>{3, 3000}}) {
        for (unsigned reversed : {0u, 3u}) {
            const case_ c{shape, samples_of(random, size_t(shape[0] * shape[1]), 4), {3, 3}, {0, 0}, {}, boundary::reflect,
                          0.0, -inf, 100.0};
            laid_out in = lay_out(c.samples, c.shape, {0, 1}, reversed, sample_type::float64);
            laid_out out = lay_out(std::vector<double>(c.samples.size(), 9.0), c.shape, {0, 1}, reversed, sample_type::float64);
            ASSERT_EQ(filter_status::done, run(in.view, out.view, c));
            std::vector<double> seen(c.samples.size());
            for (size_t e = 0; e < seen.size(); ++e) std::memcpy(&seen[e], &out.bytes[size_t(out.offsets[e])], sizeof(double));
            expect_same(reference_filter(c), seen, c);
        }
    }
}

// Lines too short for strips of their own, many to a piece and over several pieces, and rows
// whose windows cross another axis's edge: every element from strips, in every mode and on data
// of every kind, the same bits from one worker and from three.
TEST(GatherRoad, ShortLinesAndRowsAcrossAnotherAxissEdge) {
    std::mt19937 random(37);
    const std::vector<unsigned char> ring = {0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1,
                                             1, 0, 0, 0, 1, 0, 1, 1, 1, 0};
    const std::vector<unsigned char> holed = {1, 0, 1};
    const shaped cases[] = {
        {{3000, 3}, {3, 3}, {0, 0}, {}},     {{700, 8}, {5, 5}, {0, 1}, ring}, {{100, 64}, {3, 3}, {1, 0}, {}},
        {{2000, 2}, {4, 3}, {-1, 1}, {}},    {{3, 700}, {3, 1}, {0, 0}, holed}, {{8, 300}, {3, 3}, {0, -1}, {}},
        {{40, 5, 6}, {3, 3, 3}, {0, 0, 0}, {}},
    };
    for (const shaped &s : cases) {
        long count = 1;
        for (long n : s.shape) count *= n;
        for (int m = 0; m < 5; ++m) {
            const case_ c{s.shape, samples_of(random, size_t(count), int(random() % 5)), s.extent, s.origin, s.footprint,
                          modes[m], -2.0, thresholds[random() % 3], tolerances[random() % 8]};
            const std::vector<double> one = engine_filter(c, 1);
            expect_same(reference_filter(c), one, c);
            expect_same(one, engine_filter(c, 3), c);
        }
    }
}

// Every width of plateau that a tolerance admits within the seven middle samples, from none to
// all of their pairs, for windows with one to three samples on each side of the middle (a 3 x 3
// box, 3 x 2, 2 x 2, three samples of a 2 x 2 box): the strips' comparison for each width gives the
// rule's bits, on rows long enough for whole words of strips, on plateaus, steps and NaN.
TEST(GatherRoad, EveryPlateauWidthWithinTheSevenSamples) {
    std::mt19937 random(43);
    struct shaped {
        std::vector<long> extent;
        std::vector<unsigned char> footprint;
    };
    const shaped windows[] = {{{3, 3}, {}}, {{3, 2}, {}}, {{2, 3}, {}}, {{2, 2}, {}}, {{2, 2}, {1, 1, 1, 0}}, {{2, 2}, {0, 1, 1, 1}}};
    for (const shaped &w : windows) {
        for (int tolerance = 0; tolerance <= 7; ++tolerance) {
            for (int kind : {0, 1, 2}) {
                const case_ c{{5, 200}, samples_of(random, 1000, kind), w.extent, {0, 0}, w.footprint, modes[random() % 5],
                              0.5, kind == 2 ? 0.5 : -inf, double(tolerance)};
                expect_same(reference_filter(c), engine_filter(c, 1 + tolerance % 2), c);
            }
        }
    }
}

// Short lines read through views that run forwards or backwards: every axis reversed (the
// piece's lines one run lying backwards in memory, read forwards with the verdicts reversed), or
// the lines' own axis only; doubles read in place and int16 converted (the ends copied from the
// converted rows), in every mode, on one worker and three.
TEST(GatherRoad, ShortLinesThroughForwardAndReversedViews) {
    std::mt19937 random(41);
    struct shaped {
        std::vector<long> shape, extent, origin;
    };
    const shaped cases[] = {
        {{3000, 3}, {3, 3}, {0, 0}}, {{700, 8}, {3, 5}, {0, 1}}, {{300, 20}, {5, 3}, {1, -1}},
        {{2000, 2}, {3, 3}, {0, 0}}, {{40, 5, 6}, {3, 3, 3}, {0, 0, 0}},
    };
    // Plateaus, which int16 holds, under tolerances that admit them: peaks enough, and unevenly
    // placed, for a verdict in the wrong place to show.
    const double admitting[] = {3, 7, 100};
    for (const shaped &s : cases) {
        const int ndim = int(s.shape.size());
        long count = 1;
        for (long n : s.shape) count *= n;
        const long line = s.shape.back();
        for (int reversed : {0, 1, 2}) {  // no axis, every axis, the lines' own axis
            for (sample_type type : {sample_type::float64, sample_type::int16}) {
                for (int m = 0; m < 5; ++m) {
                    const case_ c{s.shape, samples_of(random, size_t(count), 1), s.extent, s.origin, {}, modes[m], -2.0,
                                  -inf, admitting[random() % 3]};
                    // Where each sample lies in the stored buffer: in C order, the C order
                    // reversed, or each line reversed in place.
                    std::vector<double> stored(c.samples.size());
                    for (long e = 0; e < count; ++e) {
                        const long at = reversed == 0 ? e : reversed == 1 ? count - 1 - e : e - e % line + line - 1 - e % line;
                        stored[size_t(at)] = c.samples[size_t(e)];
                    }
                    std::vector<int16_t> narrow(stored.begin(), stored.end());
                    const long size = type == sample_type::float64 ? 8 : 2;
                    char *data = type == sample_type::float64 ? reinterpret_cast<char *>(stored.data())
                                                              : reinterpret_cast<char *>(narrow.data());
                    array_view input = view_of(data, type, c.shape, size);
                    for (int a = 0; a < ndim; ++a) {
                        if (reversed == 0 || (reversed == 2 && a != ndim - 1)) continue;
                        input.data += (c.shape[size_t(a)] - 1) * input.strides[a];
                        input.strides[a] = -input.strides[a];
                    }
                    std::vector<double> out(c.samples.size(), 7.0);
                    ASSERT_EQ(filter_status::done,
                              run(input, view_of(out.data(), sample_type::float64, c.shape, 8), c, 1 + m % 3));
                    expect_same(reference_filter(c), out, c);
                }
            }
        }
    }
}

// Plateaus that run past the seven middle samples of long windows, admitted by a wide tolerance:
// a window that passes its seven middle samples is judged beyond them, and a pair that is equal
// there may lie on the plateau. Rows long enough for the strips.
TEST(GatherRoad, PlateausPastTheSevenMiddleSamples) {
    std::mt19937 random(29);
    const std::vector<unsigned char> ring = {0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1,
                                             1, 0, 0, 0, 1, 0, 1, 1, 1, 0};
    for (const std::vector<unsigned char> &footprint : {std::vector<unsigned char>{}, ring}) {
        for (long extent : {3L, 5L}) {
            if (!footprint.empty() && extent != 5) continue;
            for (int kind : {1, 4}) {  // random plateaus; one value everywhere
                for (double fpeak : {3.0, 7.0, 8.0, 24.0, 100.0}) {
                    const case_ c{{6, 150}, samples_of(random, 900, kind), {extent, extent}, {0, 0}, footprint,
                                  modes[random() % 5], 0.5, kind == 4 ? 0.5 : -inf, fpeak};
                    expect_same(reference_filter(c), engine_filter(c), c);
                }
            }
        }
    }
}

TEST(Views, ZeroAndNegativeStridesAndInPlaceFiltering) {
    std::mt19937 random(17);
    // A row broadcast down 4 rows (stride 0) against the same rows written out.
    const std::vector<double> row = samples_of(random, 10, 1);
    std::vector<double> rows;
    for (int r = 0; r < 4; ++r) rows.insert(rows.end(), row.begin(), row.end());
    const case_ c{{4, 10}, rows, {3, 3}, {0, 0}, {}, boundary::mirror, 0.0, 0.5, 2};
    std::vector<double> out(40, 9.0), row_copy = row;
    array_view broadcast = view_of(row_copy.data(), sample_type::float64, c.shape, 8);
    broadcast.strides[0] = 0;
    ASSERT_EQ(filter_status::done, run(broadcast, view_of(out.data(), sample_type::float64, c.shape, 8), c));
    expect_same(reference_filter(c), out, c);

    // One sample broadcast over short rows (every stride 0): lines of one place, in doubles and
    // in int16, whose strips' ends are taken from their rows.
    for (sample_type type : {sample_type::float64, sample_type::int16}) {
        const case_ one{{300, 3}, std::vector<double>(900, 2.0), {3, 3}, {0, 0}, {}, boundary::reflect, 0.0, -inf, 100};
        double two = 2.0;
        int16_t narrow_two = 2;
        void *sample = type == sample_type::float64 ? static_cast<void *>(&two) : static_cast<void *>(&narrow_two);
        array_view single = view_of(sample, type, one.shape, peaks::size_of(type));
        single.strides[0] = single.strides[1] = 0;
        std::vector<double> seen(900, 9.0);
        ASSERT_EQ(filter_status::done, run(single, view_of(seen.data(), sample_type::float64, one.shape, 8), one));
        expect_same(reference_filter(one), seen, one);
    }

    // Doubles that start off their alignment, as a view into a byte buffer can: read and written
    // bytewise, on both roads.
    for (const std::vector<long> &extent : {std::vector<long>{1, 9}, std::vector<long>{3, 3}}) {
        const size_t count = 2 * 10000;  // rows of three pieces: the line road reads the middle one in place
        const case_ d{{2, 10000}, samples_of(random, count, 2), extent, {0, 0}, {}, boundary::reflect, 0.0, 0.5, 1e9};
        std::vector<unsigned char> bytes(2 * count * 8 + 2);
        unsigned char *odd_in = bytes.data() + 1, *odd_out = bytes.data() + count * 8 + 2;
        std::memcpy(odd_in, d.samples.data(), count * 8);
        ASSERT_EQ(filter_status::done, run(view_of(odd_in, sample_type::float64, d.shape, 8),
                                           view_of(odd_out, sample_type::float64, d.shape, 8), d));
        std::vector<double> seen(count);
        std::memcpy(seen.data(), odd_out, count * 8);
        expect_same(reference_filter(d), seen, d);
    }

    // Output is the input, and output is the input shifted by one sample: each as if the input
    // had been read whole first.
    for (long shift : {0L, 1L, -3L}) {
        for (const case_ &d : {case_{{200}, samples_of(random, 200, 0), {5}, {0}, {}, boundary::reflect, 0.0, 0.5, 1},
                               case_{{10, 20}, samples_of(random, 200, 1), {3, 3}, {0, 0}, {}, boundary::wrap, 0.0, 0.5, 1}}) {
            std::vector<double> memory(220, 0.0);
            std::copy(d.samples.begin(), d.samples.end(), memory.begin() + 10);
            const array_view input = view_of(memory.data() + 10, sample_type::float64, d.shape, 8);
            const array_view output = view_of(memory.data() + 10 + shift, sample_type::float64, d.shape, 8);
            ASSERT_EQ(filter_status::done, run(input, output, d));
            const std::vector<double> seen(memory.begin() + 10 + shift, memory.begin() + 10 + shift + 200);
            expect_same(reference_filter(d), seen, d);
        }
    }
}

// Outputs larger than the caches are written past them, where they start on 32 or 16 bytes: the
// same bits on both roads, from one worker and from several, and where they start on 8 bytes only.
TEST(Views, OutputsLargerThanTheCaches) {
    std::mt19937 random(19);
    const size_t most = 700005;  // 5.6 MB of doubles
    // Tiny lines too, as rows one after another and as columns down rows of an odd number of
    // doubles, whose first elements lie off 32 bytes but for every fourth row.
    for (const case_ &c : {case_{{700000}, samples_of(random, 700000, 0), {5}, {0}, {}, boundary::reflect, 0.0, 0.5, 1},
                           case_{{700, 1000}, samples_of(random, 700000, 1), {3, 3}, {0, 0}, {}, boundary::wrap, 0.0, 0.5, 2},
                           case_{{3, 233335}, samples_of(random, most, 2), {3, 1}, {0, 0}, {}, boundary::reflect, 0.0, 0.5, 1},
                           case_{{233335, 3}, samples_of(random, most, 1), {1, 3}, {0, -1}, {}, boundary::mirror, 0.0, 0.5, 2}}) {
        const size_t count = c.samples.size();
        const std::vector<double> expected = reference_filter(c);
        for (int workers : {1, 4}) {
            for (size_t shift : {0, 1, 2, 3}) {  // in doubles from a 32-byte boundary
                std::vector<double> input = c.samples, memory(count + 4, 12345.0);
                double *out = memory.data() + (shift + 4 - reinterpret_cast<uintptr_t>(memory.data()) % 32 / 8) % 4;
                ASSERT_EQ(filter_status::done, run(view_of(input.data(), sample_type::float64, c.shape, 8),
                                                   view_of(out, sample_type::float64, c.shape, 8), c, workers));
                expect_same(expected, std::vector<double>(out, out + count), c);
            }
        }
    }
}

// Outputs of every width go into memory a word of verdicts at a time, past the caches where they
// are larger than those, and so do the verdicts after a line's last whole word (rows of 100 on
// the gather road): 1 or 0 of the type in every element, nothing beside the output touched,
// wherever the output starts from a 32-byte boundary.
TEST(Views, OutputsOfEveryTypeInWholeWords) {
    struct typed {
        sample_type type;
        uint64_t one;  // the bits of 1 of the type
    };
    const typed types[] = {{sample_type::boolean, 1},         {sample_type::int16, 1},  {sample_type::float16, 0x3c00},
                           {sample_type::uint32, 1},          {sample_type::float32, 0x3f800000},
                           {sample_type::int64, 1},           {sample_type::float64, bits(1.0)}};
    std::mt19937 random(23);
    for (const typed &t : types) {
        const size_t size = size_t(peaks::size_of(t.type));
        for (size_t elements : {size_t(1000), (size_t(9) << 19) / size + 37}) {  // in the caches, and 4.5 MB past them
            for (const bool rows : {false, true}) {
                const size_t count = rows ? elements / 100 * 100 : elements;
                const std::vector<double> samples = samples_of(random, count, 1);
                const case_ c = rows ? case_{{long(count / 100), 100}, samples, {3, 3}, {0, 0}, {}, boundary::reflect, 0.0, 0.5, 1}
                                     : case_{{long(count)}, samples, {5}, {0}, {}, boundary::reflect, 0.0, 0.5, 1};
                const std::vector<double> expected = reference_filter(c);
                for (int workers : {1, 3}) {
                    for (size_t shift : {0, 1, 2, 3}) {  // in elements from a 32-byte boundary
                        std::vector<unsigned char> memory((count + 8) * size + 64, 0xAA);
                        const size_t start = (64 - reinterpret_cast<uintptr_t>(memory.data()) % 32) % 32 + shift * size;
                        std::vector<double> input = c.samples;
                        ASSERT_EQ(filter_status::done, run(view_of(input.data(), sample_type::float64, c.shape, 8),
                                                           view_of(&memory[start], t.type, c.shape, long(size)), c, workers));
                        for (size_t i = 0; i < memory.size(); ++i) {
                            if (i >= start && i < start + count * size) continue;
                            ASSERT_EQ(0xAA, memory[i]) << "byte " << i << " beside the output, type " << int(t.type);
                        }
                        for (size_t i = 0; i < count; ++i) {
                            uint64_t seen = 0;
                            std::memcpy(&seen, &memory[start + i * size], size);
                            ASSERT_EQ(expected[i] == 1.0 ? t.one : 0, seen)
                                << "element " << i << " of " << count << ", type " << int(t.type) << ", shift " << shift
                                << ", workers " << workers << (rows ? ", rows of 100" : "");
                        }
                    }
                }
            }
        }
    }
}

TEST(Requests, BadOnesAreRefusedAndHugeWindowsNeedMoreMemoryThanThereIs) {
    std::vector<double> in(10), out(10);
    const array_view a = view_of(in.data(), sample_type::float64, {10}, 8);
    const array_view b = view_of(out.data(), sample_type::float64, {10}, 8);
    const array_view other = view_of(out.data(), sample_type::float64, {9}, 8);
    struct bad {
        array_view output;
        long extent, origin;
        filter_status status;
    };
    const long huge = std::numeric_limits<long>::max() / 2;
    const bad cases[] = {
        {other, 3, 0, filter_status::bad_request},  {b, 0, 0, filter_status::bad_request},
        {b, 4, 2, filter_status::bad_request},      {b, 4, -3, filter_status::bad_request},
        {b, huge, 0, filter_status::no_memory},
    };
    for (const bad &c : cases) {
        const case_ request{{10}, in, {c.extent}, {c.origin}, {}, boundary::reflect, 0.0, 0.5, 1};
        std::fill(out.begin(), out.end(), 7.0);
        EXPECT_EQ(c.status, run(a, c.output, request)) << "extent " << c.extent << " origin " << c.origin;
        for (double v : out) EXPECT_EQ(7.0, v);  // nothing written
    }
    const case_ nothing{{10}, in, {3}, {0}, {0, 0, 0}, boundary::reflect, 0.0, 0.5, 1};
    EXPECT_EQ(filter_status::bad_request, run(a, b, nothing));
}

// Windows whose plan could never be held: an empty array needs none and is done at once, however
// large the window; any other array is refused at once, before a table is allocated (a window of
// 2^36 samples or more is counted by its extents, not sample by sample, and its offsets would
// take terabytes).
TEST(Requests, WindowsBeyondMemoryOnEmptyAndOtherArrays) {
    struct huge_case {
        std::vector<long> shape, extent;
        bool zero_footprint;
        filter_status status;
    };
    const long big = 1L << 28;
    const huge_case cases[] = {
        {{0, 10}, {big, big}, false, filter_status::done},
        {{10, 0}, {big, big}, false, filter_status::done},
        {{0, 10}, {1L << 31, 1L << 31}, false, filter_status::done},  // more samples than a box is counted to
        {{2, 0, 3}, {3, 1L << 20, 1L << 20}, false, filter_status::done},
        {{0}, {1L << 40}, false, filter_status::done},
        {{0, 10}, {3, 3}, true, filter_status::bad_request},  // a footprint of no sample, still refused
        {{3, 10}, {1L << 18, 1L << 18}, false, filter_status::no_memory},
        {{3, 10}, {big, big}, false, filter_status::no_memory},
        {{3, 10}, {1L << 31, 1L << 31}, false, filter_status::no_memory},
        {{2, 2, 2}, {1L << 13, 1L << 13, 1L << 13}, false, filter_status::no_memory},
    };
    for (const huge_case &h : cases) {
        long count = 1;
        for (long n : h.shape) count *= n;
        std::vector<double> in(static_cast<size_t>(count), 1.0), out(in.size(), 7.0);
        case_ c{h.shape, in, h.extent, std::vector<long>(h.shape.size(), 0), {}, boundary::reflect, 0.0, 0.5, 1};
        if (h.zero_footprint) c.footprint.assign(9, 0);
        EXPECT_EQ(h.status, run(view_of(in.data(), sample_type::float64, h.shape, 8),
                                view_of(out.data(), sample_type::float64, h.shape, 8), c, 4))
            << describe(c);
        for (double v : out) EXPECT_EQ(7.0, v) << describe(c);  // nothing written
    }
}

// A poll that asks to stop at once stops the run after the piece each worker is on: the last
// piece is never reached. Far more work than one poll interval on any machine: 4M windows of 49
// gathered samples; and many short lines under a long window (each line one element whose window
// reads 3 * 2^20 samples), where a piece holds no more work than one of a long line, so that a
// poll comes between lines, not after all of them.
TEST(Requests, APollThatAsksToStopStopsTheRun) {
    struct stop_case {
        std::vector<long> shape, extent;
        int workers;
    };
    const stop_case cases[] = {{{2048, 2048}, {7, 7}, 2}, {{4096, 1}, {3, 1L << 20}, 1}};
    for (const stop_case &s : cases) {
        std::vector<double> in(size_t(s.shape[0] * s.shape[1]), 1.0), out(in.size(), 7.0);
        const case_ c{s.shape, {}, s.extent, {0, 0}, {}, boundary::reflect, 0.0, 0.5, 1e9};
        peaks::filter_plan *plan = nullptr;
        const kernel_params params{0.5, 1e9};
        ASSERT_EQ(filter_status::done, peaks::make_filter_plan(view_of(in.data(), sample_type::float64, s.shape, 8),
                                                                view_of(out.data(), sample_type::float64, s.shape, 8),
                                                                window_of(c), c.mode, 0.0, params, &plan));
        int polls = 0;
        auto stop_at_once = [](void *count) { return ++*static_cast<int *>(count) >= 1; };
        EXPECT_EQ(filter_status::stopped, peaks::run_filter_plan(*plan, s.workers, stop_at_once, &polls)) << describe(c);
        EXPECT_EQ(1, polls) << describe(c);
        EXPECT_NE(7.0, out.front()) << describe(c);
        EXPECT_EQ(7.0, out.back()) << describe(c);
        peaks::free_filter_plan(plan);
    }
}

// A poll alone may take the arrays away while it runs: here it makes their pages unreachable, so a
// worker that read or wrote them meanwhile would crash the test.
struct unreachable_while_polled {
    char *pages;
    size_t bytes;
    int polls;
};

bool hide_the_arrays(void *context) {
    auto &arrays = *static_cast<unreachable_while_polled *>(context);
    ++arrays.polls;
    EXPECT_EQ(0, mprotect(arrays.pages, arrays.bytes, PROT_NONE));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // time for a worker that went on to touch them
    EXPECT_EQ(0, mprotect(arrays.pages, arrays.bytes, PROT_READ | PROT_WRITE));
    return false;
}

TEST(Requests, NoWorkerTouchesTheArraysWhileAPollAloneRuns) {
    const long side = 2048, count = side * side;
    const size_t bytes = 2 * count * sizeof(double);
    void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, pages);
    double *in = static_cast<double *>(pages), *out = in + count;
    for (long i = 0; i < count; ++i) in[i] = 1.0, out[i] = 7.0;
    const std::vector<long> shape = {side, side};
    // Every window a plateau walked through: 4M windows of 49 gathered samples a run, and runs
    // until the polls are many.
    const case_ c{shape, std::vector<double>(in, in + count), {7, 7}, {0, 0}, {}, boundary::reflect, 0.0, 0.5, 1e9};
    const kernel_params params{c.threshold, c.fpeak};
    peaks::filter_plan *plan = nullptr;
    ASSERT_EQ(filter_status::done, peaks::make_filter_plan(view_of(in, sample_type::float64, shape, 8),
                                                            view_of(out, sample_type::float64, shape, 8),
                                                            window_of(c), c.mode, 0.0, params, &plan));
    unreachable_while_polled arrays{static_cast<char *>(pages), bytes, 0};
    for (int round = 0; round < 100 && arrays.polls < 10; ++round) {
        EXPECT_EQ(filter_status::done, peaks::run_filter_plan(*plan, 4, hide_the_arrays, &arrays, true));
    }
    peaks::free_filter_plan(plan);
    EXPECT_GE(arrays.polls, 10);
    std::vector<double> expected(static_cast<size_t>(count), 7.0);
    ASSERT_EQ(filter_status::done, run(view_of(in, sample_type::float64, shape, 8),
                                       view_of(expected.data(), sample_type::float64, shape, 8), c, 1));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out));  // every piece done once, polls or not
    munmap(pages, bytes);
}

TEST(Formats, TheBufferProtocolsLettersBySize) {
    struct format_case {
        const char *format;
        long itemsize;
        bool known;
        sample_type type;
    };
    const format_case cases[] = {
        {"d", 8, true, sample_type::float64},   {"<d", 8, true, sample_type::float64},
        {"=f", 4, true, sample_type::float32},  {"@e", 2, true, sample_type::float16},
        {"?", 1, true, sample_type::boolean},   {"l", 8, true, sample_type::int64},
        {"L", 4, true, sample_type::uint32},    {"B", 1, true, sample_type::uint8},
        {"q", 8, true, sample_type::int64},     {"g", long(sizeof(long double)), true, sample_type::long_double},
        {"^g", long(sizeof(long double)), true, sample_type::long_double},
        {"^d", 8, true, sample_type::float64},  {"^h", 2, true, sample_type::int16},
        {"^^d", 8, false, sample_type::float64},
        {">d", 8, false, sample_type::float64}, {"Zd", 16, false, sample_type::float64},
        {"d", 4, false, sample_type::float64},  {"dd", 16, false, sample_type::float64},
        {"O", 8, false, sample_type::float64},  {"", 1, false, sample_type::float64},
    };
    for (const format_case &c : cases) {
        sample_type type = sample_type::boolean;
        EXPECT_EQ(c.known, peaks::sample_type_of_format(c.format, c.itemsize, &type)) << c.format;
        if (c.known) {
            EXPECT_EQ(int(c.type), int(type)) << c.format;
        }
    }
}

}  // namespace
