/* A float's bits and the float of given bits, for the plain C tests. */
#ifndef PLEXA_TESTS_FLOAT_BITS_H
#define PLEXA_TESTS_FLOAT_BITS_H

#include <stdint.h>
#include <string.h>

static inline uint32_t bits(float value) {
    uint32_t b;
    memcpy(&b, &value, 4);
    return b;
}

static inline float from_bits(uint32_t b) {
    float value;
    memcpy(&value, &b, 4);
    return value;
}

#endif
