// Every allocation of the library goes through here, so that tests can make
// any single allocation fail and check that nothing is left behind.
#pragma once

#include <cstddef>

namespace plexa {

struct Allocator {
    void *(*allocate)(std::size_t bytes);
    void *(*allocate_zeroed)(std::size_t count, std::size_t size);
    void (*release)(void *block);
};

// Replaces the allocator; null restores the C library's malloc, calloc, free.
void set_allocator(const Allocator *allocator);

void *allocate(std::size_t bytes);
void *allocate_zeroed(std::size_t count, std::size_t size);
void release(void *block);

template <typename T> T *allocate_record() { return static_cast<T *>(allocate(sizeof(T))); }
template <typename T> T *allocate_array(std::size_t count) {
    return static_cast<T *>(allocate_zeroed(count, sizeof(T)));
}

} // namespace plexa
