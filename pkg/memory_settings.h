// How the C library's allocator keeps and returns memory in this process, set once at start-up:
// answers of hundreds of megabytes must not leave their size behind in every thread's arena.
#pragma once

namespace pkg {

// Blocks of 8 MiB and more are mapped on their own and returned when freed, and an arena keeps
// at most 16 MiB free at its top. The allocator's default raises both limits after the first
// large block is freed (to 32 and 64 MiB), and then every thread that worked on a large answer
// keeps up to 64 MiB of it, which the next large answer, converted on other threads, does not
// reuse: the process's peak grew by the size of the last answer. Smaller blocks (a panel's whole
// answer) stay in the arenas, reused from call to call without faulting pages in afresh.
void SetMemorySettings();

}  // namespace pkg
