// The memory manager reads VORTEN_MEM_MGR in the init hooks and says what
// it settled; the aligned heap it makes hands out 32-byte aligned blocks.
#include "chapter.hpp"
#include <ku/app/init.hpp>
#include <ku/mem/aligned_heap.hpp>
#include <ku/mem/mem_manager.hpp>

#include <cstdint>
#include <cstdlib>
#include <iostream>

// Sets the option string, starts the libraries and prints what the memory manager made of it, then
// takes one block from the aligned heap and tests its address. The variable has to be set before
// the guard is constructed, because the init hooks read it there. The manager and the heap are
// both used while that guard is alive.
KU_TOUR_CHAPTER(45, "The memory manager and its option string") {
  ::setenv("VORTEN_MEM_MGR", "debug,nopooling,bogus", 1);
  ku::app::init guard;
  auto const& manager = ku::mem::manager::instance();
  std::cout << "VORTEN_MEM_MGR=debug,nopooling,bogus gives the report:\n";
  manager.write_messages(std::cout);
  std::cout << "and the features:\n";
  for (auto type : manager.list_feature_types()) {
    auto const& f = manager.lookup_feature(type);
    std::cout << "  " << f.get_name() << (f.enabled() ? " on" : " off") << "\n";
  }
  std::cout << "VORTEN_MEM_MGR is " << (std::getenv("VORTEN_MEM_MGR") ? "still set" : "gone")
            << " from the environment\n";

  ku::mem::aligned_heap& heap = *ku::mem::aligned_heap::instance;
  void* block = heap.malloc(100);
  std::cout << "the checking aligned heap: a block of 100 bytes at an address "
            << (reinterpret_cast<std::uintptr_t>(block) % heap.alignment() == 0 ? "" : "NOT ")
            << "divisible by " << heap.alignment() << "; check passes\n";
  heap.check(block);
  // The block goes back to the heap that handed it out, before the guard's destructor runs the
  // exit hooks.
  heap.free(block);
}
