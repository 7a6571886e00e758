// State instances: created on the first lookup of their key, one per context.
#include "chapter.hpp"
#include <ku/state.hpp>

#include <iostream>
#include <string>

namespace {

// Two types report their own construction, so the output shows when a lookup creates an instance
// and when it finds one. The keys tie settings to the process and scratch to a thread context, and
// the chapters look them up through a chain of process, session and thread contexts.
struct settings {
  std::string name = "shared settings";
  settings() { std::cout << "  (creating the process-wide settings)\n"; }
};

struct scratch {
  int uses = 0;
  scratch() { std::cout << "  (creating a scratch area for this thread context)\n"; }
};

ku::state::typed_key<settings> const settings_key(ku::state::PROCESS);
ku::state::typed_key<scratch> const scratch_key(ku::state::THREAD);

}  // namespace

KU_TOUR_CHAPTER(30, "A process-scope instance, created on first lookup") {
  auto& root = ku::state::process_context::instance();
  std::cout << "first lookup:\n";
  // The cast has to name the type the key was declared with, as the compiler can't check it.
  auto* first = static_cast<settings*>(root.lookup(settings_key));
  std::cout << "second lookup:\n";
  auto* second = static_cast<settings*>(root.lookup(settings_key));
  std::cout << "  both lookups give \"" << first->name
            << "\": " << (first == second ? "same object" : "different") << "\n";
}

KU_TOUR_CHAPTER(31, "A thread-scope instance, one per thread context") {
  auto session = ku::state::process_context::instance().create_child_context();
  auto tc = session->create_child_context();
  // Makes tc the current context of this thread, which is what get() returns in the loop below.
  ku::state::this_thread_context current(*tc);
  for (int i = 0; i < 3; ++i) {
    auto* s = static_cast<scratch*>(ku::state::this_thread_context::get().lookup(scratch_key));
    // The count goes 1, 2, 3 because each pass finds the same scratch.
    std::cout << "  lookup " << i + 1 << ": scratch used " << ++s->uses << " time(s)\n";
  }
  auto other = session->create_child_context();
  std::cout << "another thread context:\n";
  // This first lookup in the other context creates a fresh scratch, so its count is 0 although the
  // first one stands at 3.
  auto* own = static_cast<scratch*>(other->lookup(scratch_key));
  std::cout << "  its own scratch, used " << own->uses << " time(s)\n";
  std::cout << "both reach the one process-wide settings: "
            << (other->lookup(settings_key) == tc->lookup(settings_key) ? "yes" : "no") << "\n";
}

KU_TOUR_CHAPTER(32, "What a context and a key print") {
  auto session = ku::state::process_context::instance().create_child_context();
  auto tc = session->create_child_context();
  // Only the creation matters here: the context then holds an instance when it is printed.
  tc->lookup(scratch_key);
  std::cout << "the thread context:\n";
  tc->format(std::cout);
  std::cout << "its session:\n";
  session->format(std::cout);
  std::cout << "the key of the scratch area:\n";
  scratch_key.format(std::cout);
}
