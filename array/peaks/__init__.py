"""Peak tests for windowed filters: `_kernels.kernel_peak_function` makes the native kernel."""
