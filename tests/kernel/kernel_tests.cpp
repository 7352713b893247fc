// The peak test through its own calling convention, as the filter routine will call it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "peak_kernel.h"
#include "reference_rule.h"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Calls the kernel on a copy of the window held in an allocation of exactly its size, so that
// AddressSanitizer sees any read past either end, and checks what must hold after every call:
// return value 1, a slot holding exactly 1.0 or +0.0, window and block untouched.
double run_kernel(const std::vector<double> &window, double threshold, double fpeak) {
    const size_t n = window.size();
    std::unique_ptr<double[]> exact(n ? new double[n] : nullptr);
    std::copy(window.begin(), window.end(), exact.get());
    kernel_params params{threshold, fpeak};
    const kernel_params before = params;
    double slot = 12345.0;

    EXPECT_EQ(1, _kernel_function(exact.get(), static_cast<intptr_t>(n), &slot, &params));

    EXPECT_TRUE(bits(slot) == bits(1.0) || bits(slot) == bits(0.0)) << "slot holds " << slot;
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(bits(window[i]), bits(exact[i])) << "sample " << i;
    EXPECT_EQ(bits(before.threshold), bits(params.threshold));
    EXPECT_EQ(bits(before.fpeak), bits(params.fpeak));
    return slot;
}

struct example {
    std::vector<double> window;
    double threshold;
    double fpeak;
    double expected;
};

std::ostream &operator<<(std::ostream &os, const example &e) {
    os << "window {";
    for (double x : e.window) os << ' ' << x;
    return os << " } threshold " << e.threshold << " fpeak " << e.fpeak;
}

class PeakRule : public testing::TestWithParam<example> {};

TEST_P(PeakRule, GivesTheExpectedVerdict) {
    const example &e = GetParam();
    EXPECT_EQ(bits(e.expected), bits(run_kernel(e.window, e.threshold, e.fpeak)));
}

// The rule's worked examples, every row.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, PeakRule, testing::Values(
    example{{0, 1, 2, 1, 0}, 0.5, 1, 1.0},
    example{{0, 1, 2, 1, 0}, 2, 1, 1.0},
    example{{0, 1, 2, 1, 0}, 2.5, 1, 0.0},
    example{{0, 1, 2, 1, 0}, 0.5, -1, 0.0},
    example{{0, 1, 1, 0, -1}, 0.5, 1, 1.0},
    example{{0, 1, 1, 0, -1}, 0.5, 0, 0.0},
    example{{0, 1, 1, 1, 0}, 0.5, 1, 0.0},
    example{{0, 1, 1, 1, 0}, 0.5, 2, 1.0},
    example{{0, 2, 1, 2, 0}, 0.5, 1, 0.0},
    example{{1, 1, 2, 1, 0}, 0.5, 1, 0.0},
    example{{0, 1, 2, 2, 2}, 0.5, 2, 1.0},
    example{{2, 2, 2, 1, 0}, 0.5, 2, 1.0},
    example{{2, 2, 2, 2, 2}, 0.5, 4, 1.0},
    example{{2, 2, 2, 2, 2}, 0.5, 3, 0.0},
    example{{0, 3, 2, 1, 0, -1}, 0.5, 1, 0.0},
    example{{0, 1, 2, 1}, 0.5, 1, 1.0},
    example{{0, 1, 3, 2}, 0.5, 1, 1.0},
    example{{1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1}, 0.5, 1, 1.0},
    example{{nan_, 1, 2, 1, nan_}, 0.5, 1, 1.0},
    example{{0, 1, nan_, 1, 0}, 5, 1, 1.0},
    example{{0, 2, 2, nan_, 0}, 0.5, 1, 1.0},
    example{{0, 2, 2, nan_, 0}, 0.5, 0, 0.0},
    example{{0, 0, -0.0, -1, -2}, -5, 1, 0.0},
    example{{-0.0, 0, 1, 0, -1}, -1, 1, 0.0},
    example{{0, 1, inf, 1, 0}, 0.5, 1, 1.0},
    example{{0, 1, 2, 1, 0}, inf, 1, 0.0},
    example{{0, 1, 2, 1, 0}, nan_, 1, 1.0},
    example{{5}, 0.5, 0, 1.0},
    example{{5}, 0.5, -1, 0.0},
    example{{5}, 6, 1, 0.0},
    example{{nan_}, 6, 0, 1.0},
    example{{0, 1}, 0.5, 1, 1.0},
    example{{1, 1}, 0.5, 1, 1.0},
    example{{1, 1}, 0.5, 0, 0.0},
    example{{1, 0}, -5, 1, 0.0},
    example{{nan_, 1}, 0.5, 0, 1.0}));

INSTANTIATE_TEST_SUITE_P(EdgeCases, PeakRule, testing::Values(
    // -0.0 equals +0.0: it extends a plateau and it ties a rising pair.
    example{{0, 0, -0.0, -1, -2}, -5, 2, 1.0},
    example{{-1, -0.0, 0.0, -1, -2}, -5, 1, 1.0},
    // Thresholds: -inf passes everything, +inf only +inf or NaN in the middle.
    example{{0, 1, 2, 1, 0}, -inf, 1, 1.0},
    example{{0, 1, inf, 1, 0}, inf, 1, 1.0},
    example{{0, 1, nan_, 1, 0}, inf, 1, 1.0},
    example{{0, 1, 2, 1, 0}, 2.0000000000000004, 1, 0.0},
    // A NaN next to the middle ends the plateau and fails no comparison.
    example{{1, 2, 3, nan_, 2, 1}, 0, 0, 1.0},
    example{{1, 2, 2, nan_, 2, 1}, 0, 0, 0.0},
    example{{nan_, nan_, nan_}, 0, 0, 1.0},
    // Even windows: the middle lies one place right of the centre.
    example{{0, 1, 3, 2}, 0.5, 0, 1.0},
    example{{0, 3, 2, 1}, 0.5, 1, 0.0},
    example{{0, 1, 2, 3, 2, 1}, 0.5, 0, 1.0},
    example{{0, 1, 2, 2, 3, 2}, 0.5, 5, 0.0},
    // A plateau that runs on past the two pairs next to the middle, on either side.
    example{{0, 1, 2, 2, 2, 2, 1}, 0, 2, 0.0},
    example{{0, 1, 2, 2, 2, 2, 1}, 0, 3, 1.0},
    example{{0, 2, 2, 2, 1, 0, -1}, 0, 1, 0.0},
    example{{0, 2, 2, 2, 1, 0, -1}, 0, 2, 1.0},
    example{{0, 2, 2, 2, 2, 2, 1}, 0, 3, 0.0},
    example{{0, 2, 2, 2, 2, 2, 1}, 0, 4, 1.0},
    // A whole window of equal samples needs fpeak >= n - 1.
    example{{7, 7, 7, 7, 7, 7, 7}, 0, 6, 1.0},
    example{{7, 7, 7, 7, 7, 7, 7}, 0, 5, 0.0},
    // The rise and the fall must span the whole window, not only the neighbours of the plateau.
    example{{5, 1, 2, 3, 2, 1, 0}, 0, 1, 0.0},
    example{{0, 1, 2, 3, 2, 1, 1}, 0, 1, 0.0},
    // Stored tolerances that are not whole 32-bit numbers.
    example{{0, 1, 1, 0, -1}, 0.5, 1.9, 1.0},
    example{{0, 1, 1, 0, -1}, 0.5, 0.9, 0.0},
    example{{5}, 0.5, -0.5, 1.0},
    example{{5}, 0.5, -0.9999, 1.0},
    example{{5}, 0.5, 2147483647.0, 1.0},
    example{{5}, 0.5, 2147483647.9, 1.0},
    example{{5}, 0.5, 2147483648.0, 0.0},
    example{{5}, 0.5, 1e10, 0.0},
    example{{5}, 0.5, -2147483648.0, 0.0},
    example{{5}, 0.5, -2147483649.0, 0.0},
    example{{5}, 0.5, nan_, 0.0},
    example{{5}, 0.5, inf, 0.0},
    example{{5}, 0.5, -inf, 0.0}));

TEST(PeakKernel, LengthBelowOneReadsNothingAndWritesZero) {
    kernel_params params{-inf, 100};
    for (intptr_t n : {intptr_t{0}, intptr_t{-1}, INTPTR_MIN}) {
        double slot = 7.0;
        EXPECT_EQ(1, _kernel_function(nullptr, n, &slot, &params));
        EXPECT_EQ(bits(0.0), bits(slot)) << "n = " << n;
    }
}

// reference_verdict: the plain statement of the rule, in reference_rule.h.

TEST(PeakKernel, AgreesWithThePlainRuleOnRandomWindowsOfEveryLength) {
    std::mt19937_64 rng(20261218);
    const double palette[] = {-2, -1, -0.0, 0.0, 1, 2, 3, nan_, inf, -inf};
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> small(-1, 3);
    std::normal_distribution<double> normal;
    for (size_t n = 0; n <= 80; ++n) {
        bool seen[2] = {false, false};  // the verdicts the windows of n samples got: no peak, peak
        for (int trial = 0; trial < 400; ++trial) {
            std::vector<double> w(n);
            const int style = trial % 4;
            for (size_t i = 0; i < n; ++i) {
                if (style == 0) w[i] = palette[pick(rng)];
                else if (style == 1) w[i] = small(rng);
                else if (style == 2) w[i] = normal(rng);
                // style 3: a strict mountain with a plateau, occasionally spoiled below
                else w[i] = -std::abs(static_cast<double>(i) - static_cast<double>(n / 2)) +
                            (i % 3 == 0 && trial % 8 == 3 ? 0.5 : 0.0);
            }
            if (style == 3 && n > 2) w[n / 2 - 1] = w[n / 2];  // widen the plateau by one
            const double threshold = trial % 5 == 0 ? nan_ : small(rng) - 0.5;
            const double fpeak = small(rng);
            const double verdict = run_kernel(w, threshold, fpeak);
            ASSERT_EQ(reference_verdict(w, threshold, fpeak), verdict) << "n = " << n << ", trial " << trial;
            seen[verdict == 1.0] = true;
        }
        // The random windows reach both verdicts at every length, so every road's peak branch too
        // (no window of no samples is a peak).
        EXPECT_EQ(n > 0, seen[1]) << "n = " << n;
        EXPECT_TRUE(seen[0]) << "n = " << n;
    }
}

}  // namespace

namespace {

std::string describe(const double *w, size_t n, double threshold, double fpeak) {
    std::ostringstream os;
    os << "window {";
    for (size_t i = 0; i < n; ++i) os << ' ' << w[i];
    os << " } threshold " << threshold << " fpeak " << std::setprecision(17) << fpeak;
    return os.str();
}

// Every window of a given length drawn from a palette that holds ties, both zeros and NaN (and,
// for the shorter lengths, both infinities), under a tolerance of every class: negative, each
// from 0 to past the window's length, the largest (2^31 - 1), values that truncate to a whole
// number, and those that the rule maps to INT32_MIN; with thresholds below, at and between the
// samples and NaN. The lengths take in every road that settles a window from a fixed set of
// samples (one to seven) and the shortest ones that walk on past them (eight to ten: an even
// window has a pair more before the middle than after it, an odd one as many). Each window lives
// in an allocation of its exact size, so AddressSanitizer sees any read outside it.
struct exhaustive_case {
    size_t length;
    std::vector<double> palette;
};

std::ostream &operator<<(std::ostream &os, const exhaustive_case &c) {
    return os << "length " << c.length << ", " << c.palette.size() << " colours";
}

class EveryWindow : public testing::TestWithParam<exhaustive_case> {};

TEST_P(EveryWindow, AgreesWithThePlainRule) {
    const size_t n = GetParam().length;
    const std::vector<double> &palette = GetParam().palette;
    const size_t colours = palette.size();
    const double thresholds[] = {-inf, 0.0, 1.0, nan_};
    const double tolerances[] = {-1,   0,    1,   2,   3,   4,   5,   6,   7,   8,   9,  -0.5,
                                 7.9,  2147483647.0, nan_, inf, -inf, 2147483648.0, -2147483649.0};
    // widths_decided[w]: some window is a peak under a tolerance of w pairs and no less, so its
    // plateau is exactly w pairs wide.
    std::vector<bool> widths_decided(n, false);
    std::unique_ptr<double[]> window(new double[n]);
    std::vector<size_t> digit(n, 0);
    for (;;) {
        for (size_t i = 0; i < n; ++i) window[i] = palette[digit[i]];
        for (double threshold : thresholds) {
            double least = inf;  // the least whole tolerance that admits the window
            for (double fpeak : tolerances) {
                kernel_params params{threshold, fpeak};
                double slot = 12345.0;
                ASSERT_EQ(1, _kernel_function(window.get(), static_cast<intptr_t>(n), &slot, &params));
                const double expected = reference_verdict(window.get(), static_cast<long>(n), threshold, fpeak);
                if (bits(slot) != bits(expected)) {
                    FAIL() << describe(window.get(), n, threshold, fpeak) << ": kernel wrote " << slot
                           << ", the rule gives " << expected;
                }
                if (expected == 1.0 && fpeak >= 0 && fpeak < double(n) && fpeak == std::trunc(fpeak)) {
                    least = std::min(least, fpeak);
                }
            }
            if (least != inf) widths_decided[static_cast<size_t>(least)] = true;
        }
        for (size_t i = 0; i < n; ++i) {
            if (bits(window[i]) != bits(palette[digit[i]])) FAIL() << "sample " << i << " was written";
        }
        size_t i = 0;  // the next window: count in base `colours`
        while (i < n && ++digit[i] == colours) digit[i++] = 0;
        if (i == n) break;
    }
    // The palette reaches peaks on plateaus of every width the window can hold, so that every
    // class of tolerance decides some window.
    for (size_t width = 0; width < n; ++width) {
        EXPECT_TRUE(widths_decided[width]) << "no peak on a plateau of exactly " << width << " pairs";
    }
}

const std::vector<double> full_palette = {-inf, -0.0, 0.0, 1, 2, inf, nan_};
const std::vector<double> short_palette = {-0.0, 0.0, 1, 2, nan_};
const std::vector<double> shortest_palette = {0.0, 1, 2, nan_};

// Each case is named after its length (Lengths/EveryWindow.AgreesWithThePlainRule/length_5), so a
// failing one names its road (the map of the roads, peak_roads.h).
INSTANTIATE_TEST_SUITE_P(Lengths, EveryWindow, testing::Values(
    exhaustive_case{0, full_palette}, exhaustive_case{1, full_palette}, exhaustive_case{2, full_palette},
    exhaustive_case{3, full_palette}, exhaustive_case{4, full_palette}, exhaustive_case{5, full_palette},
    exhaustive_case{6, full_palette}, exhaustive_case{7, full_palette}, exhaustive_case{8, short_palette},
    exhaustive_case{9, shortest_palette}, exhaustive_case{10, shortest_palette}),
    [](const testing::TestParamInfo<exhaustive_case> &info) { return "length_" + std::to_string(info.param.length); });

}  // namespace
