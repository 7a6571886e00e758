// The hooks of a scoped singleton are process-wide and never removed; every
// test here leaves the registry idle and its object as it found it, and the
// exit-time checks run in forked children.
#include "ku/app/scoped_singleton.hpp"

#include "support/forked.hpp"

#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

bool sees_itself();  // whether the_widget.instance() answers

int constructed = 0;
int destroyed = 0;
bool fail_construction = false;
bool seen_in_constructor = false;
bool seen_in_destructor = false;
int destruction_fd = -1;  // a forked child reports destructions here

struct widget {
  int serial;
  widget() : serial(constructed + 1) {
    if (fail_construction) {
      fail_construction = false;
      throw std::runtime_error("widget");
    }
    seen_in_constructor = sees_itself();
    ++constructed;
  }
  ~widget() {
    seen_in_destructor = sees_itself();
    ++destroyed;
    if (destruction_fd >= 0) (void)!::write(destruction_fd, "d", 1);
  }
};

ku::app::scoped_singleton<widget> the_widget;

bool sees_itself() {
  try {
    the_widget.instance();
    return true;
  } catch (ku::app::not_initialized_exception const&) {
    return false;
  }
}

// A pair connected after the singleton's: its init hook runs after the
// singleton's create and its exit hook before the singleton's destroy.
bool fail_later_init = false;
bool fail_earlier_exit = false;
bool const later_pair = (ku::app::init::connect(
                             [](int&, char const**&, char const**) {
                               if (fail_later_init) {
                                 fail_later_init = false;
                                 throw std::runtime_error("later init hook");
                               }
                             },
                             [] {
                               if (fail_earlier_exit) {
                                 fail_earlier_exit = false;
                                 throw std::runtime_error("earlier exit hook");
                               }
                             }),
                         true);

TEST(ScopedSingleton, LivesExactlyWhileGuardsDo) {
  EXPECT_THROW(the_widget.instance(), ku::app::not_initialized_exception);
  int const before = constructed;
  {
    ku::app::init first;
    widget* w = &the_widget.instance();
    EXPECT_EQ(constructed, before + 1);
    {
      ku::app::init second;
      EXPECT_EQ(&the_widget.instance(), w);
    }
    EXPECT_EQ(&the_widget.instance(), w) << "alive until the last guard dies";
    EXPECT_EQ(destroyed, before);
  }
  EXPECT_EQ(destroyed, before + 1);
  EXPECT_THROW(the_widget.instance(), ku::app::not_initialized_exception);
  EXPECT_FALSE(seen_in_constructor) << "instance() is refused while T is being built";
  EXPECT_FALSE(seen_in_destructor) << "and while it is being destroyed";

  ku::app::init again;
  EXPECT_EQ(constructed, before + 2) << "each cycle builds a new T";
  EXPECT_EQ(the_widget.instance().serial, before + 2);
}

// The refusal is an internal error with the standard text, and keeps its
// exact type through clone (boost::current_exception) and rethrow.
TEST(ScopedSingleton, RefusalIsAnInternalErrorThatCopiesItself) {
  boost::exception_ptr captured;
  try {
    the_widget.instance();
    ADD_FAILURE() << "instance() answered outside a guard";
  } catch (ku::except::IInternalException const& e) {
    EXPECT_STREQ(e.what(), "std::exception");
    std::unique_ptr<boost::exception_detail::clone_base const> copy(e.clone());
    EXPECT_EQ(typeid(*copy), typeid(ku::app::not_initialized_exception));
    EXPECT_THROW(e.rethrow(), ku::app::not_initialized_exception);
    captured = boost::current_exception();
  }
  try {
    boost::rethrow_exception(captured);
  } catch (std::exception const& e) {
    EXPECT_EQ(typeid(e), typeid(ku::app::not_initialized_exception));
  }
}

TEST(ScopedSingleton, ThrowingConstructorFailsTheGuardAndIsRetried) {
  fail_construction = true;
  EXPECT_THROW(ku::app::init(), std::runtime_error);
  EXPECT_THROW(the_widget.instance(), ku::app::not_initialized_exception);
  ku::app::init guard;
  EXPECT_NO_THROW(the_widget.instance());
}

TEST(ScopedSingleton, LiveObjectIsKeptWhenALaterInitHookFailed) {
  int const built = constructed, gone = destroyed;
  fail_later_init = true;
  EXPECT_THROW(ku::app::init(), std::runtime_error);
  ASSERT_EQ(constructed, built + 1);
  widget* w = &the_widget.instance();  // its exit hook never ran
  {
    ku::app::init guard;
    EXPECT_EQ(constructed, built + 1) << "not built again over the live object";
    EXPECT_EQ(&the_widget.instance(), w);
  }
  EXPECT_EQ(destroyed, gone + 1);
  EXPECT_THROW(the_widget.instance(), ku::app::not_initialized_exception);
}

TEST(ScopedSingleton, LiveObjectIsKeptWhenItsExitHookWasSkipped) {
  int const built = constructed, gone = destroyed;
  auto* guard = new ku::app::init;
  fail_earlier_exit = true;
  EXPECT_THROW(delete guard, std::runtime_error);
  EXPECT_EQ(destroyed, gone) << "the throwing exit hook skipped destroy";
  {
    ku::app::init next;
    EXPECT_EQ(constructed, built + 1);
  }
  EXPECT_EQ(destroyed, gone + 1);
}

// Runs body in a child that exits normally; returns how many times the
// widget was destroyed there.
template <class F>
int destructions_in_child(F body) {
  ku_test::child_result const r = ku_test::forked([&body](int fd) {
    destruction_fd = fd;
    body();
    std::exit(0);  // runs the exit-time destructors
  });
  EXPECT_TRUE(r.exited_with(0)) << r.status;
  return static_cast<int>(r.output.size());
}

TEST(ScopedSingleton, ExitDestroysAStillLiveObjectOnce) {
  EXPECT_EQ(destructions_in_child([] {
              alignas(ku::app::init) static unsigned char guard[sizeof(ku::app::init)];
              ::new (guard) ku::app::init;  // never destroyed
            }),
            1);
  EXPECT_EQ(destructions_in_child([] { ku::app::init guard; }), 1) << "not again at exit";
}

}  // namespace
