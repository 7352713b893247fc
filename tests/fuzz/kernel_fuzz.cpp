// libFuzzer target: the kernel against the tests' plain statement of the rule (reference_rule.h)
// on windows, thresholds and tolerances decoded from the fuzzer's input.
//
// Input layout: one code for the threshold, one for fpeak, then one code per sample, up to
// max_samples samples. A code is one byte: most give a small whole number (so that ties and
// plateaus are common), some give one of the values the rule treats specially (NaN, both
// infinities, -0.0, tolerances at and past the 32-bit range), and one takes the next eight bytes
// as a raw double, so that every value can be reached. The window is copied into an allocation
// of its exact size, so AddressSanitizer reports any read outside it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "peak_kernel.h"
#include "reference_rule.h"

namespace {

const size_t max_samples = 400;

struct reader {
    const uint8_t *data;
    size_t size;

    bool empty() const { return size == 0; }

    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }

    double raw() {
        uint8_t bytes[8] = {};
        for (uint8_t &b : bytes) b = byte();
        double x;
        std::memcpy(&x, bytes, sizeof x);
        return x;
    }

    // Codes 0..199: whole numbers -4..15 (a few values, so ties are common); 200..239: halves;
    // then the special values; 255: a raw double.
    double value() {
        const uint8_t code = byte();
        if (code < 200) return static_cast<double>(code % 20) - 4.0;
        if (code < 240) return static_cast<double>(code - 220) + 0.5;
        switch (code) {
            case 240: return std::numeric_limits<double>::quiet_NaN();
            case 241: return std::numeric_limits<double>::infinity();
            case 242: return -std::numeric_limits<double>::infinity();
            case 243: return -0.0;
            case 244: return 2147483647.0;
            case 245: return 2147483648.0;
            case 246: return -2147483648.0;
            case 247: return -2147483649.0;
            case 248: return 2147483647.9;
            case 249: return -2147483648.9;
            case 250: return 1e300;
            case 251: return -0.5;
            case 252: return 0.999;
            case 253: return std::numeric_limits<double>::denorm_min();
            case 254: return -std::numeric_limits<double>::quiet_NaN();
            default: return raw();
        }
    }
};

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in{data, size};
    const double threshold = in.value();
    const double fpeak = in.value();
    std::vector<double> samples;
    while (!in.empty() && samples.size() < max_samples) samples.push_back(in.value());

    const size_t n = samples.size();
    std::unique_ptr<double[]> window(new double[n]);  // exactly n, even for n = 0
    std::copy(samples.begin(), samples.end(), window.get());
    kernel_params params{threshold, fpeak};
    double slot = 12345.0;
    const int returned = _kernel_function(window.get(), static_cast<intptr_t>(n), &slot, &params);
    const double expected = reference_verdict(samples, threshold, fpeak);

    bool unchanged = bits(params.threshold) == bits(threshold) && bits(params.fpeak) == bits(fpeak);
    for (size_t i = 0; i < n; ++i) unchanged &= bits(window[i]) == bits(samples[i]);
    if (returned != 1 || bits(slot) != bits(expected) || !unchanged) {
        std::fprintf(stderr, "kernel returned %d and wrote %.17g, the rule gives %.17g%s\n", returned, slot,
                     expected, unchanged ? "" : "; the window or the block was written");
        std::fprintf(stderr, "threshold %.17g, fpeak %.17g, %zu samples:", threshold, fpeak, n);
        for (size_t i = 0; i < n; ++i) std::fprintf(stderr, " %.17g", samples[i]);
        std::fprintf(stderr, "\n");
        std::abort();
    }
    return 0;
}
