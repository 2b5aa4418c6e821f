// The extended precision of the numeric model in integer arithmetic, for
// machines whose long double is not the x87 type: the same bits on every
// compiler and processor.
//
// A value is a sign, a 64-bit significand with its leading bit explicit and
// a 32-bit exponent. Each operation is rounded to 64 bits, to nearest even,
// as the x87 does with its precision control at 64 bits. The exponent range
// is far wider than the x87's, so that nothing the model computes overflows
// or underflows before the rounding to float (a product of four subnormal
// floats is exact); within the x87's normal range the two give the same
// bits. Infinities and signed zeros behave as on the x87, and the rounding
// to float gives float's subnormals, its overflow to infinity and its
// underflow to zero as the x87's store does.
//
// NaNs keep the x87's layout: the significand's leading bit set, bit 62 the
// quiet bit, the payload below. A float or double NaN enters quiet, its
// payload at the top of the fraction; the rounding to float keeps the sign
// and the top 23 bits of the fraction. An operation with one NaN operand
// gives that NaN, quiet. With two: a signalling NaN loses to a quiet one,
// and between two of the same class the larger significand wins, then the
// positive one. An invalid operation (0 * inf, inf - inf, 0 / 0, inf / inf)
// gives the x87's default NaN, negative with only the quiet bit set, which
// rounds to the float 0xFFC00000. docs/nan.md gives the rule for whole
// formulas.
#pragma once

#include <cstdint>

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

} // namespace plexa
