/*
 * Sends allocations and releases through one switchable table, kept by pointer, so a replacement
 * must outlive its use and a block should be released under the table that supplied it.
 */
#include "network/memory.h"

#include <cstdlib>

namespace plexa {
namespace {

const Allocator c_library = {std::malloc, std::calloc, std::free};
const Allocator *current = &c_library;

} // namespace

void set_allocator(const Allocator *allocator) { current = allocator ? allocator : &c_library; }

void *allocate(std::size_t bytes) { return current->allocate(bytes); }
void *allocate_zeroed(std::size_t count, std::size_t size) { return current->allocate_zeroed(count, size); }
void release(void *block) { current->release(block); }

} // namespace plexa
