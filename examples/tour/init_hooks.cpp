// Libraries register start-up and shut-down work; the program's guard runs it.
#include "chapter.hpp"
#include <ku/app/init.hpp>

#include <iostream>
#include <string>

KU_TOUR_CHAPTER(10, "Init hooks run in priority order, exit hooks in reverse") {
  auto hook = [](std::string name) {
    return [name](int&, char const**&, char const**) { std::cout << "  init " << name << "\n"; };
  };
  auto done = [](std::string name) { return [name] { std::cout << "  exit " << name << "\n"; }; };

  // As three libraries would from their static initialisers.
  ku::app::init::connect(20, hook("logging (priority 20)"), done("logging"));
  ku::app::init::connect(10, hook("memory manager (priority 10)"), done("memory manager"));
  ku::app::init::connect(hook("application plug-in (no priority)"), done("application plug-in"));

  std::cout << "constructing the first guard:\n";
  {
    ku::app::init guard;
    ku::app::init second;  // later guards only count
    std::cout << "  ... the program works ...\n";
    try {
      ku::app::init::connect(hook("too late"));
    } catch (ku::app::init::too_late_exception const&) {
      std::cout << "  connect while initialised: too_late_exception\n";
    }
    std::cout << "destroying the guards:\n";
  }
}
