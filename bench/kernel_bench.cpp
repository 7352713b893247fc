// Time per window of the peak kernel, beside a kernel that only copies the middle sample.
//
// Both are called through the same function-pointer type, hidden from the optimiser, so neither
// can be inlined or specialised for one window length. Each benchmark slides one sample at a
// time through a long pre-generated buffer, as the filter routine does, so the branch predictor
// meets a new window every call. One iteration is one window: the time column is per window.
// At the end the reporter prints the kernel's own cost, the peak kernel's time less the trivial
// kernel's for the same data and length; run with --benchmark_repetitions for a steadier figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "peak_kernel.h"

extern "C" int _trivial_kernel_function(double *window, intptr_t length, double *result, void *user_data);

namespace {

using kernel_fn = int (*)(double *, intptr_t, double *, void *);

const intptr_t lengths[] = {3, 5, 11, 101, 1001};
const size_t starts = 1 << 16;  // distinct window positions per buffer
const double fpeak = 3;         // the widest plateau among the generated peak windows

// Samples for windows starting at 0 .. starts-1, stride 1.
std::vector<double> sliding_data(const std::string &kind, intptr_t n) {
    std::mt19937_64 rng(20261218);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(0, 3);
    const double turn = 2 * std::acos(-1.0) / 5000;  // one period of the sine every 5000 samples
    std::vector<double> data(starts + static_cast<size_t>(n));
    for (size_t i = 0; i < data.size(); ++i) {
        if (kind == "normal") data[i] = normal(rng);
        else if (kind == "smooth") data[i] = std::sin(static_cast<double>(i) * turn);
        else data[i] = small(rng);  // "ties"
    }
    return data;
}

// Distinct windows one after another, each a peak that needs every comparison: a strict rise, a
// plateau of 0 to 3 pairs at a random place holding the middle, a strict fall.
std::vector<double> peak_windows(intptr_t n, size_t &count) {
    std::mt19937_64 rng(1812);
    std::exponential_distribution<double> step(1.0);
    count = std::max<size_t>(64, starts / static_cast<size_t>(n));
    std::vector<double> data;
    data.reserve(count * static_cast<size_t>(n));
    const intptr_t m = n / 2;
    for (size_t c = 0; c < count; ++c) {
        const intptr_t width = std::uniform_int_distribution<intptr_t>(0, std::min<intptr_t>(3, n - 1))(rng);
        const intptr_t lo = std::max<intptr_t>(0, m - width), hi = std::min<intptr_t>(m, n - 1 - width);
        const intptr_t left = std::uniform_int_distribution<intptr_t>(lo, hi)(rng);
        std::vector<double> w(static_cast<size_t>(n));
        w[left] = 0;
        for (intptr_t i = left - 1; i >= 0; --i) w[i] = w[i + 1] - 0.01 - step(rng);
        for (intptr_t i = left + 1; i <= left + width; ++i) w[i] = w[left];
        for (intptr_t i = left + width + 1; i < n; ++i) w[i] = w[i - 1] - 0.01 - step(rng);
        data.insert(data.end(), w.begin(), w.end());
    }
    return data;
}

void run(benchmark::State &state, kernel_fn kernel, std::string kind, intptr_t n) {
    size_t count = starts;
    size_t stride = 1;
    std::vector<double> data;
    if (kind == "peaks") {
        data = peak_windows(n, count);
        stride = static_cast<size_t>(n);
    } else {
        data = sliding_data(kind, n);
    }
    kernel_params params{-std::numeric_limits<double>::infinity(), fpeak};
    if (kind == "peaks") {
        for (size_t c = 0; c < count; ++c) {
            double verdict = 0;
            _kernel_function(&data[c * stride], n, &verdict, &params);
            if (verdict != 1.0) {
                state.SkipWithError("a generated peak window is not a peak");
                return;
            }
        }
    }
    benchmark::DoNotOptimize(kernel);  // the pointer's value is unknown to the optimiser from here
    size_t c = 0;
    double sum = 0;
    for (auto _ : state) {
        double result;
        kernel(&data[c * stride], n, &result, &params);
        sum += result;
        if (++c == count) c = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// The console output without colour, then the kernel's own cost per case: the peak kernel's CPU
// time per window less the trivial kernel's, from the best and from the median repetition.
class DifferenceReporter : public benchmark::ConsoleReporter {
public:
    DifferenceReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                times_[r.benchmark_name()].push_back(r.GetAdjustedCPUTime());  // in ns, set below
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nkernel's own cost per window: peak minus trivial, CPU time in ns\n");
        std::printf("%-8s %6s %9s %9s %9s %11s\n", "data", "n", "peak", "trivial", "own", "own/median");
        for (const std::string kind : {"normal", "smooth", "ties", "peaks"}) {
            for (intptr_t n : lengths) {
                const std::string tail = "/" + kind + "/" + std::to_string(n);
                auto p = times_.find("peak" + tail), t = times_.find("trivial" + tail);
                if (p == times_.end() || t == times_.end()) continue;
                const double peak = best(p->second), trivial = best(t->second);
                std::printf("%-8s %6ld %9.2f %9.2f %9.2f %11.2f\n", kind.c_str(), static_cast<long>(n), peak,
                            trivial, peak - trivial, median(p->second) - median(t->second));
            }
        }
    }

private:
    static double best(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t h = v.size() / 2;
        return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
    }

    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
    for (const std::string kind : {"normal", "smooth", "ties", "peaks"}) {
        for (intptr_t n : lengths) {
            const std::string tail = "/" + kind + "/" + std::to_string(n);
            benchmark::RegisterBenchmark(("trivial" + tail).c_str(), run, &_trivial_kernel_function, kind, n)
                ->Unit(benchmark::kNanosecond);
            benchmark::RegisterBenchmark(("peak" + tail).c_str(), run, &_kernel_function, kind, n)
                ->Unit(benchmark::kNanosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    DifferenceReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
