// The extended precision of the numeric model in integer arithmetic, for
// machines whose long double is not the x87 type: the same bits on every
// compiler and processor.
//
// A value is a sign, a 64-bit significand with its leading bit explicit and
// a 32-bit exponent. Each operation is rounded to 64 bits, to nearest even,
// as the x87 does with its precision control at 64 bits. The exponent range
// is far wider than the x87's, so that nothing the model computes overflows
// or underflows before the rounding to float (a product of two subnormal
// floats is exact, one of four floats stays far inside the range); within
// the x87's normal range the two give the same bits. Infinities and signed
// zeros behave as on the x87, and the rounding to float gives float's
// subnormals, its overflow to infinity and its underflow to zero as the
// x87's store does.
//
// NaNs keep the x87's layout: the significand's leading bit set, bit 62 the
// quiet bit, the payload below. A float or double NaN enters quiet, its
// payload at the top of the fraction; the rounding to float keeps the sign
// and the top 23 bits of the fraction, the quiet bit among them. An
// operation with one NaN operand gives that NaN, quiet. With two: a
// signalling NaN loses to a quiet one, and between two of the same class the
// larger significand wins, then the positive one. An invalid operation
// (0 * inf, inf - inf, 0 / 0, inf / inf) gives the x87's default NaN,
// negative with only the quiet bit set, which rounds to the float
// 0xFFC00000. docs/nan.md gives the rule for whole formulas.
#pragma once

#include <cstdint>
#include <cstring>

namespace plexa {

// The x87's 80-bit encoding, by which the tests compare the two types.
struct X87Bits {
    uint64_t significand;
    uint16_t sign_exponent;
};

class Extended {
public:
    Extended() = default; // +0
    explicit Extended(float value);
    explicit Extended(double value);
    explicit operator float() const;

    static Extended from_x87(X87Bits bits);
    // A finite value outside the x87's normal range, which has no such
    // encoding, gives its significand with the exponent field 0.
    X87Bits to_x87() const;

    friend Extended operator*(Extended a, Extended b);
    friend Extended operator/(Extended a, Extended b);
    friend Extended operator+(Extended a, Extended b);
    friend Extended operator-(Extended a, Extended b);

private:
    enum class Kind : uint8_t { zero, finite, infinity, nan };

    Extended(Kind kind, bool negative, int32_t exponent, uint64_t significand)
        : kind_(kind), negative_(negative), exponent_(exponent), significand_(significand) {}
    static Extended from_binary(bool negative, int biased, uint64_t fraction, int fraction_bits, int bias);
    static Extended default_nan();
    static Extended nan_result(Extended a, Extended b);
    static Extended add_magnitudes(Extended a, Extended b, bool negative);

    // A finite value is significand * 2^(exponent - 63) with the
    // significand's bit 63 set.
    Kind kind_ = Kind::zero;
    bool negative_ = false;
    int32_t exponent_ = 0;
    uint64_t significand_ = 0;
};

// ---- The operations, inline: the reference kernel spends its time in them.

namespace extended_detail {

constexpr uint64_t top_bit = uint64_t(1) << 63;
constexpr uint64_t quiet_bit = uint64_t(1) << 62;
constexpr int x87_bias = 16383;

// An unsigned 128-bit integer from two words, since not every compiler has one.
struct Wide {
    uint64_t high, low;
};

// Each of these two has a plain form for any compiler and uses the
// compiler's own where there is one, which is quicker and gives the same
// result (the tests compare the two).
inline int leading_zeros_by_halving(uint64_t x) {
    int n = 0;
    for (int step = 32; step > 0; step /= 2)
        if (x >> (64 - step) == 0) {
            n += step;
            x <<= step;
        }
    return n;
}

inline Wide multiply_by_halves(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xffffffff)};
}

// x is not zero.
inline int leading_zeros(uint64_t x) {
#if defined(__GNUC__)
    return __builtin_clzll(x);
#else
    return leading_zeros_by_halving(x);
#endif
}

inline Wide multiply(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 product_type;
    const product_type p = product_type(a) * b;
    return {uint64_t(p >> 64), uint64_t(p)};
#else
    return multiply_by_halves(a, b);
#endif
}

inline int leading_zeros(Wide x) { return x.high ? leading_zeros(x.high) : 64 + leading_zeros(x.low); }

inline Wide shift_left(Wide x, int n) {
    if (n == 0) return x;
    if (n >= 64) return {x.low << (n - 64), 0};
    return {(x.high << n) | (x.low >> (64 - n)), x.low << n};
}

// x >> n, with `sticky` set if a one bit went out.
inline Wide shift_right(Wide x, int n, bool &sticky) {
    if (n == 0) return x;
    if (n >= 128) {
        sticky = sticky || x.high || x.low;
        return {0, 0};
    }
    if (n >= 64) {
        sticky = sticky || x.low || (n > 64 && (x.high << (128 - n)));
        return {0, x.high >> (n - 64)};
    }
    sticky = sticky || (x.low << (64 - n));
    return {x.high >> n, (x.low >> n) | (x.high << (64 - n))};
}

inline Wide add(Wide a, Wide b, bool &carry) {
    const uint64_t low = a.low + b.low;
    const uint64_t partial = a.high + b.high;
    const uint64_t high = partial + (low < a.low);
    carry = partial < a.high || high < partial;
    return {high, low};
}

inline Wide subtract(Wide a, Wide b) { return {a.high - b.high - (a.low < b.low), a.low - b.low}; }

// x >= y, where x may have a 65th bit in `carry`.
inline bool at_least(bool carry, uint64_t x, uint64_t y) { return carry || x >= y; }

// The significand without its `shift` lowest bits, rounded to nearest even.
inline uint64_t round_off(uint64_t significand, int shift) {
    if (shift > 64) return 0;
    const uint64_t kept = shift == 64 ? 0 : significand >> shift;
    const uint64_t rest = shift == 64 ? significand : significand & ((uint64_t(1) << shift) - 1);
    const uint64_t half = uint64_t(1) << (shift - 1);
    return kept + (rest > half || (rest == half && (kept & 1)));
}

// Rounds significand * 2^scale + (a trace below the last bit if `sticky`) to
// 64 bits, to nearest even; the significand is not zero.
struct Rounded {
    int32_t exponent;
    uint64_t significand;
};

inline Rounded round_to_64_bits(Wide significand, int64_t scale, bool sticky) {
    const int shift = leading_zeros(significand);
    const Wide w = shift_left(significand, shift);
    int64_t exponent = scale + 127 - shift;
    uint64_t kept = w.high;
    const uint64_t half = top_bit;
    if (w.low > half || (w.low == half && (sticky || (kept & 1)))) {
        if (++kept == 0) {
            kept = top_bit;
            ++exponent;
        }
    }
    return {static_cast<int32_t>(exponent), kept};
}

} // namespace extended_detail

inline Extended Extended::default_nan() {
    return {Kind::nan, true, 0, extended_detail::top_bit | extended_detail::quiet_bit};
}

inline Extended Extended::from_binary(bool negative, int biased, uint64_t fraction, int fraction_bits, int bias) {
    using namespace extended_detail;
    const int max_biased = 2 * bias + 1;
    if (biased == max_biased) {
        if (fraction == 0) return {Kind::infinity, negative, 0, top_bit};
        return {Kind::nan, negative, 0, top_bit | quiet_bit | (fraction << (63 - fraction_bits))};
    }
    if (biased == 0 && fraction == 0) return {Kind::zero, negative, 0, 0};
    if (biased == 0) {
        const int shift = leading_zeros(fraction);
        return {Kind::finite, negative, 1 - bias - (shift - (63 - fraction_bits)), fraction << shift};
    }
    return {Kind::finite, negative, biased - bias, top_bit | (fraction << (63 - fraction_bits))};
}

inline Extended::Extended(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    *this = from_binary(bits >> 31, (bits >> 23) & 0xff, bits & 0x7fffff, 23, 127);
}

inline Extended::Extended(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    *this = from_binary(bits >> 63, (bits >> 52) & 0x7ff, bits & 0xfffffffffffff, 52, 1023);
}

inline Extended Extended::from_x87(X87Bits bits) {
    using namespace extended_detail;
    const bool negative = bits.sign_exponent >> 15;
    const int biased = bits.sign_exponent & 0x7fff;
    const uint64_t s = bits.significand;
    if (biased == 0x7fff)
        return s << 1 == 0 ? Extended{Kind::infinity, negative, 0, top_bit} : Extended{Kind::nan, negative, 0, s};
    if (s == 0) return {Kind::zero, negative, 0, 0};
    const int shift = leading_zeros(s);
    return {Kind::finite, negative, (biased ? biased : 1) - x87_bias - shift, s << shift};
}

inline X87Bits Extended::to_x87() const {
    using namespace extended_detail;
    const uint16_t sign = negative_ ? 0x8000 : 0;
    switch (kind_) {
    case Kind::zero: return {0, sign};
    case Kind::finite: {
        const bool in_range = exponent_ >= 1 - x87_bias && exponent_ <= x87_bias;
        return {significand_, static_cast<uint16_t>(sign | (in_range ? exponent_ + x87_bias : 0))};
    }
    default: return {significand_, static_cast<uint16_t>(sign | 0x7fff)};
    }
}

inline Extended::operator float() const {
    using namespace extended_detail;
    uint32_t bits = negative_ ? 0x80000000u : 0;
    if (kind_ == Kind::infinity) bits |= 0x7f800000;
    if (kind_ == Kind::nan) bits |= 0x7fc00000 | static_cast<uint32_t>((significand_ >> 40) & 0x3fffff);
    if (kind_ == Kind::finite) {
        // Below float's normal range the last kept bit stays at 2^-149.
        const bool normal = exponent_ >= -126;
        const int64_t shift = normal ? 40 : 40 + (-126 - int64_t(exponent_));
        uint64_t kept = round_off(significand_, shift > 65 ? 65 : static_cast<int>(shift));
        int64_t biased = normal ? exponent_ + 127 : 0;
        if (kept >> 24) { // rounded up to the next power of two
            kept >>= 1;
            ++biased;
        }
        // A subnormal that rounded up to 2^-126 carries into the exponent field by itself.
        if (biased >= 255) bits |= 0x7f800000;
        else bits |= static_cast<uint32_t>(biased << 23) | static_cast<uint32_t>(normal ? kept & 0x7fffff : kept);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline Extended Extended::nan_result(Extended a, Extended b) {
    using namespace extended_detail;
    const bool a_nan = a.kind_ == Kind::nan, b_nan = b.kind_ == Kind::nan;
    Extended chosen = a_nan ? a : b;
    if (a_nan && b_nan) {
        const bool a_quiet = a.significand_ & quiet_bit, b_quiet = b.significand_ & quiet_bit;
        if (a_quiet != b_quiet) chosen = a_quiet ? a : b;
        else if (a.significand_ != b.significand_) chosen = a.significand_ > b.significand_ ? a : b;
        else chosen = a.negative_ ? b : a;
    }
    chosen.significand_ |= quiet_bit;
    return chosen;
}

inline Extended operator*(Extended a, Extended b) {
    using namespace extended_detail;
    using Kind = Extended::Kind;
    const bool negative = a.negative_ != b.negative_;
    if (a.kind_ == Kind::finite && b.kind_ == Kind::finite) {
        // The product of two significands has its leading bit at 127 or 126.
        Wide p = multiply(a.significand_, b.significand_);
        int32_t exponent = a.exponent_ + b.exponent_;
        if (p.high >> 63) ++exponent;
        else p = {(p.high << 1) | (p.low >> 63), p.low << 1};
        if (p.low > top_bit || (p.low == top_bit && (p.high & 1))) {
            if (++p.high == 0) {
                p.high = top_bit;
                ++exponent;
            }
        }
        return {Kind::finite, negative, exponent, p.high};
    }
    if (a.kind_ == Kind::nan || b.kind_ == Kind::nan) return Extended::nan_result(a, b);
    const bool a_zero = a.kind_ == Kind::zero, b_zero = b.kind_ == Kind::zero;
    if (a.kind_ == Kind::infinity || b.kind_ == Kind::infinity) {
        if (a_zero || b_zero) return Extended::default_nan();
        return {Kind::infinity, negative, 0, top_bit};
    }
    return {Kind::zero, negative, 0, 0};
}

inline Extended operator/(Extended a, Extended b) {
    using namespace extended_detail;
    using Kind = Extended::Kind;
    if (a.kind_ == Kind::nan || b.kind_ == Kind::nan) return Extended::nan_result(a, b);
    const bool negative = a.negative_ != b.negative_;
    if (a.kind_ == b.kind_ && (a.kind_ == Kind::zero || a.kind_ == Kind::infinity)) return Extended::default_nan();
    if (a.kind_ == Kind::infinity || b.kind_ == Kind::zero) return {Kind::infinity, negative, 0, top_bit};
    if (a.kind_ == Kind::zero || b.kind_ == Kind::infinity) return {Kind::zero, negative, 0, 0};
    // 66 quotient bits, one at a time: the leading bit, 64 more and the one
    // that decides the rounding; the remainder tells whether more follow.
    uint64_t remainder = a.significand_, divisor = b.significand_;
    Wide quotient{0, 0};
    bool carry = false;
    for (int i = 0; i < 66; ++i) {
        const bool bit = at_least(carry, remainder, divisor);
        if (bit) remainder -= divisor;
        quotient = shift_left(quotient, 1);
        quotient.low |= bit;
        carry = remainder >> 63;
        remainder <<= 1;
    }
    const Rounded r = round_to_64_bits(quotient, int64_t(a.exponent_) - b.exponent_ - 65,
                                       carry || remainder != 0);
    return {Kind::finite, negative, r.exponent, r.significand};
}

// |a| >= |b|, both finite and not zero; the result has the sign `negative`.
inline Extended Extended::add_magnitudes(Extended a, Extended b, bool negative) {
    using namespace extended_detail;
    bool sticky = false;
    const int64_t distance = int64_t(a.exponent_) - b.exponent_;
    const Wide big{a.significand_, 0};
    const Wide small = shift_right({b.significand_, 0}, distance > 128 ? 128 : static_cast<int>(distance), sticky);
    int64_t scale = int64_t(a.exponent_) - 127;
    Wide sum;
    if (a.negative_ == b.negative_) {
        bool carry;
        sum = add(big, small, carry);
        if (carry) {
            sum = shift_right(sum, 1, sticky);
            sum.high |= top_bit;
            ++scale;
        }
    } else {
        // With a trace of b below the last bit, the exact difference lies
        // between this one less and this; the trace stays as the sticky bit.
        sum = subtract(subtract(big, small), {0, sticky ? 1u : 0u});
        if (sum.high == 0 && sum.low == 0) return {Kind::zero, false, 0, 0};
    }
    const Rounded r = round_to_64_bits(sum, scale, sticky);
    return {Kind::finite, negative, r.exponent, r.significand};
}

inline Extended operator+(Extended a, Extended b) {
    using Kind = Extended::Kind;
    if (a.kind_ == Kind::finite && b.kind_ == Kind::finite) {
        const bool a_larger = a.exponent_ != b.exponent_ ? a.exponent_ > b.exponent_ : a.significand_ >= b.significand_;
        return a_larger ? Extended::add_magnitudes(a, b, a.negative_) : Extended::add_magnitudes(b, a, b.negative_);
    }
    if (a.kind_ == Kind::nan || b.kind_ == Kind::nan) return Extended::nan_result(a, b);
    if (a.kind_ == Kind::infinity && b.kind_ == Kind::infinity)
        return a.negative_ == b.negative_ ? a : Extended::default_nan();
    if (a.kind_ == Kind::infinity) return a;
    if (b.kind_ == Kind::infinity) return b;
    if (a.kind_ == Kind::zero && b.kind_ == Kind::zero) return {Kind::zero, a.negative_ && b.negative_, 0, 0};
    return a.kind_ == Kind::zero ? b : a;
}

inline Extended operator-(Extended a, Extended b) {
    // Negating a NaN would change which of two NaNs is chosen and its sign.
    if (b.kind_ != Extended::Kind::nan) b.negative_ = !b.negative_;
    return a + b;
}

} // namespace plexa
