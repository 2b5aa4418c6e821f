// An allocator that fails at a chosen allocation and counts what is live.
#pragma once

#include "network/memory.h"

#include <cstdlib>
#include <set>

namespace test {

// The hooks are plain function pointers with no object to go with them, so all the state is
// static. Keep one instance alive at a time: a second would reset the first's counts, and its
// destructor's set_allocator(nullptr) would apply to both.
class FailingAllocator {
public:
    // Fails the allocation numbered fail_at (from 0); -1 never fails.
    explicit FailingAllocator(long fail_at) {
        fail_at_ = fail_at;
        count_ = 0;
        largest_ = 0;
        live().clear();
        static const plexa::Allocator hooks = {allocate, allocate_zeroed, release};
        plexa::set_allocator(&hooks);
    }
    ~FailingAllocator() { plexa::set_allocator(nullptr); }
    FailingAllocator(const FailingAllocator &) = delete;
    FailingAllocator &operator=(const FailingAllocator &) = delete;

    long allocations() const { return count_; }
    std::size_t live_blocks() const { return live().size(); }
    std::size_t largest_request() const { return largest_; }

private:
    static std::set<void *> &live() {
        static std::set<void *> blocks;
        return blocks;
    }
    static void *track(void *block) {
        if (block) live().insert(block);
        return block;
    }
    // Requests are numbered as they come: with fail_at 2 the third is refused and the fourth
    // succeeds again, while -1 matches no count.
    static bool fails() { return count_++ == fail_at_; }
    static void note(std::size_t bytes) {
        if (bytes > largest_) largest_ = bytes;
    }
    static void *allocate(std::size_t bytes) {
        note(bytes);
        return fails() ? nullptr : track(std::malloc(bytes));
    }
    static void *allocate_zeroed(std::size_t n, std::size_t size) {
        note(n * size);
        return fails() ? nullptr : track(std::calloc(n, size));
    }
    // A block made before the set was last cleared is not in it; erasing it then does nothing, and
    // it is still freed.
    static void release(void *block) {
        if (!block) return;
        live().erase(block);
        std::free(block);
    }

    static inline long fail_at_ = -1;
    static inline long count_ = 0;
    static inline std::size_t largest_ = 0;
};

} // namespace test
