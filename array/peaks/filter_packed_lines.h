// The line road for short lines: many lines, each with the mode's extension on both sides, laid
// back to back as one run of doubles, so that the words, marks and walks of the line road run
// once over the whole run rather than once a line (array_filter.md, "Short lines packed into one
// run"). A line's windows read only its own slot of the run, so no window sees a neighbour's
// samples; the windows that straddle two slots are worked out with the rest and dropped.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_PACKED_LINES_H
#define TALVOR_ARRAY_PEAKS_FILTER_PACKED_LINES_H

#include "filter_avx2.h"
#include "filter_line_road.h"
#include "filter_lines.h"

namespace peaks {

namespace {

// A line's slot in a packed run: its samples with the window's reach before and after them.
inline intptr_t packed_slot(const filter_plan &plan) { return plan.input.shape[plan.axis] + plan.length - 1; }

// Short lines on the line road, neither in bundles nor tiny (filter_tiny_lines.h), are packed into
// runs where a run holds two lines or more: as many lines as fit in packed_run_samples, a multiple
// of the lines that make whole words of verdicts where that many fit (so that runs after the first
// start where words do). A piece is one run.
filter_status plan_packed_lines(filter_plan *plan) {
    const intptr_t length = plan->input.shape[plan->axis], slot = length + plan->length - 1;
    // A window whose extension repeats within it has whole lines of its own (plan.repeats).
    if (!plan->line_road || plan->repeats || plan->tiny || plan->pieces_per_line != 1 || length > packed_line_longest) {
        return filter_status::done;
    }
    if (plan->across >= 0) {
        // A bundle whole, where its run stays in the caches.
        plan->packed_bundles = plan->bundle * slot <= packed_bundle_samples;
        if (!plan->packed_bundles) return filter_status::done;
        try {
            plan->row_masks.resize(static_cast<size_t>(slot));
        } catch (const std::exception &) {
            return filter_status::no_memory;
        }
        for (intptr_t r = 0; r < slot; ++r) {
            uint64_t mask = 0;
            for (intptr_t j = 0; j < 64; ++j) mask |= uint64_t((r + j) % slot == 0) << j;
            plan->row_masks[static_cast<size_t>(r)] = mask;
        }
        return filter_status::done;
    }
    if (plan->lines < 2 || slot > packed_run_samples / 2) return filter_status::done;
    intptr_t lines = packed_run_samples / slot;
    const intptr_t whole_words = 64 / std::min<intptr_t>(length & -length, 64);  // 64 / gcd(length, 64)
    if (lines >= whole_words) lines -= lines % whole_words;
    plan->packed_lines = plan->lines_per_piece = std::min(lines, plan->lines);
    try {
        plan->slot_index.resize(static_cast<size_t>(slot));
        plan->keep_masks.resize(static_cast<size_t>(slot));
    } catch (const std::exception &) {
        return filter_status::no_memory;
    }
    for (intptr_t j = 0; j < slot; ++j) plan->slot_index[static_cast<size_t>(j)] = on_line(*plan, j - plan->before);
    for (intptr_t r = 0; r < slot; ++r) {
        uint64_t mask = 0;
        for (intptr_t j = 0; j < 64; ++j) mask |= uint64_t((r + j) % slot < length) << j;
        plan->keep_masks[static_cast<size_t>(r)] = mask;
    }
    return filter_status::done;
}

// The lines of a packed run one after another from `place` on: a step along the axis they are
// counted fastest along, but where it carries. The place is kept in locals while it steps, so
// that no line waits on the last one's stores, and written back by done().
struct line_steps {
    const filter_plan &plan;
    line_place *place;
    int next;  // the lines' fastest axis
    intptr_t next_input, next_output, next_length;
    const char *input;
    char *output;
    intptr_t at;

    line_steps(const filter_plan &plan_, line_place *place_)
        : plan(plan_), place(place_), next(following_axis(plan_)),
          next_input(plan_.input.strides[next]), next_output(plan_.output.strides[next]),
          next_length(plan_.input.shape[next]), input(place_->input), output(place_->output), at(place_->index[next]) {}
    void step() {
        if (at + 1 < next_length) {
            ++at;
            input += next_input;
            output += next_output;
            return;
        }
        done();
        next_line(plan, place);
        input = place->input;
        output = place->output;
        at = place->index[next];
    }
    void done() const {
        place->input = input;
        place->output = output;
        place->index[next] = at;
    }
};

// samples[s * slot + j] = sample j - before of line s of the `lines` lines from `place` on,
// extended by the mode (plan.slot_index); out[s] = where line s's verdicts go. Leaves `place` at
// the line after them.
template <sample_type type>
void fill_packed(const filter_plan &plan, line_place *place, intptr_t lines, double *samples, char **out) {
    const intptr_t stride = plan.input.strides[plan.axis], slot = packed_slot(plan);
    const intptr_t before = plan.before, length = plan.input.shape[plan.axis];
    const intptr_t *const index = plan.slot_index.data();
    const double cval = plan.cval;
    const auto extended = [&](const char *line, intptr_t j) {
        const double sample = sample_at<type>(line + std::max<intptr_t>(index[j], 0) * stride);
        return index[j] < 0 ? cval : sample;
    };
    line_steps lines_of(plan, place);
    for (intptr_t s = 0; s < lines; ++s, samples += slot, lines_of.step()) {
        const char *line = lines_of.input;
        out[s] = lines_of.output;
        for (intptr_t j = 0; j < before; ++j) samples[j] = extended(line, j);
        if (type == sample_type::float64 && stride == sizeof(double) && length >= 16) {
            std::memcpy(samples + before, line, static_cast<size_t>(length) * sizeof(double));
        } else {
            for (intptr_t k = 0; k < length; ++k) samples[before + k] = sample_at<type>(line + k * stride);
        }
        for (intptr_t j = before + length; j < slot; ++j) samples[j] = extended(line, j);
    }
    lines_of.done();
}

#if TALVOR_AVX2_MARKS
// fill_packed for lines of up to four doubles side by side in slots of up to eight: a line is one
// load (of its own samples only) and its slot two permutations of it, the constant blended in
// where the mode puts it. Each line writes eight samples; those past its slot go into the next
// line's, which that line then writes over, or past the run's last slot into scratch kept for
// them.
__attribute__((target("avx2"))) void fill_packed_narrow_avx2(const filter_plan &plan, line_place *place, intptr_t lines,
                                                             double *samples, char **out) {
    const intptr_t slot = packed_slot(plan), length = plan.input.shape[plan.axis];
    alignas(32) int32_t lanes[4], halves[2][8];
    alignas(32) int64_t constant[2][4];
    for (int k = 0; k < 4; ++k) lanes[k] = k < length ? -1 : 0;
    for (int j = 0; j < 8; ++j) {
        const intptr_t k = j < slot ? plan.slot_index[static_cast<size_t>(j)] : 0;
        halves[j / 4][2 * (j % 4)] = static_cast<int32_t>(2 * std::max<intptr_t>(k, 0));
        halves[j / 4][2 * (j % 4) + 1] = static_cast<int32_t>(2 * std::max<intptr_t>(k, 0) + 1);
        constant[j / 4][j % 4] = k < 0 ? -1 : 0;
    }
    const __m256i mask = _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(lanes)));
    const __m256i load_mask = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(mask));
    const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i *>(halves[0]));
    const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i *>(halves[1]));
    const __m256d low_constant = _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i *>(constant[0])));
    const __m256d high_constant = _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i *>(constant[1])));
    const __m256d cval = _mm256_set1_pd(plan.cval);
    line_steps lines_of(plan, place);
    for (intptr_t s = 0; s < lines; ++s, samples += slot, lines_of.step()) {
        out[s] = lines_of.output;
        const __m256 line = _mm256_castpd_ps(_mm256_maskload_pd(reinterpret_cast<const double *>(lines_of.input), load_mask));
        const __m256d first = _mm256_castps_pd(_mm256_permutevar8x32_ps(line, low));
        const __m256d second = _mm256_castps_pd(_mm256_permutevar8x32_ps(line, high));
        _mm256_storeu_pd(samples, _mm256_blendv_pd(first, cval, low_constant));
        _mm256_storeu_pd(samples + 4, _mm256_blendv_pd(second, cval, high_constant));
    }
    lines_of.done();
}
#endif

// Appends `count` bits from bit `from` of `words` at bit `at` of `kept` (zero from `at` on).
inline void append_bits(const uint64_t *words, intptr_t from, intptr_t count, uint64_t *kept, intptr_t at) {
    for (intptr_t done = 0; done < count; done += 64) {
        const intptr_t take = std::min<intptr_t>(64, count - done), to = at + done;
        const uint64_t chunk = bits_from(words, from + done) & (take == 64 ? ~uint64_t(0) : (uint64_t(1) << take) - 1);
        const int shift = static_cast<int>(to & 63);
        kept[to >> 6] |= chunk << shift;
        if (shift + take > 64) kept[(to >> 6) + 1] = chunk >> (64 - shift);
    }
}

// The verdicts of lines `first` to `last` of a packed run, the first `length` windows of each
// slot, one after another into `kept` from bit 0.
void keep_line_verdicts(const uint64_t *verdicts, intptr_t slot, intptr_t length, intptr_t first, intptr_t last,
                        uint64_t *kept) {
    const intptr_t bits = (last - first) * length;
    for (intptr_t w = 0; w * 64 < bits; ++w) kept[w] = 0;
    for (intptr_t s = first; s < last; ++s) append_bits(verdicts, s * slot, length, kept, (s - first) * length);
}

// The same for every line of a run of `lines`, a word of the run's verdicts at a time: the bits
// of the word that stand for a line's element are the plan's keep mask for where the word starts
// in its slot, and one bit extract takes them out (BMI2, where the processor has it).
void keep_run_verdicts(const filter_plan &plan, const uint64_t *verdicts, intptr_t lines, uint64_t *kept) {
    keep_line_verdicts(verdicts, packed_slot(plan), plan.input.shape[plan.axis], 0, lines, kept);
}

#if TALVOR_AVX2_MARKS
bool have_bmi2() {
    static const bool has = __builtin_cpu_supports("bmi2");
    return has;
}

// The bits of a run's words that a mask of `masks` marks, one after another into `kept` from bit 0,
// until `bits` are kept: word w's mask is masks[start] for where the word starts in its slot
// (`slot` masks, one for each start; the first word's is masks[first]).
__attribute__((target("bmi2,popcnt"))) void extract_bits_bmi2(const uint64_t *words, const uint64_t *masks,
                                                              intptr_t slot, intptr_t first, intptr_t bits,
                                                              uint64_t *kept) {
    const intptr_t step = 64 % slot;
    kept[0] = 0;
    intptr_t at = 0, start = first;  // the bits kept so far; where word w starts in its slot
    for (intptr_t w = 0; at < bits; ++w) {
        const uint64_t taken = _pext_u64(words[w], masks[start]);
        const int shift = static_cast<int>(at & 63);
        // The word after `at`'s holds no kept bit yet: what spills into it is its start.
        kept[at >> 6] |= taken << shift;
        kept[(at >> 6) + 1] = (taken >> 1) >> (63 - shift);
        at += __builtin_popcountll(masks[start]);
        start += step;
        if (start >= slot) start -= slot;
    }
}

void keep_run_verdicts_bmi2(const filter_plan &plan, const uint64_t *verdicts, intptr_t lines, uint64_t *kept) {
    const intptr_t slot = packed_slot(plan);
    extract_bits_bmi2(verdicts, plan.keep_masks.data(), slot, 0, lines * plan.input.shape[plan.axis], kept);
}
#endif

// The verdicts of element j of every line of a packed bundle of `lines` lines, a bit for each
// line into `row`: the run's bits j, j + slot, j + 2 slot, ...
void bundle_row_bits(const filter_plan &plan, const uint64_t *verdicts, intptr_t lines, intptr_t j, uint64_t *row) {
    const intptr_t slot = packed_slot(plan);
    for (intptr_t w = 0, i = j; w * 64 < lines; ++w) {
        uint64_t word = 0;  // in a register, not a store to wait on for each line
        for (intptr_t b = 0; b < std::min<intptr_t>(64, lines - w * 64); ++b, i += slot) {
            word |= ((verdicts[i >> 6] >> (i & 63)) & 1) << b;
        }
        row[w] = word;
    }
}

#if TALVOR_AVX2_MARKS
// The same a word of the run at a time: the bits of the word that stand for element j are the
// plan's row mask for where the word starts, counted from j, and one bit extract takes them out.
void bundle_row_bits_bmi2(const filter_plan &plan, const uint64_t *verdicts, intptr_t lines, intptr_t j, uint64_t *row) {
    const intptr_t slot = packed_slot(plan);
    extract_bits_bmi2(verdicts, plan.row_masks.data(), slot, (slot - j % slot) % slot, lines, row);
}
#endif

// The lines from `line` to `last_line`, a packed run of up to plan.packed_lines lines at a time.
// The verdicts of lines whose outputs follow one another are stored as one stretch.
void packed_lines(const filter_plan &plan, intptr_t line, intptr_t last_line, scratch &work) {
    const intptr_t length = plan.input.shape[plan.axis], slot = packed_slot(plan);
    const intptr_t stride = plan.output.strides[plan.axis];
    line_place place = locate_line(plan, line);
    char **const out = work.line_outputs.data();
    while (line < last_line) {
        const intptr_t lines = std::min(plan.packed_lines, last_line - line);
        plan.forms.fill_packed(plan, &place, lines, work.samples.data(), out);
        line_verdict_bits(plan, work.samples.data(), lines * slot - plan.length + 1, work, {});
        for (intptr_t first = 0, last; first < lines; first = last) {
            for (last = first + 1; last < lines && out[last] == out[last - 1] + length * stride;) ++last;
            if (first == 0 && last == lines) {
                plan.forms.keep_run_verdicts(plan, work.verdict_words.data(), lines, work.packed_words.data());
            } else {
                keep_line_verdicts(work.verdict_words.data(), slot, length, first, last, work.packed_words.data());
            }
            store_verdict_bits(plan, out[first], (last - first) * length, work.packed_words.data());
        }
        line += lines;
    }
}

}  // namespace

}  // namespace peaks

#endif
