#pragma once
// A worker thread's heap grows by what each allocation lacks, a page at a time, and every growth
// changes the process's mappings: it takes their lock for writing and stalls the page faults of
// all threads meanwhile. Code that is about to make many small allocations on a worker asks for
// one block of about what the next few hundred of them take, and gives it back: the heap grows
// in one step, and the freed space stays at its top for them. The block stays below the size
// that would be mapped apart, and below what a free would give back to the system at once.
#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace zolt {

inline constexpr std::size_t heap_step_bytes = std::size_t{120} << 10;

inline void grow_heap_ahead() {
    void* block = std::malloc(heap_step_bytes);
    // The pair must not be optimised away: its effect is on the heap, not on the program.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
}

// What one thread is about to allocate, counted by whoever allocates it, a step of the heap at a
// time. Used by one thread at a time.
class HeapSteps {
public:
    // Before about `bytes` more are allocated on this thread.
    void ahead(std::size_t bytes) {
        if (bytes > room) {
            grow_heap_ahead();
            room = heap_step_bytes;
        }
        room -= std::min(room, bytes);
    }

private:
    std::size_t room = 0;
};

}  // namespace zolt
