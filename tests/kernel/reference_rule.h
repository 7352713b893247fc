// The peak rule's one statement, which every road of the kernel and the whole-array filter is
// tested against (the kernel's tests, its fuzz target, tests/arrays): walk outwards from the
// middle and look at every neighbouring pair of the window once. It is written for clarity, not
// speed, and shares no code with the kernel. Its Python twin, for the tests under a filter
// routine, is support/peak_rule.py; a change of the rule changes both first (peak_roads.h says
// what follows).
#ifndef TALVOR_TESTS_KERNEL_REFERENCE_RULE_H
#define TALVOR_TESTS_KERNEL_REFERENCE_RULE_H

#include <cmath>
#include <vector>

inline double reference_verdict(const double *w, long n, double threshold, double fpeak) {
    if (n < 1) return 0.0;
    const long m = n / 2;
    if (!(w[m] >= threshold) && !std::isnan(w[m]) && !std::isnan(threshold)) return 0.0;
    long left = m, right = m;
    while (left > 0 && w[left - 1] == w[m]) --left;
    while (right < n - 1 && w[right + 1] == w[m]) ++right;
    for (long i = 0; i + 1 < n; ++i) {
        if (i < left && w[i] >= w[i + 1]) return 0.0;   // must rise before the plateau
        if (i >= right && w[i + 1] >= w[i]) return 0.0; // must fall after it
    }
    long tolerance = std::isfinite(fpeak) && std::trunc(fpeak) >= -2147483648.0 &&
                             std::trunc(fpeak) <= 2147483647.0
                         ? static_cast<long>(std::trunc(fpeak))
                         : -2147483648L;
    return tolerance >= right - left ? 1.0 : 0.0;
}

inline double reference_verdict(const std::vector<double> &w, double threshold, double fpeak) {
    return reference_verdict(w.data(), static_cast<long>(w.size()), threshold, fpeak);
}

#endif
