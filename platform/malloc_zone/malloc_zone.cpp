#include <ku_platform/malloc_zone.h>

#include <malloc.h>

extern "C" void malloc_zone_statistics(malloc_zone_t*, malloc_statistics_t* stats) {
  struct mallinfo2 const info = ::mallinfo2();
  stats->blocks_in_use = 0;
  stats->size_in_use = info.uordblks + info.hblkhd;
  stats->max_size_in_use = 0;
  stats->size_allocated = info.arena + info.hblkhd;
}
