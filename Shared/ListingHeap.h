#pragma once
// Every listing page of the file share (up to 1 MiB) is made on a worker and freed on the I/O
// thread. By default glibc maps and unmaps blocks that large and trims its heaps as soon as they
// are freed, so each listing faulted its pages in afresh. Every process of ours that serves the
// share lets blocks up to 4 MiB come from the heaps, which keep up to 4 MiB free at their top,
// once, first thing in main(); larger blocks are still mapped and given back at once, and the
// share trims the heaps once listings have held nothing for a second.

#include <malloc.h>

namespace veltrune {

inline void keepListingBlocksInHeap() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

}  // namespace veltrune
