/*
 * Exercises process, session and thread contexts through lookup, erase, format and destruction.
 * Keys are mostly built with creators and deleters that write to a shared journal, so a test
 * states the expected sequence of creations and deletions and then compares it with what the
 * journal holds. Taking the journal also empties it, which is why many tests take it once just to
 * drop the events of their setup. Contexts form a tree: a process context hands out session
 * contexts, and those hand out thread contexts. Creators are plain functions without captures, so
 * tests that must pass them data do it through globals set before the lookup.
 */
#include "state_support.hpp"
#include <ku/except/exception.hpp>
#include <ku/state/contexts.hpp>
#include <ku/state/this_thread_context.hpp>
#include <ku/state/typed_key.hpp>
#include <ku/test/terminate_handler.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

using ku::state::key;
using ku::state::PROCESS;
using ku::state::process_context;
using ku::state::SESSION;
using ku::state::THREAD;
using state_test::as_node;
using state_test::drop;
using state_test::erased;
using state_test::journal;
using state_test::make;
using state_test::tagged_key;
using testing::ElementsAre;

// Gives a test its own process context instead of the shared process_context::instance(). As a
// member, root outlives the session and thread contexts a test body creates as locals.
class StateContexts : public testing::Test {
 protected:
  // The journal is static, and root's instances are deleted after the previous test body has
  // ended, so their events would otherwise show up in the next test.
  void SetUp() override { journal::take(); }
  process_context root;
};

// Returns the text of a std::invalid_argument thrown by f, or "no error" if f returns. Exceptions
// of other types pass through and fail the test.
std::string too_deep(std::function<void()> f) {
  try {
    f();
  } catch (std::invalid_argument const& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(StateContexts, RoutesKeysByScope) {
  key p = tagged_key<'P'>(PROCESS), s = tagged_key<'S'>(SESSION), t = tagged_key<'T'>(THREAD);
  auto session = root.create_child_context();
  auto thread = session->create_child_context();

  // The PROCESS key is asked for first through the thread context, yet the instance ends up in
  // root, as the two comparisons below show.
  void* via_thread = thread->lookup(p);
  EXPECT_EQ(via_thread, root.lookup(p));
  EXPECT_EQ(via_thread, session->lookup(p));
  EXPECT_EQ(session->lookup(s), thread->lookup(s));
  EXPECT_EQ(thread->lookup(t), thread->lookup(t));
  // Nine lookups have been made but there are three creations: a repeated lookup returns the
  // existing instance from the context that matches the key's scope.
  EXPECT_THAT(journal::take(), ElementsAre("+P", "+S", "+T"));

  // Lookups travel from a context towards its parents and not down to its children, so a key
  // deeper than the context it is asked from is refused.
  EXPECT_EQ(too_deep([&] { root.lookup(s); }), "key scope is too deep for context");
  EXPECT_EQ(too_deep([&] { root.lookup(t); }), "key scope is too deep for context");
  EXPECT_EQ(too_deep([&] { session->lookup(t); }), "key scope is too deep for context");
}

TEST_F(StateContexts, EachSessionAndThreadContextHasItsOwnInstances) {
  key s = tagged_key<'S'>(SESSION), t = tagged_key<'T'>(THREAD);
  auto one = root.create_child_context();
  auto two = root.create_child_context();
  EXPECT_NE(one->lookup(s), two->lookup(s));
  auto a = one->create_child_context();
  auto b = one->create_child_context();
  // Sibling thread contexts share the SESSION instance of their parent, but each holds its own
  // THREAD instance.
  EXPECT_EQ(a->lookup(s), b->lookup(s));
  EXPECT_NE(a->lookup(t), b->lookup(t));
  journal::take();
  // A new context never answers with a dead one's instances, even at the
  // same address.
  for (int i = 0; i < 3; ++i) {
    // Destroyed at the end of each pass, so its S must be deleted before the next pass creates
    // one. An instance cached under a reused address would show as a lost "+S".
    auto fresh = root.create_child_context();
    fresh->lookup(s);
  }
  EXPECT_THAT(journal::take(), ElementsAre("+S", "-S", "+S", "-S", "+S", "-S"));
}

TEST_F(StateContexts, CreatesDependenciesFirstAndDestroysNewestFirst) {
  // Diamond: K needs A and B, both need C.
  key c = tagged_key<'C'>(SESSION);
  key a = tagged_key<'A'>(SESSION, c), b = tagged_key<'B'>(SESSION, c);
  key k = tagged_key<'K'>(SESSION, a, b);
  auto session = root.create_child_context();
  void* kp = session->lookup(k);
  // The dependencies of K are resolved depth first in list order: A pulls in C, then B finds C
  // already there, so C is created once.
  EXPECT_THAT(journal::take(), ElementsAre("+C", "+A", "+B", "+K"));
  // The creator receives the instances as arguments in the order in which the key lists its
  // dependencies.
  EXPECT_THAT(as_node(kp).args, ElementsAre(session->lookup(a), session->lookup(b)));
  EXPECT_THAT(as_node(session->lookup(a)).args, ElementsAre(session->lookup(c)));
  session.reset();
  // The exact reverse of the creation order, so K is deleted while A and B still exist, and C goes
  // after both of its users.
  EXPECT_THAT(journal::take(), ElementsAre("-K", "-B", "-A", "-C"));
}

TEST_F(StateContexts, PassesDependencyInstancesFromEveryScopeInListOrder) {
  key p = tagged_key<'P'>(PROCESS), s = tagged_key<'S'>(SESSION);
  // S is listed before P although P has the outer scope. This tells list order apart from scope
  // order in both the creations and the arguments.
  key t = tagged_key<'T'>(THREAD, s, p);
  auto session = root.create_child_context();
  auto thread = session->create_child_context();
  void* tp = thread->lookup(t);
  EXPECT_THAT(journal::take(), ElementsAre("+S", "+P", "+T"));
  EXPECT_THAT(as_node(tp).args, ElementsAre(session->lookup(s), root.lookup(p)));
}

template <int... I>
std::vector<key> process_keys(std::integer_sequence<int, I...>) {
  // Expands to one key per index: with nine indexes, the tags run from 'a' + 0 = 'a' to 'a' + 8 =
  // 'i'.
  return {tagged_key<static_cast<char>('a' + I)>(PROCESS)...};
}

TEST_F(StateContexts, CallsACreatorWithNineArguments) {
  std::vector<key> deps = process_keys(std::make_integer_sequence<int, 9>());
  // Nine is the largest number of dependencies a key accepts. The creator's address is stored
  // without its type, so the nine parameters written here must match the length of deps.
  key nine(PROCESS,
           erased(&make<'N', void*, void*, void*, void*, void*, void*, void*, void*, void*>),
           erased(&drop<'N'>), deps);
  std::vector<void*> expected;
  // Creates the nine instances in advance. The lookup of the key below must pass these same
  // pointers on, in the order of deps.
  for (auto const& d : deps) expected.push_back(root.lookup(d));
  EXPECT_EQ(as_node(root.lookup(nine)).args, expected);
}

TEST_F(StateContexts, ACreatorReturningNullLeavesNothingAndIsRetried) {
  key k(PROCESS, erased(&state_test::make_null<'Z'>), erased(&drop<'Z'>));
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second pass must fail in the same way: a failed creation is not remembered, so the
    // creator runs again.
    EXPECT_THAT([&] { root.lookup(k); }, testing::ThrowsMessage<ku::state::create_function_error>(
                                             testing::StrEq("create function returned NULL")));
    // The trailing 0 means that the deleter was called with the null pointer the creator returned.
    EXPECT_THAT(journal::take(), ElementsAre("+Z", "-Z0"));
  }
  std::ostringstream out;
  root.format(out);
  EXPECT_THAT(out.str(), testing::HasSubstr("NUMBER OF STATE INSTANCES: 0\n"));
}

TEST_F(StateContexts, AThrowingCreatorKeepsItsDependenciesAndIsRetried) {
  key dep = tagged_key<'D'>(PROCESS);
  key k(PROCESS, erased(&state_test::make_throwing<'X'>), erased(&drop<'X'>), {});
  // D is listed before X, so it already exists when X's creator throws. Y's creator is not
  // reached, which is why no "+Y" appears below.
  key needs(PROCESS, erased(&make<'Y', void*, void*>), erased(&drop<'Y'>), {dep, k});
  EXPECT_THROW(root.lookup(needs), std::runtime_error);
  EXPECT_THAT(journal::take(), ElementsAre("+D", "+X"));
  EXPECT_THROW(root.lookup(needs), std::runtime_error);
  EXPECT_THAT(journal::take(), ElementsAre("+X"));  // D stayed, X is tried again
}

TEST_F(StateContexts, EraseRefusesWhileAnyContextDependsOnTheKey) {
  key p = tagged_key<'P'>(PROCESS);
  // The dependant lives in a thread context two levels below root, so erase has to look beyond the
  // context that holds P.
  key t = tagged_key<'T'>(THREAD, p);
  auto session = root.create_child_context();
  auto thread = session->create_child_context();
  thread->lookup(t);
  journal::take();

  EXPECT_THROW(root.erase(p), ku::state::erase_error);
  // The throw is already established above; this second call checks the text of the error.
  try {
    root.erase(p);
  } catch (std::exception const& e) {
    EXPECT_STREQ(e.what(), "dependencies still exist on key to be erased");
  }
  EXPECT_TRUE(journal::take().empty());  // nothing removed
  // Destroying the thread context deletes T, the one instance that depended on P, and so P becomes
  // erasable.
  thread.reset();
  EXPECT_THAT(journal::take(), ElementsAre("-T"));
  // The result is the number of instances removed, so erasing the key again gives 0 and is not an
  // error.
  EXPECT_EQ(root.erase(p), 1u);
  EXPECT_THAT(journal::take(), ElementsAre("-P"));
  EXPECT_EQ(root.erase(p), 0u);
}

TEST_F(StateContexts, EraseRefusesForProcessAndSessionDependants) {
  key p = tagged_key<'P'>(PROCESS), s = tagged_key<'S'>(SESSION);
  // Here the dependants have the same scope as the keys they depend on, unlike the case of a
  // thread instance that depends on a process instance.
  key pp = tagged_key<'Q'>(PROCESS, p), ss = tagged_key<'R'>(SESSION, s);
  auto session = root.create_child_context();
  root.lookup(pp);
  session->lookup(ss);
  EXPECT_THROW(root.erase(p), ku::state::erase_error);
  // S lives in the session, not in root, but erase on root still finds it and its dependant R.
  EXPECT_THROW(root.erase(s), ku::state::erase_error);
  // Dependants have to go first: once Q and R are erased, P and S can be erased as well.
  EXPECT_EQ(root.erase(pp), 1u);
  EXPECT_EQ(root.erase(ss), 1u);
  EXPECT_EQ(root.erase(p), 1u);
  EXPECT_EQ(root.erase(s), 1u);
}

TEST_F(StateContexts, EraseCountsInstancesAcrossContexts) {
  key t = tagged_key<'T'>(THREAD), s = tagged_key<'S'>(SESSION), p = tagged_key<'P'>(PROCESS);
  auto one = root.create_child_context(), two = root.create_child_context();
  auto a = one->create_child_context(), b = one->create_child_context(),
       c = two->create_child_context();
  // This context does not look up T, so it adds nothing to the count: a, b and c give 3, not 4.
  auto idle = two->create_child_context();
  a->lookup(t);
  b->lookup(t);
  c->lookup(t);
  one->lookup(s);
  root.lookup(p);
  journal::take();
  EXPECT_EQ(root.erase(t), 3u);
  EXPECT_THAT(journal::take(), ElementsAre("-T", "-T", "-T"));
  EXPECT_EQ(root.erase(t), 0u);
  EXPECT_EQ(root.erase(s), 1u);
  // A key that has not been looked up in any context counts as zero instances.
  EXPECT_EQ(root.erase(tagged_key<'U'>(PROCESS)), 0u);
  journal::take();
  // The next look-up creates a new instance; the cached one is gone.
  a->lookup(t);
  EXPECT_THAT(journal::take(), ElementsAre("+T"));
}

TEST_F(StateContexts, AThrowingDeleterReachesEraseAfterEveryInstanceIsGone) {
  // This deleter records the event and frees the node before it throws, so the instance is gone
  // even though the call failed.
  key t(THREAD, erased(&make<'T'>), erased(&state_test::drop_throwing<'T'>));
  auto session = root.create_child_context();
  auto a = session->create_child_context(), b = session->create_child_context();
  a->lookup(t);
  b->lookup(t);
  journal::take();
  // The first failure must not stop the work: both deleters run, and one exception reaches the
  // caller afterwards.
  EXPECT_THAT([&] { root.erase(t); },
              testing::ThrowsMessage<std::runtime_error>(testing::StrEq("deleter failed")));
  EXPECT_THAT(journal::take(), ElementsAre("-T", "-T"));
  // No entry is left pointing at a destroyed instance.
  EXPECT_EQ(root.erase(t), 0u);
  a->lookup(t);
  EXPECT_THAT(journal::take(), ElementsAre("+T"));
  // Removes the instance just created while the exception can still be caught, so that a's
  // destructor finds nothing to delete.
  EXPECT_THROW(root.erase(t), std::runtime_error);  // destroying a would be fatal
}

// Every error of the contexts is an internal error of the library except
// erase_error, which is thrown as it is.
TEST_F(StateContexts, ErrorsAreInternalExceptionsButEraseError) {
  key s = tagged_key<'S'>(SESSION);
  key null(PROCESS, erased(&state_test::make_null<'Z'>), erased(&drop<'Z'>));
  key p = tagged_key<'P'>(PROCESS);
  key needs_p = tagged_key<'Q'>(PROCESS, p);
  // Tells whether f throws something derived from IInternalException. Returning normally and
  // throwing another type both give false.
  auto internal = [](std::function<void()> f) {
    try {
      f();
    } catch (ku::except::IInternalException const&) {
      return true;
    } catch (...) {
    }
    return false;
  };
  EXPECT_TRUE(internal([&] { root.lookup(s); }));
  EXPECT_TRUE(internal([&] { root.lookup(null); }));
  // No thread context has been made current for this thread, so get() has to throw.
  EXPECT_TRUE(internal([&] { ku::state::this_thread_context::get(); }));
  // Creates Q together with P, so that the erase of P below meets a living dependant.
  root.lookup(needs_p);
  try {
    root.erase(p);
    ADD_FAILURE() << "erase succeeded";
  } catch (ku::except::IException const&) {
    ADD_FAILURE() << "erase_error came wrapped";
  } catch (ku::state::erase_error const&) {
  }
}

// These two globals carry the test's context and key into erase_from_creator, which takes no
// arguments. They point at locals of the test and are valid while it runs.
process_context* erasing_root;
key const* key_to_erase;

// Calls erase while a creation is in progress. With the hook in place this throws, and the
// exception leaves through the lookup that called the creator.
void* erase_from_creator() {
  erasing_root->erase(*key_to_erase);
  return new int(1);
}

// Under the test hook the fatal check of an erase from a creator throws; the
// failed creation then leaves every lock free (the death test shows the
// check without the hook).
TEST_F(StateContexts, EraseFromACreatorIsReportedAndLeavesNothingLocked) {
  key victim = tagged_key<'V'>(PROCESS);
  key k(SESSION, erased(&erase_from_creator), erased(&drop<'E'>));
  erasing_root = &root;
  key_to_erase = &victim;
  auto session = root.create_child_context();
  {
    // The hook is limited to this block, so the lookups and the erase after it run without it.
    ku::test::terminate_handler hook;
    try {
      session->lookup(k);
      ADD_FAILURE() << "lookup succeeded";
    } catch (...) {
      EXPECT_TRUE(ku::test::terminate_handled());
    }
  }
  // A lock still held in root or in the session would block one of the next three calls. They
  // cover a creation and an erase in root and a creation in the session where the creator failed.
  root.lookup(victim);
  EXPECT_EQ(root.erase(victim), 1u);
  session->lookup(tagged_key<'S'>(SESSION));
}

key const* scratch_key;

// Looks up a second THREAD key while its own creation is still running, and keeps that pointer in
// its node so that the test can compare it.
void* make_with_scratch() {
  // Not a dependency: reached through the current thread context while this
  // creation runs in it.
  void* scratch = ku::state::this_thread_context::get().lookup(*scratch_key);
  journal::record("+W");
  return new state_test::node{'W', {scratch}};
}

// A thread context's creator may look up other THREAD keys of its own
// context: only process and session contexts are locked against that.
TEST_F(StateContexts, AThreadCreatorMayLookUpKeysOfItsOwnThreadContext) {
  key scratch = tagged_key<'X'>(THREAD);
  key p = tagged_key<'P'>(PROCESS);
  key worker(THREAD, erased(&make_with_scratch), erased(&drop<'W'>), {p});
  scratch_key = &scratch;
  auto session = root.create_child_context();
  auto tc = session->create_child_context();
  {
    // Makes tc current for this thread; the creator finds its context through this and would get
    // an exception without it.
    ku::state::this_thread_context current(*tc);
    void* w = tc->lookup(worker);
    EXPECT_THAT(as_node(w).args, ElementsAre(tc->lookup(scratch)));
  }
  // X is completed inside the creator of W, before W records its own event.
  EXPECT_THAT(journal::take(), ElementsAre("+P", "+X", "+W"));
  tc.reset();
  // W was completed last and is deleted first, so the scratch instance it points to outlives it. P
  // belongs to root and stays.
  EXPECT_THAT(journal::take(), ElementsAre("-W", "-X"));
}

// Shared between the test, the creator and the erasing thread. The test fills in the pointers
// before the lookup and joins eraser afterwards.
struct waiting_creation {
  process_context* root;
  ku::state::session_context* elsewhere;
  key const* elsewhere_key;
  key const* unrelated;
  std::thread eraser;
  std::atomic<bool> erasing{false};
} waiting;

// Runs as the creator of a PROCESS key. It starts an erase that has to wait for this creation,
// then blocks until a helper thread has created an instance in another session.
void* make_after_a_helper_thread() {
  waiting.eraser = std::thread([] {
    waiting.erasing = true;
    waiting.root->erase(*waiting.unrelated);  // waits for this creation to end
  });
  while (!waiting.erasing) std::this_thread::yield();
  // Give the erase time to queue up; the test holds however long it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  void* made_elsewhere = nullptr;
  // If the queued erase kept new creations out, this lookup would wait for the erase, the erase
  // for this creation, and this creation for the helper: a cycle of three threads.
  std::thread helper([&] { made_elsewhere = waiting.elsewhere->lookup(*waiting.elsewhere_key); });
  helper.join();
  return new state_test::node{'H', {made_elsewhere}};
}

// A creator that waits for another thread which creates instances in an
// unlocked context must not hang, even while an erase waits for the
// creation to end: the waiting erase must not keep new creations out.
TEST_F(StateContexts, ACreatorMayWaitForAnotherThreadsCreationWhileAnEraseWaits) {
  key elsewhere_key = tagged_key<'S'>(SESSION);
  key unrelated = tagged_key<'U'>(PROCESS);
  key k(PROCESS, erased(&make_after_a_helper_thread), erased(&drop<'H'>));
  auto elsewhere = root.create_child_context();
  waiting.root = &root;
  waiting.elsewhere = elsewhere.get();
  waiting.elsewhere_key = &elsewhere_key;
  waiting.unrelated = &unrelated;
  void* h = root.lookup(k);
  // The erase can finish once the lookup has returned. Joining here keeps the keys and contexts it
  // uses alive, and a std::thread that is still joinable must not be destroyed or assigned to.
  waiting.eraser.join();
  EXPECT_THAT(as_node(h).args, ElementsAre(elsewhere->lookup(elsewhere_key)));
}

TEST_F(StateContexts, FormatWritesFiveLabelLines) {
  auto session = root.create_child_context();
  std::ostringstream root_text;
  root.format(root_text);
  std::string const text = root_text.str();
  // Labels are padded to 29 characters, so the value starts at offset 29, and the length is the
  // position of the line end minus 29.
  std::string const address = text.substr(29, text.find('\n') - 29);

  std::ostringstream expected;
  std::ostringstream out;
  session->format(out);
  std::string const session_text = out.str();
  std::string const session_address = session_text.substr(29, session_text.find('\n') - 29);
  expected << "  ADDRESS:                   " << session_address << "\n"
           << "  SCOPE:                     SESSION\n"
           << "  PARENT CONTEXT ADDRESS:    " << address << "\n"
           << "  NUMBER OF CHILDREN:        0\n"
           << "  NUMBER OF STATE INSTANCES: 0\n";
  EXPECT_EQ(session_text, expected.str());
  EXPECT_NE(session_address, address);

  std::ostringstream null_pointer;
  // How a null pointer is printed depends on the standard library, so the expected text is
  // produced by the same stream operator.
  null_pointer << static_cast<const void*>(nullptr);
  EXPECT_THAT(text, testing::HasSubstr(
                        "  SCOPE:                     PROCESS\n  PARENT CONTEXT ADDRESS:    " +
                        null_pointer.str() + "\n  NUMBER OF CHILDREN:        1\n"));

  auto t1 = session->create_child_context();
  auto t2 = session->create_child_context();
  t1->lookup(tagged_key<'T'>(THREAD));
  // Returns the value on the line that starts with label. If the label is at position at and the
  // value is "2", the line end is at + 30 and the length is 30 - 29 = 1.
  auto count_line = [](auto const& context, const char* label) {
    std::ostringstream o;
    context.format(o);
    std::string s = o.str();
    auto at = s.find(label);
    return s.substr(at + 29, s.find('\n', at) - at - 29);
  };
  EXPECT_EQ(count_line(*session, "  NUMBER OF CHILDREN:"), "2");
  EXPECT_EQ(count_line(*t1, "  NUMBER OF STATE INSTANCES:"), "1");
  // Destroying a child context takes it out of its parent's count.
  t2.reset();
  EXPECT_EQ(count_line(*session, "  NUMBER OF CHILDREN:"), "1");
}

TEST(StateProcessContext, InstanceIsOneObjectForEveryThread) {
  process_context* seen[8] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot of seen, and the slots are read after the joins, so no lock is
  // needed.
  for (auto& s : seen) threads.emplace_back([&s] { s = &process_context::instance(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &process_context::instance());
}

// Threads of several sessions race for the first lookups: the process
// instance is created once, each session's instance once per session, and
// every thread of a session gets that session's one instance.
TEST_F(StateContexts, ConcurrentFirstLookupsCreateOnce) {
  key c = tagged_key<'C'>(PROCESS);
  key s = tagged_key<'S'>(SESSION, c);
  // With 3 sessions and 4 threads each there are 12 workers. Worker i uses session i % 3, so
  // workers 0, 3, 6 and 9 share session 0.
  constexpr int sessions = 3, threads_per_session = 4, threads = sessions * threads_per_session;
  std::vector<std::unique_ptr<ku::state::session_context>> session;
  for (int i = 0; i < sessions; ++i) session.push_back(root.create_child_context());
  std::vector<void*> got(threads);
  std::vector<std::thread> workers;
  std::atomic<int> ready{0};
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      auto tc = session[i % sessions]->create_child_context();
      // Workers spin here until all 12 have their thread context, so that the first lookups start
      // as close together as possible.
      ++ready;
      while (ready < threads) {
      }
      // The pointer stays valid after the worker's thread context is gone, because the SESSION
      // instance belongs to the session.
      got[i] = tc->lookup(s);
    });
  }
  for (auto& w : workers) w.join();
  for (int i = 0; i < threads; ++i)
    EXPECT_EQ(got[i], session[i % sessions]->lookup(s)) << "thread " << i;
  // Workers 0 and 1 use sessions 0 and 1, so they must have received different instances.
  EXPECT_NE(got[0], got[1]);
  auto events = journal::take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "+C"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "+S"), sessions);
  // Each S needs C as its argument, so C has to be complete before the first S is created,
  // whichever worker wins.
  EXPECT_EQ(events.front(), "+C");
}

}  // namespace
