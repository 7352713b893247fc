// Samples in and verdicts out, for both roads: each sample as a double (as astype(float64)
// converts it), the one switch over the sample types, the input copied whole where it shares
// memory with the output, rows fetched ahead, and the verdict bits stored into an output of any
// type (from nibble tables, a word at a time, past the caches where the output is large).
#ifndef TALVOR_ARRAY_PEAKS_FILTER_SAMPLES_H
#define TALVOR_ARRAY_PEAKS_FILTER_SAMPLES_H

#include <cmath>
#include <cstring>
#include <exception>
#include <type_traits>

#include "filter_plan.h"

namespace peaks {

namespace {

// ---------------------------------------------------------------------------------------------
// Samples in
// ---------------------------------------------------------------------------------------------

double half_to_double(uint16_t half) {
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    double magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<double>(mantissa), -24);
    } else if (exponent == 31) {
        magnitude = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else {
        magnitude = std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
    }
    return (half & 0x8000) ? -magnitude : magnitude;
}

// The bytes of one sample of the type (size_of, as a constant).
constexpr intptr_t bytes_of(sample_type type) {
    switch (type) {
    case sample_type::boolean:
    case sample_type::int8:
    case sample_type::uint8: return 1;
    case sample_type::int16:
    case sample_type::uint16:
    case sample_type::float16: return 2;
    case sample_type::int32:
    case sample_type::uint32:
    case sample_type::float32: return 4;
    case sample_type::int64:
    case sample_type::uint64:
    case sample_type::float64: return 8;
    case sample_type::long_double: return sizeof(long double);
    }
    return 0;
}

// One sample as a double, as astype(float64) converts it.
template <sample_type type>
inline double sample_at(const char *address);

#define TALVOR_SAMPLE(type, stored)                                   \
    template <>                                                       \
    inline double sample_at<sample_type::type>(const char *address) { \
        stored value;                                                 \
        std::memcpy(&value, address, sizeof value);                   \
        return static_cast<double>(value);                            \
    }
TALVOR_SAMPLE(int8, int8_t)
TALVOR_SAMPLE(uint8, uint8_t)
TALVOR_SAMPLE(int16, int16_t)
TALVOR_SAMPLE(uint16, uint16_t)
TALVOR_SAMPLE(int32, int32_t)
TALVOR_SAMPLE(uint32, uint32_t)
TALVOR_SAMPLE(int64, int64_t)
TALVOR_SAMPLE(uint64, uint64_t)
TALVOR_SAMPLE(float32, float)
TALVOR_SAMPLE(float64, double)
TALVOR_SAMPLE(long_double, long double)
#undef TALVOR_SAMPLE

// Without a branch: on data of both values, one would be mispredicted half the time.
template <>
inline double sample_at<sample_type::boolean>(const char *address) {
    return static_cast<double>(*reinterpret_cast<const unsigned char *>(address) != 0);
}

template <>
inline double sample_at<sample_type::float16>(const char *address) {
    uint16_t half;
    std::memcpy(&half, address, sizeof half);
    return half_to_double(half);
}

// The one switch over the sample types: take(type_constant<type>{}) for the type.
template <sample_type type>
using type_constant = std::integral_constant<sample_type, type>;

template <typename taker>
decltype(auto) with_sample_type(sample_type type, taker take) {
    switch (type) {
    case sample_type::boolean: return take(type_constant<sample_type::boolean>{});
    case sample_type::int8: return take(type_constant<sample_type::int8>{});
    case sample_type::uint8: return take(type_constant<sample_type::uint8>{});
    case sample_type::int16: return take(type_constant<sample_type::int16>{});
    case sample_type::uint16: return take(type_constant<sample_type::uint16>{});
    case sample_type::int32: return take(type_constant<sample_type::int32>{});
    case sample_type::uint32: return take(type_constant<sample_type::uint32>{});
    case sample_type::int64: return take(type_constant<sample_type::int64>{});
    case sample_type::uint64: return take(type_constant<sample_type::uint64>{});
    case sample_type::float16: return take(type_constant<sample_type::float16>{});
    case sample_type::float32: return take(type_constant<sample_type::float32>{});
    case sample_type::float64: return take(type_constant<sample_type::float64>{});
    case sample_type::long_double: break;
    }
    return take(type_constant<sample_type::long_double>{});
}

// Whether doubles may be read at `address` in place (a view into a buffer can start anywhere).
inline bool is_aligned(const char *address) { return reinterpret_cast<uintptr_t>(address) % alignof(double) == 0; }

// out[i] = the sample at `at` + i `stride`, for i < count. Where the samples lie side by side
// (either way), the stride is a constant the compiler can widen the loop for; filter_avx2.h has
// wider forms (plan_forms::convert_run).
template <sample_type type>
void convert_run(const char *at, intptr_t stride, intptr_t count, double *out) {
    constexpr intptr_t size = bytes_of(type);
    if (type == sample_type::float64 && stride == size) {
        std::memcpy(out, at, static_cast<size_t>(count) * sizeof(double));
    } else if (stride == size) {
        for (intptr_t i = 0; i < count; ++i) out[i] = sample_at<type>(at + i * size);
    } else if (stride == -size) {
        for (intptr_t i = 0; i < count; ++i) out[i] = sample_at<type>(at - i * size);
    } else {
        for (intptr_t i = 0; i < count; ++i) out[i] = sample_at<type>(at + i * stride);
    }
}

template <sample_type type>
void copy_as_doubles(const array_view &view, double *out) {
    intptr_t index[max_axes] = {0};
    const int last = view.ndim - 1;
    for (;;) {
        const char *row = view.data;
        for (int axis = 0; axis < last; ++axis) row += index[axis] * view.strides[axis];
        for (intptr_t i = 0; i < view.shape[last]; ++i) *out++ = sample_at<type>(row + i * view.strides[last]);
        int axis = last - 1;
        while (axis >= 0 && ++index[axis] == view.shape[axis]) index[axis--] = 0;
        if (axis < 0) return;
    }
}

// Reads the input whole into doubles before anything is written, and filters from there.
filter_status copy_shared_input(filter_plan *plan) {
    array_view &input = plan->input;
    intptr_t count = 1;
    for (int axis = 0; axis < input.ndim; ++axis) count *= input.shape[axis];  // not empty: it shares a byte
    try {
        plan->input_copy.resize(static_cast<size_t>(count));
    } catch (const std::exception &) {  // bad_alloc, or length_error beyond what a vector can hold
        return filter_status::no_memory;
    }
    with_sample_type(input.type, [&](auto type) { copy_as_doubles<type.value>(input, plan->input_copy.data()); });
    input.data = reinterpret_cast<char *>(plan->input_copy.data());
    input.type = sample_type::float64;
    intptr_t stride = sizeof(double);
    for (int axis = input.ndim - 1; axis >= 0; --axis) {
        input.strides[axis] = stride;
        stride *= input.shape[axis];
    }
    return filter_status::done;
}


// ---------------------------------------------------------------------------------------------
// Rows fetched ahead, for the samples read and the verdicts written
// ---------------------------------------------------------------------------------------------

// A row of a bundle is more work than the processor looks ahead over, so where rows lie apart
// (rows_apart bytes or more, which its own prefetching does not follow) the row rows_ahead on is
// fetched while this one is read or written: `bytes` from `row` on (backwards where negative).
constexpr intptr_t rows_ahead = 24, rows_apart = 256;
inline void prefetch_row(const char *row, intptr_t bytes, bool for_writing) {
    const char *low = bytes < 0 ? row + bytes : row, *high = bytes < 0 ? row : row + bytes;
    for (const char *at = low; at < high + 64; at += 64) {
        if (for_writing) {
            __builtin_prefetch(at, 1);
        } else {
            __builtin_prefetch(at, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Verdicts out
// ---------------------------------------------------------------------------------------------

// Four verdict bits as four values of an output's type: `one` (1 of the type) or +0.
template <typename stored>
struct nibble_table {
    stored values[16][4];
};
template <typename stored>
constexpr nibble_table<stored> make_nibble_table(stored one) {
    nibble_table<stored> table{};
    for (int nibble = 0; nibble < 16; ++nibble) {
        for (int bit = 0; bit < 4; ++bit) table.values[nibble][bit] = (nibble >> bit) & 1 ? one : stored(0);
    }
    return table;
}

// The verdicts as values of each output type but the long double.
template <sample_type type>
struct verdict_values;
#define TALVOR_VALUES(type, stored_type, one)                                         \
    template <>                                                                      \
    struct verdict_values<sample_type::type> {                                       \
        using stored = stored_type;                                                  \
        static constexpr nibble_table<stored> table = make_nibble_table<stored>(one); \
    };
TALVOR_VALUES(boolean, unsigned char, 1)
TALVOR_VALUES(int8, int8_t, 1)
TALVOR_VALUES(uint8, uint8_t, 1)
TALVOR_VALUES(int16, int16_t, 1)
TALVOR_VALUES(uint16, uint16_t, 1)
TALVOR_VALUES(int32, int32_t, 1)
TALVOR_VALUES(uint32, uint32_t, 1)
TALVOR_VALUES(int64, int64_t, 1)
TALVOR_VALUES(uint64, uint64_t, 1)
TALVOR_VALUES(float16, uint16_t, 0x3c00)  // 1.0 as a half
TALVOR_VALUES(float32, float, 1.0f)
TALVOR_VALUES(float64, double, 1.0)
#undef TALVOR_VALUES
constexpr const auto &verdicts_of_nibble = verdict_values<sample_type::float64>::table;

// Verdict bits into an output of `stored` values, four to a copy where they lie together.
template <typename stored>
void store_bits_as(const nibble_table<stored> &table, char *out, intptr_t stride, const uint64_t *verdicts,
                   intptr_t count) {
    const auto nibble = [verdicts](intptr_t i) { return (verdicts[i >> 6] >> (i & 63)) & 15; };
    intptr_t i = 0;
    if (stride == sizeof(stored)) {
        for (; i + 4 <= count; i += 4) std::memcpy(out + i * stride, table.values[nibble(i)], 4 * sizeof(stored));
    }
    for (; i < count; ++i) std::memcpy(out + i * stride, table.values[nibble(i) & 1], sizeof(stored));
}

// A long double's verdicts one at a time, copied from constants, so that its unused bytes are
// the same on every call rather than whatever the stack held.
void store_bits_as_long_doubles(char *out, intptr_t stride, const uint64_t *verdicts, intptr_t count) {
    static const long double values[2] = {0.0L, 1.0L};
    for (intptr_t i = 0; i < count; ++i) {
        std::memcpy(out + i * stride, &values[(verdicts[i >> 6] >> (i & 63)) & 1], sizeof(long double));
    }
}

// Verdict bits into an output of the type, its elements `stride` bytes apart.
template <sample_type type>
void store_bits(char *out, intptr_t stride, const uint64_t *verdicts, intptr_t count) {
    if constexpr (type == sample_type::long_double) {
        store_bits_as_long_doubles(out, stride, verdicts, count);
    } else {
        store_bits_as(verdict_values<type>::table, out, stride, verdicts, count);
    }
}


// A word's 64 verdicts from `out` on, into a run of elements of any output type but the long
// double (doubles have wider stores of their own with AVX2), a nibble's four values to a store.
// Streamed, they go past the caches (`out` lies on the bytes of a nibble, or on 16 where that is
// more): an output larger than the caches is not read into them first only to be overwritten.
template <sample_type type, bool streamed>
void store_word_as(char *out, uint64_t word) {
    using stored = typename verdict_values<type>::stored;
    constexpr intptr_t row = 4 * sizeof(stored);
    const auto &table = verdict_values<type>::table;
    for (int j = 0; j < 16; ++j, word >>= 4) {
        char *at = out + j * row;
        const stored *four = table.values[word & 15];
#if TALVOR_SSE2_KERNEL
        if (streamed) {
            if (row == 4) {
                int32_t bits;
                std::memcpy(&bits, four, sizeof bits);
                _mm_stream_si32(reinterpret_cast<int *>(at), bits);
            } else if (row == 8) {
                long long bits;
                std::memcpy(&bits, four, sizeof bits);
                _mm_stream_si64(reinterpret_cast<long long *>(at), bits);
            } else {
                for (intptr_t half = 0; half < row; half += 16) {
                    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i *>(reinterpret_cast<const char *>(four) + half));
                    _mm_stream_si128(reinterpret_cast<__m128i *>(at + half), values);
                }
            }
            continue;
        }
#endif
        std::memcpy(at, four, row);
    }
}

// The plan's store for whole words of verdicts into a run of the output's elements from `out` on;
// null where there is none, or where a streamed store cannot lie where `out` does.
inline word_store word_store_at(const word_stores &stores, const char *out) {
    const uintptr_t past_32 = reinterpret_cast<uintptr_t>(out) % 32;
    if (past_32 % stores.alignment != 0) return nullptr;
    return past_32 == 0 ? stores.on_32 : stores.off_32;
}

// Bit i of the first `count` bits becomes bit count - 1 - i (those beyond them are zero).
void reverse_bit_order(uint64_t *bits, intptr_t count) {
    const auto reversed = [](uint64_t x) {
        x = __builtin_bswap64(x);
        x = ((x >> 4) & 0x0f0f0f0f0f0f0f0f) | ((x & 0x0f0f0f0f0f0f0f0f) << 4);
        x = ((x >> 2) & 0x3333333333333333) | ((x & 0x3333333333333333) << 2);
        return ((x >> 1) & 0x5555555555555555) | ((x & 0x5555555555555555) << 1);
    };
    const intptr_t words = (count + 63) >> 6;
    std::reverse(bits, bits + words);
    for (intptr_t w = 0; w < words; ++w) bits[w] = reversed(bits[w]);
    const int shift = static_cast<int>(words * 64 - count);
    if (shift == 0) return;
    for (intptr_t w = 0; w < words; ++w) bits[w] = (bits[w] >> shift) | (w + 1 < words ? bits[w + 1] << (64 - shift) : 0);
}

// `bytes` bytes from `from` to `to`, past the caches: four bytes a store or sixteen where they
// lie on them (a byte or two where `to` lies off four bytes, as a plain store).
#if TALVOR_SSE2_KERNEL
void stream_bytes(char *to, const char *from, intptr_t bytes) {
    for (; bytes > 0 && reinterpret_cast<uintptr_t>(to) % 4 != 0; --bytes) *to++ = *from++;
    for (; bytes >= 4 && reinterpret_cast<uintptr_t>(to) % 16 != 0; bytes -= 4, to += 4, from += 4) {
        int32_t four;
        std::memcpy(&four, from, sizeof four);
        _mm_stream_si32(reinterpret_cast<int *>(to), four);
    }
    for (; bytes >= 16; bytes -= 16, to += 16, from += 16) {
        _mm_stream_si128(reinterpret_cast<__m128i *>(to), _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
    }
    for (; bytes >= 4; bytes -= 4, to += 4, from += 4) {
        int32_t four;
        std::memcpy(&four, from, sizeof four);
        _mm_stream_si32(reinterpret_cast<int *>(to), four);
    }
    std::memcpy(to, from, static_cast<size_t>(bytes));
}
#endif

// What a piece has streamed reaches memory before another thread, or the caller, reads it: once a
// piece, not once a line (the wait for every stream in flight is a few hundred cycles).
inline void end_streamed_stores(const filter_plan &plan) {
#if TALVOR_SSE2_KERNEL
    if (plan.stream_output) _mm_sfence();
#else
    (void)plan;
#endif
}

// Verdict bits into a run of the output's elements `stride` bytes apart: whole words through one of
// `stores` where there is one, the rest through the plan's store_bits. Where the words are
// streamed, so is the rest (made in a buffer a word at a time, then streamed): a plain store into a
// line whose other part is streamed waits for the streamed part to reach memory, and the lines'
// parts then go there one by one (rows of a hundred doubles took four times as long so). Streamed
// stores one after another fill each line whole between them.
void store_bits_through(const filter_plan &plan, const word_stores &stores, char *out, intptr_t stride, intptr_t count,
                        const uint64_t *verdicts) {
    const word_store store = word_store_at(stores, out);
    intptr_t i = 0;
    if (store) {
        for (; i + 64 <= count; i += 64) store(out + i * stride, verdicts[i >> 6]);
    }
#if TALVOR_SSE2_KERNEL
    // Streamed only where there are word stores, whose elements lie side by side.
    if (!plan.stream_output || !stores.on_32) {
        return plan.forms.store_bits(out + i * stride, stride, verdicts + (i >> 6), count - i);
    }
    alignas(64) char values[64 * 8];  // a word's verdicts, of a type of at most eight bytes
    for (; i < count; i += 64) {
        const intptr_t part = std::min<intptr_t>(64, count - i);
        plan.forms.store_bits(values, stride, verdicts + (i >> 6), part);
        stream_bytes(out + i * stride, values, part * stride);
    }
#else
    plan.forms.store_bits(out + i * stride, stride, verdicts + (i >> 6), count - i);
#endif
}

// Verdict bits into the output along the lines' axis. Where its elements lie side by side
// backwards, the bits are reversed (in place) and stored forwards from the last element, with the
// same stores.
void store_verdict_bits(const filter_plan &plan, char *out, intptr_t count, uint64_t *verdicts) {
    intptr_t stride = plan.output.strides[plan.axis];
    if (stride == -size_of(plan.output.type) && count > 1) {
        reverse_bit_order(verdicts, count);
        out += (count - 1) * stride;
        stride = -stride;
    }
    store_bits_through(plan, plan.forms.stores, out, stride, count, verdicts);
}

}  // namespace

}  // namespace peaks

#endif
