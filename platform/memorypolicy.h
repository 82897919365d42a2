#pragma once

// How the process hands freed memory back to the system.
//
// glibc raises its mapping threshold every time a mapped block is freed (up to 32 MiB), so once
// one large request has been served, the large blocks of the next are carved from the heap and
// most of them stay resident after they are freed. returnLargeBlocks() fixes the threshold at
// `mappedBlockSize`: larger blocks are always mapped on their own and unmapped when freed, and
// the heap's top is trimmed only once more than `heapTopSlack` bytes are free there, so the
// blocks of everyday answers are not returned and faulted in again. Called once, first thing in
// main(); elsewhere than glibc it does nothing.
namespace MemoryPolicy {

constexpr int mappedBlockSize = 1024 * 1024;
constexpr int heapTopSlack = 4 * 1024 * 1024;

// True when the allocator took both settings.
bool returnLargeBlocks();

// Hands the free pages of every heap back to the system, also those between blocks still in
// use (where trimming the top cannot reach): after a large answer left in many small datagrams,
// or a large answer kept for resends is released. Costs a walk of the heaps: call it after
// megabytes have been freed, not after every block.
void releaseFreedMemory();

} // namespace MemoryPolicy
