/* Malloc-zone statistics on Linux.
 *
 * The C library on Linux keeps one heap, so there is one zone and any zone
 * argument, null ("all zones") included, names it. malloc_zone_statistics
 * fills the record from mallinfo2():
 *
 *   size_in_use    bytes handed out and not freed: uordblks + hblkhd (chunks
 *                  that the C library keeps in its per-thread caches count as
 *                  in use);
 *   size_allocated bytes the heap took from the system: arena + hblkhd;
 *   blocks_in_use, max_size_in_use
 *                  not kept by the C library: 0.
 *
 * It takes the heap's arena locks: never call it from inside an allocation.
 * Under a sanitizer's allocator the figures cover only the C library's own
 * heap, which that allocator does not use.
 */
#ifndef KU_PLATFORM_MALLOC_ZONE_H
#define KU_PLATFORM_MALLOC_ZONE_H

#include <stddef.h>

#define KU_MALLOC_ZONE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _malloc_zone_t malloc_zone_t;

typedef struct malloc_statistics_t {
  unsigned blocks_in_use;
  size_t size_in_use;
  size_t max_size_in_use;
  size_t size_allocated;
} malloc_statistics_t;

KU_MALLOC_ZONE_API void malloc_zone_statistics(malloc_zone_t* zone, malloc_statistics_t* stats);

#ifdef __cplusplus
}
#endif

#endif
