// Finding leaks: the tour runs itself again with the instrumentation
// library preloaded and VORTEN_MEM_MGR=debug; that run plants a leak,
// counts the live call sites with nqMemDebugCountAndTag and shows the
// planted one with nqMemDebugDispTaggedCallSite.
#include "chapter.hpp"
#include <ku/app/init.hpp>
#include <ku/mem/mem_debug.hpp>
#include <ku/process.hpp>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace {

char const leak_run_variable[] = "KU_TOUR_LEAK_RUN";

// Exported (the tour is linked with its symbols exported), so the symbolic
// stack names it.
extern "C" __attribute__((noinline)) void tour_plant_leak(void** kept) {
  for (int i = 0; i < 5; ++i) {
    void* block = std::malloc(48);
    if (i % 2 == 0) {
      *kept++ = block;  // three blocks stay
    } else {
      std::free(block);
    }
  }
}

void leak_run() {
  ku::app::init guard;
  nqMemDebugClearMarker();  // a session, recording
  void* kept[3];
  tour_plant_leak(kept);
  unsigned* counts = nullptr;
  unsigned const sites = nqMemDebugCountAndTag(&counts);
  std::cout << "nqMemDebugCountAndTag tagged " << sites << " live call site(s)\n";
  for (unsigned i = 0; i < sites; ++i)
    if (counts[i] > 0) nqMemDebugDispTaggedCallSite(i);
  for (void* p : kept) std::free(p);
  nqMemDebugCountTagged(&counts);
  std::cout << "after freeing them, nqMemDebugCountTagged counts " << counts[0] << "\n";
  nqCheckMallocQuitLeaks();
}

// The second run does only this chapter's work, before main.
bool const in_leak_run = [] {
  if (std::getenv(leak_run_variable) == nullptr) return false;
  leak_run();
  std::cout.flush();
  std::_Exit(0);
}();

std::string self_path() {
  char path[4096];
  ssize_t const n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

KU_TOUR_CHAPTER(46, "Finding leaks") {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::cout << "(not in a sanitizer build: its allocator must come first, and libqzkvo.so "
               "cannot be preloaded beside it)\n";
  return;
#endif
  namespace kp = ku::process;
  kp::iopipe output(std::ios_base::in | std::ios_base::out);
  kp::context ctx;
  ctx.environment()[leak_run_variable] = "1";
  ctx.environment()["LD_PRELOAD"] = KU_TOUR_KVO_LIBRARY;
  ctx.environment()["VORTEN_MEM_MGR"] = "debug";
  ctx.std_out(kp::pipe_to(output));
  kp::process run(kp::command(self_path()), ctx);
  std::cout << "the tour again, with LD_PRELOAD=libqzkvo.so VORTEN_MEM_MGR=debug:\n";
  std::string const said((std::istreambuf_iterator<char>(output)),
                         std::istreambuf_iterator<char>());
  std::cout << said << "exit status " << run.exit_status() << "\n";
}
