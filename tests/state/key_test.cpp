#include "state_support.hpp"
#include <ku/except/exception.hpp>
#include <ku/state/key.hpp>
#include <ku/state/typed_key.hpp>

#include <boost/functional/hash.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

namespace {

using ku::state::key;
using ku::state::PROCESS;
using ku::state::SESSION;
using ku::state::THREAD;
using state_test::erased;

// These keys are not looked up in a context, so neither function runs; they just supply addresses
// that are not null.
void* creator0() { return nullptr; }
void deleter(void*) {}

key make_key(ku::state::scope s, std::vector<key> const& deps = {}) {
  return key(s, erased(&creator0), erased(&deleter), deps);
}

// Tries to build a key and returns the text of the std::invalid_argument, or "accepted" if
// construction succeeds. Other exceptions pass through to the test.
std::string message_of(ku::state::scope s, std::vector<key> const& deps, void* creator,
                       void* deleter_fn) {
  try {
    key k(s, creator, deleter_fn, deps);
  } catch (std::invalid_argument const& e) {
    // Thrown as an internal error of the library.
    EXPECT_NE(dynamic_cast<ku::except::IInternalException const*>(&e), nullptr);
    return e.what();
  }
  return "accepted";
}

// Runs first in its process: ctest starts every test on its own.
TEST(StateKey, IdsCountFromOneAndAFailedConstructionUsesOne) {
  // Expects id 1, so no other key may have been built earlier in the process.
  key first = make_key(PROCESS);
  EXPECT_EQ(first.id(), 1u);
  // The scope values run from 0 to 2, so 3 is rejected, but the attempt still uses up id 2 and the
  // next key gets 3.
  EXPECT_THROW(make_key(static_cast<ku::state::scope>(3)), std::invalid_argument);
  key third = make_key(PROCESS);
  EXPECT_EQ(third.id(), first.id() + 2);
}

TEST(StateKey, ArgumentChecksInOrder) {
  key p = make_key(PROCESS), s = make_key(SESSION), t = make_key(THREAD);
  // Nine dependencies is the limit and ten is one too many, so these two lists test both sides of
  // it.
  std::vector<key> nine, ten;
  for (int i = 0; i < 9; ++i) nine.push_back(make_key(PROCESS));
  ten = nine;
  ten.push_back(make_key(PROCESS));
  void* c = erased(&creator0);
  void* d = erased(&deleter);
  // Several rows break more than one rule, and the expected text shows which check comes first. An
  // invalid scope wins over too many dependencies, which wins over null functions. Scope depth and
  // duplicates are reported before a null creator, and a null creator before a null deleter. The
  // row with two fresh PROCESS keys is accepted because their ids differ, so they are not
  // duplicates.
  struct row {
    ku::state::scope scope;
    std::vector<key> deps;
    void* creator;
    void* deleter;
    std::string expected;
  } const rows[] = {
      {static_cast<ku::state::scope>(3), ten, nullptr, nullptr, "invalid key scope"},
      {static_cast<ku::state::scope>(-1), {}, c, d, "invalid key scope"},
      {PROCESS, ten, nullptr, nullptr, "too many dependencies"},
      {PROCESS, nine, c, d, "accepted"},
      {PROCESS, {s}, c, d, "dependency scope is too deep"},
      {SESSION, {p, t}, nullptr, d, "dependency scope is too deep"},
      {THREAD, {p, s, t}, c, d, "accepted"},
      {SESSION, {p, s, p}, nullptr, d, "one or more duplicate dependencies"},
      {PROCESS, {make_key(PROCESS), make_key(PROCESS)}, c, d, "accepted"},
      {PROCESS, {}, nullptr, nullptr, "empty creator function"},
      {PROCESS, {}, c, nullptr, "empty deleter function"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
    EXPECT_EQ(message_of(r.scope, r.deps, r.creator, r.deleter), r.expected)
        << "scope " << static_cast<int>(r.scope) << ", " << r.deps.size() << " dependencies";
  }
}

TEST(StateKey, IdentityIsTheIdAlone) {
  key a = make_key(SESSION);
  key same_arguments = make_key(SESSION);
  key copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(boost::hash<key>()(copy), boost::hash<key>()(a));
  // The hash is the id itself, with no mixing.
  EXPECT_EQ(boost::hash<key>()(a), a.id());
  EXPECT_EQ(std::hash<key>()(a), a.id());
  EXPECT_NE(same_arguments, a);

  key b = make_key(THREAD, {a});
  // The ids are saved first because swap exchanges them along with the scope and the dependencies.
  auto const a_id = a.id(), b_id = b.id();
  a.swap(b);
  EXPECT_EQ(a.id(), b_id);
  EXPECT_EQ(a.scope(), THREAD);
  EXPECT_EQ(a.dependencies().size(), 1u);
  EXPECT_EQ(b.id(), a_id);
  EXPECT_EQ(b.scope(), SESSION);
  EXPECT_TRUE(b.dependencies().empty());
}

TEST(StateKey, CopiesDependenciesDeeply) {
  key inner = make_key(PROCESS);
  key middle = make_key(SESSION, {inner});
  // inner is reached twice, directly and through middle, and this is accepted: it appears just
  // once in outer's own list.
  key outer = make_key(THREAD, {middle, inner});
  key copy = outer;
  ASSERT_EQ(copy.dependencies().size(), 2u);
  EXPECT_EQ(copy.dependencies()[0], middle);
  EXPECT_EQ(copy.dependencies()[0].dependencies().at(0), inner);
  // Equal keys at different addresses: the copy holds its own list of dependencies instead of
  // sharing the original's.
  EXPECT_NE(&copy.dependencies()[0], &outer.dependencies()[0]);
}

TEST(StateKey, ConcurrentConstructionsGetDistinctIds) {
  constexpr int threads = 8, per_thread = 500;
  std::vector<std::vector<std::uint64_t>> ids(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Each worker appends to its own inner vector, and the outer one was sized beforehand, so
      // the id counter is the one thing the workers contend for.
      for (int i = 0; i < per_thread; ++i) ids[t].push_back(make_key(PROCESS).id());
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::uint64_t> all;
  for (auto const& v : ids) all.insert(v.begin(), v.end());
  // A set drops repeated values, so 8 * 500 = 4000 entries means that no id was handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(StateKey, FormatWritesFiveLabelLines) {
  key dep = make_key(PROCESS);
  key k = make_key(SESSION, {dep});
  std::ostringstream expected;
  expected << "  ID:           " << k.id() << "\n"
           << "  SCOPE:        SESSION\n"
           << "  DEPENDENCIES: 1\n"
           << "  CREATOR:      " << static_cast<const void*>(k.creator()) << "\n"
           << "  DELETER:      " << static_cast<const void*>(k.deleter()) << "\n";
  std::ostringstream out;
  k.format(out);
  EXPECT_EQ(out.str(), expected.str());

  std::ostringstream none;
  dep.format(none);
  // The line breaks on both sides tie the match to a whole line, so a count such as 10 could not
  // pass for 0.
  EXPECT_NE(none.str().find("\n  DEPENDENCIES: 0\n"), std::string::npos);
}

TEST(StateKey, ScopeText) {
  struct row {
    int value;
    const char* text;
  } const rows[] = {
      {0, "PROCESS"}, {1, "SESSION"}, {2, "THREAD"}, {7, "UNKNOWN(7)"}, {-1, "UNKNOWN(-1)"}};
  for (auto const& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
    std::ostringstream out;
    // Values outside the enumerators print as UNKNOWN with the number in parentheses, including
    // negative ones.
    out << static_cast<ku::state::scope>(r.value);
    EXPECT_EQ(out.str(), r.text);
  }
}

// Counts what it hands out and takes back, so leaks and double frees show.
template <class T>
struct counting_allocator {
  using value_type = T;
  // Counts allocate calls that have no matching deallocate, not elements or bytes. Being static,
  // it is shared by all allocator objects for the same T, so the test can read it without having
  // the factory's allocator.
  static inline std::atomic<int> outstanding{0};
  counting_allocator() = default;
  // Lets an allocator for one type be built from one for another, as the allocator requirements
  // demand. There is no state to copy.
  template <class U>
  counting_allocator(counting_allocator<U> const&) {}
  T* allocate(std::size_t n) {
    ++outstanding;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    --outstanding;
    std::allocator<T>().deallocate(p, n);
  }
};

// Has a constructor and a destructor that throw on demand. The switches are static because the
// factory builds the object itself and the test cannot reach it beforehand.
struct fragile {
  static inline bool fail_construction = false;
  static inline bool fail_destruction = false;
  int value = 42;
  fragile() {
    if (fail_construction) throw std::runtime_error("no");
  }
  // Destructors are noexcept by default, and a throw from one would end the process;
  // noexcept(false) lets the exception reach the caller.
  ~fragile() noexcept(false) {
    if (fail_destruction) throw std::runtime_error("still no");
  }
};

using fragile_factory =
    ku::state::typed_factory<ku::state::default_factory<fragile, counting_allocator<fragile>>,
                             counting_allocator<fragile>>;

TEST(StateTypedFactory, GivesStorageBackOnEveryPath) {
  fragile* f = fragile_factory::create0();
  EXPECT_EQ(f->value, 42);
  EXPECT_EQ(counting_allocator<fragile>::outstanding, 1);
  fragile_factory::destroy(f);
  EXPECT_EQ(counting_allocator<fragile>::outstanding, 0);

  // Destroying null must not touch the allocator; a deallocate call would take the count to -1.
  fragile_factory::destroy(nullptr);
  EXPECT_EQ(counting_allocator<fragile>::outstanding, 0);

  // The storage is already allocated when the constructor throws, so create0 has to give it back
  // before the exception leaves.
  fragile::fail_construction = true;
  EXPECT_THROW(fragile_factory::create0(), std::runtime_error);
  fragile::fail_construction = false;
  EXPECT_EQ(counting_allocator<fragile>::outstanding, 0);

  fragile* g = fragile_factory::create0();
  // Switched on after g has been built. The destructor's exception must reach the caller, and the
  // storage must still be released.
  fragile::fail_destruction = true;
  EXPECT_THROW(fragile_factory::destroy(g), std::runtime_error);
  fragile::fail_destruction = false;
  EXPECT_EQ(counting_allocator<fragile>::outstanding, 0);
}

struct plain {
  int value = 7;
};

TEST(StateTypedKey, IsAKeyWhoseCreatorBuildsTheType) {
  ku::state::typed_key<plain> k(SESSION);
  EXPECT_EQ(k.scope(), SESSION);
  EXPECT_TRUE(k.dependencies().empty());
  // Copying into a plain key keeps the id and both function addresses, so the type is still built
  // correctly without being named.
  key copy = k;  // handed out as a plain key
  EXPECT_EQ(copy, k);
  // The stored address has to be cast back to the function's real type before the call. This key
  // has no dependencies, so its creator takes no arguments.
  auto create = reinterpret_cast<void* (*)()>(copy.creator());
  auto destroy = reinterpret_cast<void (*)(void*)>(copy.deleter());
  void* p = create();
  EXPECT_EQ(static_cast<plain*>(p)->value, 7);
  destroy(p);
  destroy(nullptr);
}

}  // namespace
