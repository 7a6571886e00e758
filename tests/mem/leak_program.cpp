// A program with known leaks, for comparing the leak session's findings
// with valgrind's: leak_alpha leaks 5 blocks of 40 bytes (of 10), leak_beta
// 3 calloc blocks of 25 x 8 bytes (of 5); churn frees all it allocates.
//
//   leak_program session   counts with the memory-debug entry points and
//                          shows every live tagged site (run it with the
//                          instrumentation library preloaded and
//                          VORTEN_MEM_MGR=debug)
//   leak_program plain     only leaks (run it under valgrind)
#include <ku/app/init.hpp>
#include <ku/mem/mem_debug.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>

extern "C" {

// Named in the leak reports, so exported with C names.
void leak_alpha();
void leak_beta();
void churn();

__attribute__((noinline)) void leak_alpha() {
  void* blocks[10];
  for (void*& b : blocks) b = std::malloc(40);
  for (int i = 0; i < 10; i += 2) std::free(blocks[i]);
  asm volatile("" : : "r"(blocks) : "memory");
}

__attribute__((noinline)) void leak_beta() {
  void* blocks[5];
  for (void*& b : blocks) b = std::calloc(25, 8);
  std::free(blocks[1]);
  std::free(blocks[3]);
  asm volatile("" : : "r"(blocks) : "memory");
}

__attribute__((noinline)) void churn() {
  for (int i = 0; i < 100; ++i) {
    void* p = std::malloc(16 + i);
    p = std::realloc(p, 200 + i);
    std::free(p);
  }
}

}  // extern "C"

int main(int argc, char** argv, char** envp) {
  bool const session = argc > 1 && std::strcmp(argv[1], "session") == 0;
  ku::app::init guard(argc, argv, envp);
  unsigned* counts = nullptr;
  if (session) nqMemDebugClearMarker();
  leak_alpha();
  // Counting in between: each count's snapshot has more sites than the last
  // one's vector holds, so it grows while the observer is counting.
  if (session) nqMemDebugCountAndTag(&counts);
  churn();
  if (session) nqMemDebugCountAndTag(&counts);
  leak_beta();
  if (session) {
    unsigned const n = nqMemDebugCountAndTag(&counts);
    for (unsigned i = 0; i < n; ++i)
      if (counts[i] > 0) nqMemDebugDispTaggedCallSite(i);
    nqCheckMallocQuitLeaks();
  }
  return 0;
}
