#!/usr/bin/env bash
# Disables each guard of the fast paths in turn (a test that sends a step,
# unit or weight to the reference, or rejects a fast result) and runs the
# suite: every guard must be needed by some test. Each row names a guard,
# its file, an exact text that occurs once there, and the text that
# disables it.
#
#   tests/check_guards.sh [NAME...]      (all rows when no name is given)
#   PLEXA_DIFFERENTIAL_WEIGHT_STEPS      budget of the differential test (200000000)
#   CC=clang CXX=clang++                 builds with clang, for the rows that say so
#
# Works on a scratch copy of the tree, one build reused from row to row.
T=src/simulation/avx2/step_tests.h
F=src/simulation/avx2/forward.cpp
L=src/simulation/avx2/logistic.h
B=src/simulation/avx2/backprop.cpp
A=src/simulation/avx2/adjust.cpp
AH=src/simulation/avx2/adjust.h
S=src/simulation/simulation.cpp
X=src/simulation/exactness.h
PS=src/simulation/portable/sum_steps.h
PF=src/simulation/portable/forward.cpp
PB=src/simulation/portable/backprop.cpp
PA=src/simulation/portable/adjust.cpp
R=src/simulation/reference_kernel.cpp
M=src/simulation/model.h
O=src/simulation/avx2/output_errors.cpp
W=src/simulation/avx512/adjust.cpp
WF=src/simulation/avx512/forward.cpp
E=src/simulation/avx2/error_terms.h
rows() {
row redo-midpoint        $T 'return _mm256_or_si256(midpoint, tiny);' 'return tiny;'
row redo-tiny            $T 'return _mm256_or_si256(midpoint, tiny);' 'return midpoint;'
row redo-not-finite      $T 'not_finite |= not_finite_lanes(sums[v]) << (4 * v);' ''
row step-band            $T 'return {_mm256_cmpgt_epi32(band_top, _mm256_add_epi32(gap, bounds.band_offset)),' 'return {_mm256_setzero_si256(),'
row step-high            $T '_mm256_cmpgt_epi32(gap, bounds.high)};' '_mm256_setzero_si256()};'
row midway-half          $T 'return _mm256_or_si256(_mm256_cmpeq_epi32(rest, units.half), tiny_r);' 'return tiny_r;'
row midway-tiny-result   $T 'return _mm256_or_si256(_mm256_cmpeq_epi32(rest, units.half), tiny_r);' 'return _mm256_cmpeq_epi32(rest, units.half);'
row high-half            $T 'const Lanes near_midpoint_high = within(units.half);' 'const Lanes near_midpoint_high = _mm256_setzero_si256();'
row short-look-high      $F 'if (__builtin_expect(any(high), 0)) {' 'if (false) {'
row quick-test-forward   $F 'failed[g] |= uint64_t(!quick_pass(largest[g])) << (c / 4);' 'failed[g] |= 0;'
row quick-test-tail      $F 'if (none(outside))' 'if (true)'
row quick-test-back      $B 'if (quick_pass(largest)) continue;' 'continue;'
row forward-doubt-fours  $F 'if (steps_in_doubt(rows + 8 * g, inputs, c0, 4 * i, false, before[g][i])) return false;' 'steps_in_doubt(rows + 8 * g, inputs, c0, 4 * i, false, before[g][i]);'
row forward-doubt-tail   $F 'else if (steps_in_doubt(rows + 8 * g, inputs, c0, c, true, sums[g]))' 'else if (steps_in_doubt(rows + 8 * g, inputs, c0, c, true, sums[g]) && false)'
row forward-not-finite   $F 'to_reference |= uint64_t(not_finite_lanes(sums[g])) << (8 * g);' ''
row narrow-look          $F 'if ((lane_bits(checked) & ((1u << units) - 1)) != 0) sum = narrow_sums<units, true>(lower, upper, checked, doubt);' 'if (false) sum = narrow_sums<units, true>(lower, upper, checked, doubt);'
row narrow-one-steps     $F 'return none(checked) && exactness::finite(_mm_cvtss_f32(sum));' 'return exactness::finite(_mm_cvtss_f32(sum));'
row narrow-one-finite    $F 'return none(checked) && exactness::finite(_mm_cvtss_f32(sum));' 'return none(checked);'
row narrow-quick         $F 'const unsigned failed = lane_bits(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(quick_limit))) | not_finite_lanes(nets);' 'const unsigned failed = not_finite_lanes(nets);'
row narrow-quick-finite  $F 'const unsigned failed = lane_bits(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(quick_limit))) | not_finite_lanes(nets);' 'const unsigned failed = lane_bits(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(quick_limit)));'
row narrow-doubt         $F 'const unsigned to_reference = (unsigned(doubt) | not_finite_lanes(sum)) & ((1u << units) - 1);' 'const unsigned to_reference = not_finite_lanes(sum) & ((1u << units) - 1);'
row narrow-not-finite    $F 'const unsigned to_reference = (unsigned(doubt) | not_finite_lanes(sum)) & ((1u << units) - 1);' 'const unsigned to_reference = unsigned(doubt) & ((1u << units) - 1);'
row logistic-bound       $L 'to_reference = (lane_bits(outputs.same) ^ 0xF) | lane_bits(outside);' 'to_reference = lane_bits(outside);'
row logistic-range       $L 'to_reference = (lane_bits(outputs.same) ^ 0xF) | lane_bits(outside);' 'to_reference = lane_bits(outputs.same) ^ 0xF;'
row narrow-logistic-bound $L 'return std::fabs(x) <= 708.0 && exactness::round_within(q, exactness::logistic_bound, end);' 'return std::fabs(x) <= 708.0 && (exactness::round_within(q, exactness::logistic_bound, end) || true);'
row narrow-logistic-range $L 'return std::fabs(x) <= 708.0 && exactness::round_within(q, exactness::logistic_bound, end);' 'return exactness::round_within(q, exactness::logistic_bound, end);'
row eval-hidden-sums     $F 'if (__builtin_expect(!fast_narrow_net_inputs<units>(lower, hidden, nets) ||' 'if (__builtin_expect((fast_narrow_net_inputs<units>(lower, hidden, nets), false) ||'
row eval-hidden-logistic $L 'if (((low_to_reference | high_to_reference << 4) & ((1u << units) - 1)) != 0) return false;' ''
row eval-hidden-one-logistic $L 'if (!output_one(gain, _mm256_cvtss_f32(nets), output)) return false;' 'output_one(gain, _mm256_cvtss_f32(nets), output);'
row eval-output-steps    $F 'if (__builtin_expect(any(checked) || !output_one(gain, _mm_cvtss_f32(sum), output), 0))' 'if (__builtin_expect(!output_one(gain, _mm_cvtss_f32(sum), output), 0))'
row eval-output-logistic $F 'if (__builtin_expect(any(checked) || !output_one(gain, _mm_cvtss_f32(sum), output), 0))' 'if (__builtin_expect(any(checked) || (output_one(gain, _mm_cvtss_f32(sum), output), false), 0))'
row back-doubt           $B 'return units < 64 ? doubt & ((uint64_t(1) << units) - 1) : doubt;' 'return 0;'
row back-not-finite      $B 'to_reference |= uint64_t(not_finite_lanes(sums[v])) << (8 * v);' ''
row narrow-back-doubt    $B 'const unsigned to_reference = (unsigned(doubt) | not_finite_lanes(sum)) & ((1u << units) - 1);' 'const unsigned to_reference = not_finite_lanes(sum) & ((1u << units) - 1);'
row narrow-back-finite   $B 'const unsigned to_reference = (unsigned(doubt) | not_finite_lanes(sum)) & ((1u << units) - 1);' 'const unsigned to_reference = unsigned(doubt) & ((1u << units) - 1);'
row term-bound           $E 'return {rounded.value, lane_bits(_mm_andnot_si128(not_finite_mask(rounded.value), rounded.same)) ^ 0xF};' 'return {rounded.value, lane_bits(not_finite_mask(rounded.value))};'
row term-not-finite      $E 'return {rounded.value, lane_bits(_mm_andnot_si128(not_finite_mask(rounded.value), rounded.same)) ^ 0xF};' 'return {rounded.value, lane_bits(rounded.same) ^ 0xF};'
row call-back-look       $B 'if (__builtin_expect((lane_bits(checked) & ((1u << units) - 1)) != 0, 0))' 'if (false)'
row call-narrow-refused  $B 'if (__builtin_expect(refused != 0, 0)) refused_narrow_error_terms(upper, lower, gain, refused);' ''
row call-block-refused   $B 'if (__builtin_expect(refused != 0, 0)) refused_error_terms(gain, lower, first + r, sums + r, refused);' ''
row row-subnormal-delta  $X 'rate_term_magnitude * smallest >= 0x1p-125;' 'rate_term_magnitude * smallest >= 0;'
row momentum-normal      $AH 'exactness::fast_row(magnitude, call.range.smallest) && call.momentum_normal};' 'exactness::fast_row(magnitude, call.range.smallest)};'
row eight-weight-midpoint $A '_mm256_or_si256(near_midpoint(a.weight, a.delta), near_midpoint(b.weight, b.delta)),' '_mm256_or_si256(near_midpoint(a.delta, a.delta), near_midpoint(b.delta, b.delta)),'
row eight-delta-midpoint $A '_mm256_or_si256(near_midpoint(a.weight, a.delta), near_midpoint(b.weight, b.delta)),' '_mm256_or_si256(near_midpoint(a.weight, a.weight), near_midpoint(b.weight, b.weight)),'
row eight-old-weight     $A 'if (__builtin_expect(none(_mm256_or_si256(e.near_midpoints, old_test)), 1)) return true;' 'if (none(e.near_midpoints)) return true;'
row eight-new-weight     $A 'return none(_mm256_or_si256(e.near_midpoints, small_new_weights(row, e, deltas)));' 'return none(e.near_midpoints);'
row old-weight-momentum  $A '_mm256_set1_ps(float((1 + 0x1p-7) * momentum_magnitude))};' '_mm256_setzero_ps()};'
row old-weight-row-bound $AH 'return float((1 + 0x1p-7) * largest_step + 0x1p-113); }' 'return 0x1p-113f + 0.0f * float(largest_step); }'
row old-weight-column    $A 'if (by_column) margin = _mm256_fnmadd_ps(row.step_rate, magnitudes, margin);' ''
row new-weight-momentum  $A '_mm256_set1_ps(0x1p-11f * momentum_magnitude),' '_mm256_set1_ps(0.0f),'
row new-weight-bound     $X 'return float(0x1p-11 * 2 * largest_step + 0x1p-114); }' 'return 0x1p-114f + 0.0f * float(largest_step); }'
row one-weight-size      $X 'if (!(margin >= row.least_weight) || near_midpoint(s) || near_midpoint(q)) return false;' 'if (near_midpoint(s) || near_midpoint(q)) return false;'
row one-weight-midpoint  $X 'if (!(margin >= row.least_weight) || near_midpoint(s) || near_midpoint(q)) return false;' 'if (!(margin >= row.least_weight) || near_midpoint(q)) return false;'
row one-delta-midpoint   $X 'if (!(margin >= row.least_weight) || near_midpoint(s) || near_midpoint(q)) return false;' 'if (!(margin >= row.least_weight) || near_midpoint(s)) return false;'
row overlap-taken        $A '} else if (last_taken && !(refused.eights >> (whole / 8 - 1) & 1)) {' '} else if (true) {'
row wide-eight-overlap-refused $A '} else if (last_taken && !(refused.eights >> (whole / 8 - 1) & 1)) {' '} else if (last_taken) {'
row wide-refused-eight   $A 'refused.eights |= uint64_t(1) << (k / 8);' 'refused.eights |= 0;'
row wide-refused-one     $A 'refused.past |= 1u << (k - whole);' 'refused.past |= 0;'
row wide-refused-rest    $A 'refused.past = (1u << (count - whole)) - 1;' 'refused.past = 0;'
row short-momentum       $A 'if (!layer.call.momentum_normal) return refer(1, upper.UnitCount, 0, columns);' 'if (false) return refer(1, upper.UnitCount, 0, columns);'
row short-rows-refused   $A 'if ((four.fast >> r & both) != both) return refer(j, j + two, 0, columns - split);' 'if (false) return refer(j, j + two, 0, columns - split);'
row short-row-subnormal  $A '_mm256_set1_pd(0x1p-125), _CMP_GE_OQ));' '_mm256_setzero_pd(), _CMP_GE_OQ));'
row short-old-bound      $A '_mm256_mul_pd(_mm256_set1_pd(1 + 0x1p-7), step)' '_mm256_mul_pd(_mm256_setzero_pd(), step)'
row short-weight-midpoint $A '_mm256_or_si256(near_midpoint(low.weight, low.delta), near_midpoint(high.weight, high.delta)),' '_mm256_or_si256(near_midpoint(low.delta, low.delta), near_midpoint(high.delta, high.delta)),'
row short-delta-midpoint $A '_mm256_or_si256(near_midpoint(low.weight, low.delta), near_midpoint(high.weight, high.delta)),' '_mm256_or_si256(near_midpoint(low.weight, low.weight), near_midpoint(high.weight, high.weight)),'
row short-old-weight     $A 'if (__builtin_expect(none(_mm256_or_si256(e.near_midpoints, small_old)), 1)) return true;' 'if (none(e.near_midpoints)) return true;'
row short-new-weight     $A 'return none(_mm256_or_si256(e.near_midpoints, short_new_weights(layer, e, deltas, low, high)));' 'return none(e.near_midpoints);'
row wide-row-fast        $A 'if (!fast) {' 'if (false) {'
row tiny-column-rows-refused $A 'if ((four.fast & rows) != rows) return refer(j, j + count - 1, c, columns);' 'if (false) return refer(j, j + count - 1, c, columns);'
row tiny-column-old-weight $A 'if (!none(_mm256_or_si256(e.near_midpoints, small_old))) return refer(j, j + count - 1, c, columns);' 'if (!none(e.near_midpoints)) return refer(j, j + count - 1, c, columns);'
row tiny-column-midpoint $A 'if (!none(_mm256_or_si256(e.near_midpoints, small_old))) return refer(j, j + count - 1, c, columns);' 'if (!none(small_old)) return refer(j, j + count - 1, c, columns);'
row tiny-momentum        $A 'if (!layer.call.momentum_normal || (terms.fast & all) != all)' 'if ((terms.fast & all) != all)'
row tiny-rows-fast       $A 'if (!layer.call.momentum_normal || (terms.fast & all) != all)' 'if (!layer.call.momentum_normal)'
row tiny-midpoint        $A 'failed = _mm256_or_si256(failed, e.near_midpoints);' ''
row tiny-old-weight      $A 'failed = _mm256_or_si256(failed, small_old(w, d, _mm256_set_m128i(two ? taken : _mm_setzero_si128(), taken)));' ''
row sixteen-weight-midpoint $W 'Lanes(near_midpoint(s[0], q[0]) | near_midpoint(s[1], q[1]))};' 'Lanes(near_midpoint(q[0], q[0]) | near_midpoint(q[1], q[1]))};'
row sixteen-delta-midpoint $W 'Lanes(near_midpoint(s[0], q[0]) | near_midpoint(s[1], q[1]))};' 'Lanes(near_midpoint(s[0], s[0]) | near_midpoint(s[1], s[1]))};'
row sixteen-old-weight   $W 'if (__builtin_expect((e.near_midpoints | old_test) == 0, 1)) return true;' 'if (e.near_midpoints == 0) return true;'
row sixteen-new-weight   $W 'return (e.near_midpoints | small_new_weights(t, e, deltas)) == 0;' 'return e.near_midpoints == 0;'
row sixteen-old-column   $W 'if (by_column) margin = _mm512_fnmadd_ps(t.step_rate, _mm512_loadu_ps(magnitudes), margin);' ''
row sixteen-overlap      $W '} else if (last_taken && !(refused >> (whole / 16 - 1) & 1)) {' '} else if (true) {'
row wide-sixteen-row-fast $W 'if (!row.fast) {' 'if (false) {'
row wide-whole-row-fast  $W 'if (!row.fast || !adjusted_whole<by_column>(' 'if (!adjusted_whole<by_column>('
row wide-whole-first     $W 'bool taken = model_sixteen<by_column>(t, e, _mm512_loadu_ps(weights), _mm512_loadu_ps(deltas), magnitudes);' 'bool taken = true;'
row wide-whole-last      $W 'if (!taken || !last_taken) return false;' 'if (!taken) return false;'
row wide-whole-overlap   $W 'if (!taken || !last_taken) return false;' 'if (!last_taken) return false;'
row wide-whole-tail      $W 'taken &= exactness::adjusted_one(one, outputs[16 + i], w[i], d[i]);' 'exactness::adjusted_one(one, outputs[16 + i], w[i], d[i]);'
row wide-overlap-refused $W '} else if (last_taken && !(refused >> (whole / 16 - 1) & 1)) {' '} else if (last_taken) {'
row wide-refused-sixteen $W 'refused |= uint64_t(1) << (k / 16);' 'refused |= 0;'
row wide-refused-column  $W 'refused |= uint64_t(1) << (32 + k - whole);' 'refused |= 0;'
row wide-refused-past    $W 'refused |= past;' ''
row short512-momentum   $W 'if (!exactness::momentum_normal(momentum))' 'if (false)'
row short512-rows-refused $W 'if (!(eight.fast >> r & 1) ||' 'if ('
row short512-row-subnormal $W '_mm512_set1_pd(0x1p-125), _CMP_GE_OQ);' '_mm512_setzero_pd(), _CMP_GE_OQ);'
row short512-old-bound  $W '_mm512_mul_pd(_mm512_set1_pd(1 + 0x1p-7), step)' '_mm512_mul_pd(_mm512_setzero_pd(), step)'
row short512-old-momentum $W '_mm512_set1_ps(float((1 + 0x1p-7) * momentum_magnitude)),' '_mm512_setzero_ps(),'
row short512-new-momentum $W '_mm512_set1_ps(0x1p-11f * momentum_magnitude),' '_mm512_setzero_ps(),'
row short512-weight-midpoint $W 'near_midpoints |= near_midpoint(s[h], q[h], Lanes(half | half << 8));' 'near_midpoints |= near_midpoint(q[h], q[h], Lanes(half | half << 8));'
row short512-delta-midpoint $W 'near_midpoints |= near_midpoint(s[h], q[h], Lanes(half | half << 8));' 'near_midpoints |= near_midpoint(s[h], s[h], Lanes(half | half << 8));'
row short512-old-weight $W '_mm512_mask_cmp_ps_mask(lanes, old_margin, _mm512_set1_ps(least_old_weight), _CMP_NGT_UQ);' 'Lanes(0);'
row short512-new-weight $W 'if (_mm512_mask_cmp_ps_mask(lanes, margin, _mm512_set1_ps(least_weight), _CMP_NGE_UQ)) return false;' ''
row short512-range-outside $W 'if (_mm512_cmpgt_epi32_mask(bits, _mm512_set1_epi32(0x7F7FFFFF))) return {-1.0, 0.0};' ''
row tiny512-momentum    $W 'if (!exactness::momentum_normal(momentum) || eight.fast' 'if (eight.fast'
row tiny512-rows-fast   $W '|| eight.fast != (1u << rows) - 1)' ')'
row tiny512-old-momentum $W '_mm512_fnmadd_ps(_mm512_set1_ps(float((1 + 0x1p-7) * std::fabs(momentum))),' '_mm512_fnmadd_ps(_mm512_setzero_ps(),'
row tiny512-weight-midpoint $W 'near_midpoints |= near_midpoint(s[h], q[h], Lanes(half * 0x101));' 'near_midpoints |= near_midpoint(q[h], q[h], Lanes(half * 0x101));'
row tiny512-delta-midpoint $W 'near_midpoints |= near_midpoint(s[h], q[h], Lanes(half * 0x101));' 'near_midpoints |= near_midpoint(s[h], s[h], Lanes(half * 0x101));'
row tiny512-old-weight  $W '_mm512_mask_cmp_ps_mask(lanes, old_margin, least_old, _CMP_NGT_UQ);' 'Lanes(0);'
row sixteen-quick-test   $WF 'failed[g] |= uint64_t(_mm512_cmpgt_epi32_mask(largest[g], _mm512_set1_epi32(avx2::quick_limit)) != 0)' 'failed[g] |= uint64_t(0)'
row sixteen-forward-doubt $WF 'if (avx2::steps_in_doubt(rows + 16 * g + 8 * h, inputs, c0, 4 * i, false, halves[h])) return false;' 'avx2::steps_in_doubt(rows + 16 * g + 8 * h, inputs, c0, 4 * i, false, halves[h]);'
row term-shared-bound    $X 'return round_within(d, error_term_bound, term) && finite(term);' 'return (round_within(d, error_term_bound, term) || true) && finite(term);'
row term-shared-finite   $X 'return round_within(d, error_term_bound, term) && finite(term);' 'return round_within(d, error_term_bound, term);'
row output-vector-midpoint $O 'on_midpoint |= exactness::on_float_midpoint(d);' ''
row half-square-midpoint $S 'if (!exactness::on_float_midpoint(d) && d == d) return float(d);' 'if (d == d) return float(d);'
row half-square-nan      $S 'if (!exactness::on_float_midpoint(d) && d == d) return float(d);' 'if (!exactness::on_float_midpoint(d)) return float(d);'
row portable-midpoint    $X 'return on_float_midpoint(d) || (double_bits(d) & ~(uint64_t(1) << 63)) < smallest_normal_float;' 'return (double_bits(d) & ~(uint64_t(1) << 63)) < smallest_normal_float;'
row portable-tiny        $X 'return on_float_midpoint(d) || (double_bits(d) & ~(uint64_t(1) << 63)) < smallest_normal_float;' 'return on_float_midpoint(d);'
row portable-inexact     $X 'return !(error == 0.0);' 'return false && error == 0.0;'
row portable-step-doubt  $PS 'const bool doubt = exactness::double_rounding_candidate(d) && exactness::inexact_sum(p, sum, d);' 'const bool doubt = false;'
row portable-forward-redo $PF 'if ((candidate && !checked_net_input(lower, rows[r], net)) || !exactness::finite(net))' 'if (!exactness::finite(net))'
row portable-forward-finite $PF 'if ((candidate && !checked_net_input(lower, rows[r], net)) || !exactness::finite(net))' 'if (candidate && !checked_net_input(lower, rows[r], net))'
row portable-logistic-nan $PF 'if (q == q && exactness::round_within(q, exactness::logistic_bound, output)) return output;' 'if (exactness::round_within(q, exactness::logistic_bound, output)) return output;'
row portable-logistic-bound $PF 'if (q == q && exactness::round_within(q, exactness::logistic_bound, output)) return output;' 'if (q == q) return exactness::round_within(q, exactness::logistic_bound, output), output;'
row portable-back-redo   $PB 'if ((candidate && !checked_back_sum(upper, i, sum)) || !exactness::finite(sum))' 'if (!exactness::finite(sum))'
row portable-back-finite $PB 'if ((candidate && !checked_back_sum(upper, i, sum)) || !exactness::finite(sum))' 'if (candidate && !checked_back_sum(upper, i, sum))'
row portable-back-term   $PB 'if (!exactness::error_term(gain, output, sum, term)) term = reference::hidden_error_term(gain, output, sum);' 'exactness::error_term(gain, output, sum, term);'
row portable-momentum    $PA 'if (!momentum_normal || !exactness::fast_row(' 'if (!exactness::fast_row('
row portable-fast-row    $PA 'if (!momentum_normal || !exactness::fast_row(std::fabs(rate_term), range.smallest)) {' 'if (!momentum_normal) {'
row portable-weight      $PA 'if (!exactness::adjusted_one(row, outputs[k], weights[k], deltas[k]))' 'if (!exactness::adjusted_one(row, outputs[k], weights[k], deltas[k]) && false)'
row output-error-rule    $S 'return model::redo_by_rule(e) ? nan_output_error(e, target, o) : e;' 'return e;'
# With clang: GCC's code happens to load these operands with fld.
row output-term-rule     $S 'return model::redo_by_rule(term) ? model::nan_by_rule(term, gain, o, e) : term;' 'return term;'
row net-input-rule       $R 'return model::redo_by_rule(sum) ? row_nan(lower, weights, sum) : sum;' 'return sum;'
row back-sum-rule        $R 'return model::redo_by_rule(sum) ? column_nan(upper, i, sum) : sum;' 'return sum;'
row hidden-term-rule     $R 'return model::redo_by_rule(term) ? hidden_error_term_nan(gain, output, sum, term) : term;' 'return term;'
row adjust-finite-rows   $R 'if (model::x87_model && !(is_finite(rate) && is_finite(momentum) && all_finite(upper.Errors, first, last + 1)))' 'if (false)'
row adjust-nan-rows      $R 'if (row_rank)' 'if (false)'
row adjust-nan-weights   $R 'weights[k] = of_weight ? model::nan_of_rank(of_weight)' 'weights[k] = false ? model::nan_of_rank(of_weight)'
row non-finite-row-nan   $R 'if (fast_sum == fast_sum) return row_sum_to_infinity(lower, weights);' 'return row_sum_to_infinity(lower, weights);'
row non-finite-column-nan $R 'if (fast_sum == fast_sum) return column_sum_to_infinity(upper, i);' 'return column_sum_to_infinity(upper, i);'
row weight-in-register   $M '__asm__("" : "+t"(x));' ''
}

set -euo pipefail
source_tree=$(cd "$(dirname "$0")/.." && pwd)
budget=${PLEXA_DIFFERENTIAL_WEIGHT_STEPS:-200000000}
jobs=$(nproc)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plexa-guards.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Replaces the one occurrence of a text in a file; fails if there is not
# exactly one.
replace_once() {
    python3 - "$1" "$2" "$3" <<'PY'
import sys
path, find, replacement = sys.argv[1:]
text = open(path).read()
count = text.count(find)
if count != 1:
    sys.exit(f"{path}: the text of the guard occurs {count} times: {find}")
open(path, "w").write(text.replace(find, replacement))
PY
}

# Whether a row is among those named on the command line (all when none is).
selected() {
    [ ${#chosen[@]} -eq 0 ] && return 0
    local wanted
    for wanted in "${chosen[@]}"; do [ "$wanted" = "$1" ] && return 0; done
    return 1
}

# Every row's text is checked before anything is built.
chosen=("$@")
row() { [ "$(grep -oF -- "$3" "$source_tree/$2" | wc -l)" -eq 1 ] || { echo "guard $1: its text is not in $2 exactly once" >&2; exit 2; }; }
rows

echo "copying the tree and building it once in $scratch" >&2
(cd "$source_tree" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | (mkdir -p "$scratch/src" && tar -xf - -C "$scratch/src")
cmake -S "$scratch/src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/build" --parallel "$jobs" >/dev/null

results=()
failures=0
run_row() {
    local name=$1 file=$2 find=$3 replacement=$4 result
    selected "$name" || return 0
    cp "$scratch/src/$file" "$scratch/original"
    replace_once "$scratch/src/$file" "$find" "$replacement"
    if ! cmake --build "$scratch/build" --parallel "$jobs" >"$scratch/$name.log" 2>&1; then
        result="BUILD FAILS (see the row's replacement)"
        failures=$((failures + 1))
    elif PLEXA_DIFFERENTIAL_WEIGHT_STEPS=$budget \
         ctest --test-dir "$scratch/build" --parallel "$jobs" >>"$scratch/$name.log" 2>&1; then
        result="SUITE PASSES"
        failures=$((failures + 1))
    else
        result="suite fails: $(grep -E '^\s+[0-9]+ - .*\(' "$scratch/$name.log" | grep -vE '\((Skipped|Not Run)\)' |
                              head -3 | sed -E 's/^\s+[0-9]+ - ([^ ]+).*/\1/' | paste -sd ' ')"
    fi
    cp "$scratch/original" "$scratch/src/$file"
    printf '%-22s %s\n' "$name" "$result" >&2
    results+=("$(printf '%-22s %-40s %s' "$name" "$file" "$result")")
}
row() { run_row "$@"; }
rows

printf '%-22s %-40s %s\n' guard file result
printf '%s\n' "${results[@]}"
[ "$failures" -eq 0 ]
