// Hooks connected by static initialisers, a guard destroyed during static
// destruction, and fast_exit, each in a process of its own.
#include "ku/app/fast_exit.hpp"
#include "ku/app/init.hpp"
#include "support/run_command.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(StaticGuard, HooksFromALibrarysStaticInitialiserRunAroundMainAndAtStaticDestruction) {
  EXPECT_EQ(ku_test::run_command(KU_STATIC_GUARD_PROGRAM),
            "init early\ninit late\nmain\nexit late\nexit early\n");
}

TEST(FastExit, EndsAtOnceWithoutHooksOrAtexitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("atexit handler ran\n", stderr); });
        ku::app::init::connect([](int&, char const**&, char const**) {},
                               [] { std::fputs("exit hook ran\n", stderr); });
        static ku::app::init guard;
        ku::app::fast_exit(3);
      },
      ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
