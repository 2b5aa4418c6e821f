/*
 * The kernels that cross_check can make the library use: the C side of
 * kernels.cpp, which reaches the library's internal kernel choice.
 */
#ifndef CROSS_CHECK_KERNELS_H
#define CROSS_CHECK_KERNELS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The name of the i-th kernel (from 0) that this build has and this
   processor runs, or null past the last. */
const char *cross_check_kernel(int i);

/* Makes every later call of the library use the named kernel; returns 0,
   changing nothing, when there is no such kernel here. */
int cross_check_use_kernel(const char *name);

#ifdef __cplusplus
}
#endif

#endif
