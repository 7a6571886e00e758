#include "ku/process/context.hpp"

#include <boost/tuple/tuple_io.hpp>
#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ku::process;
using std::ios_base;

constexpr ios_base::openmode in_out = ios_base::in | ios_base::out;

template <class T>
std::string text(T const& x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

// A context with an environment of its own, independent of the process's.
context with_env(std::vector<std::pair<std::string, std::string>> const& env) {
  context c;
  c.environment().clear();
  for (auto const& [k, v] : env) c.environment()[k] = v;
  return c;
}

TEST(Context, DefaultsAndTheirText) {
  context const c = with_env({});
  EXPECT_EQ(c.std_in().which(), 0);
  EXPECT_EQ(c.std_out().which(), 0);
  EXPECT_EQ(c.std_err().which(), 0);
  EXPECT_FALSE(c.directory());
  EXPECT_FALSE(c.user());
  EXPECT_TRUE(c.inherited_handles().empty());
  EXPECT_TRUE(c.inherited_pipes().empty());
  EXPECT_FALSE(c.detached_process());
  EXPECT_EQ(text(c),
            "context { environment : {  }, std_in : inherit_from_parent, std_out : "
            "inherit_from_parent, std_err : inherit_from_parent, directory : unspecified, "
            "user : unspecified, inherited_handles : {  }, detached_process : unspecified }");
}

TEST(Context, TextFormWithEveryKindOfField) {
  iopipe p(in_out);
  context c = with_env({{"PATH", "/bin"}, {"HOME", "/u"}});
  c.std_out(pipe_to(p)).std_err(merge_with_stdout()).directory(std::string("/tmp"));
  c.inherited_handles().insert(9);
  auto const h = p.device().handles();
  EXPECT_EQ(text(c),
            "context { environment : { HOME : /u, PATH : /bin }, std_in : "
            "inherit_from_parent, std_out : pipe_to pipe { source : " +
                std::to_string(h.read_handle()) + ", sink : " + std::to_string(h.write_handle()) +
                " }, std_err : merge_with_stdout, directory : \"/tmp\", user : "
                "unspecified, inherited_handles : { 9 }, detached_process : unspecified }");
  c.inherited_handles().insert(3);
  c.detached_process(false);
  std::string const t = text(c);
  EXPECT_NE(t.find("inherited_handles : { 3, 9 }"), std::string::npos) << t;
  EXPECT_EQ(t.substr(t.size() - 24), ", detached_process : 0 }");
  c.detached_process(true);
  EXPECT_EQ(text(c).substr(t.size() - 24), ", detached_process : 1 }");
}

// Descriptor numbers are written in decimal whatever the caller's stream is
// set to, and the stream's own settings are left as they were: a descriptor
// text written in hex would be read back as other descriptors.
TEST(Context, NumbersInTextFormsAreDecimalOnAnyStream) {
  iopipe p(in_out);
  context c = with_env({});
  c.std_out(pipe_to(p));
  c.inherited_handles().insert(10);
  c.inherited_handles().insert(255);
  std::string const plain = text(c);
  ASSERT_NE(plain.find("inherited_handles : { 10, 255 }"), std::string::npos) << plain;

  std::ostringstream os;
  os << std::hex << c << ' ' << 255;
  EXPECT_EQ(os.str(), plain + " ff");

  ku::sysdep::posix::iopipe_descriptor_impl const d(iopipe_handles(10, 11));
  std::ostringstream hex;
  hex << std::hex;
  d.serialize(hex);
  hex << ' ' << 255;
  EXPECT_EQ(hex.str(), "10 11 ff");
  EXPECT_EQ(iopipe_descriptor(hex.str()).handles(), iopipe_handles(10, 11));
}

TEST(Redirection, TextForms) {
  iopipe p(in_out);
  std::string const pipe_text = text(p.device());
  struct row {
    std::string printed, expected;
  };
  row const cases[] = {
      {text(inherit_from_parent()), "inherit_from_parent"},
      {text(pipe_to(p)), "pipe_to " + pipe_text},
      {text(pipe_from(p)), "pipe_from " + pipe_text},
      {text(overwrite_file("out.txt")), "overwrite_file \"out.txt\""},
      {text(read_from_file("a b/\"c\".txt")), "read_from_file \"a b/\"c\".txt\""},
      {text(append_to_file("/var/log/x")), "append_to_file \"/var/log/x\""},
      {text(merge_with_stdout()), "merge_with_stdout"},
      {text(discard()), "discard"},
      {text(stdout_redirection(discard())), "discard"},
      {text(stderr_redirection(append_to_file("l"))), "append_to_file \"l\""},
  };
  for (auto const& c : cases) EXPECT_EQ(c.printed, c.expected);
}

// The password shows only as a fixed mask that says nothing of its length.
TEST(Context, UserIsPrintedWithAMaskInPlaceOfThePassword) {
  std::vector<std::string> texts;
  for (std::string const& password :
       {std::string(), std::string("p"), std::string("hunter2"), std::string(300, 'q')}) {
    context c = with_env({});
    c.user("alice", password);
    std::string const t = text(c);
    if (password.size() > 1) {
      EXPECT_EQ(t.find(password), std::string::npos);
    }
    texts.push_back(t);
    EXPECT_EQ(boost::get<1>(*c.user()), password);  // kept for the launcher's check
  }
  for (auto const& t : texts) EXPECT_EQ(t, texts.front());
  EXPECT_NE(texts.front().find(", user : (alice ******), "), std::string::npos) << texts.front();

  context c = with_env({});
  c.user(boost::optional<context::user_type>(context::user_type("bob", "secret")));
  std::ostringstream os;
  os << boost::tuples::set_open('[') << boost::tuples::set_close(']')
     << boost::tuples::set_delimiter(',') << c;
  EXPECT_NE(os.str().find(", user : [bob,******], "), std::string::npos) << os.str();
  c.user(boost::none);
  EXPECT_FALSE(c.user());
}

TEST(Context, EqualityLooksAtEveryFieldButThePipes) {
  iopipe p(in_out);
  context const base = with_env({{"A", "1"}});
  context other = base;
  EXPECT_EQ(base, other);
  other.inherit_pipe(p, ios_base::in);
  EXPECT_EQ(base, other);
  EXPECT_FALSE(base < other || other < base);

  std::vector<context> changed(8, base);
  changed[0] = with_env({{"a", "1"}});  // names differ in case only
  changed[1].std_in(read_from_file("f"));
  changed[2].std_out(discard());
  changed[3].std_err(discard());
  changed[4].directory(std::string("/"));
  changed[5].user("u", "p");
  changed[6].inherited_handles().insert(4);
  changed[7].detached_process(false);
  for (auto const& c : changed) {
    EXPECT_FALSE(c == base) << text(c);
    EXPECT_TRUE(c != base);
    EXPECT_NE(c < base, base < c) << text(c);
  }
  context a = base, b = base;
  a.user("u", "one");
  b.user("u", "two");
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a < b);
}

// Each row is strictly less than the next: fields in order, unset before set,
// variants by alternative, then payload.
TEST(Context, OrderIsLexicographicOverTheFields) {
  iopipe p1(in_out), p2(in_out);
  bool const p1_first = p1.device() < p2.device();
  iopipe& lo = p1_first ? p1 : p2;
  iopipe& hi = p1_first ? p2 : p1;
  std::vector<context> rows;
  auto add = [&](auto&& change) {
    context c = with_env({{"B", "2"}});
    change(c);
    rows.push_back(c);
  };
  add([](context& c) { c.environment() = {{"A", "9"}}; });
  add([](context& c) { c.environment()["B"] = "1"; });
  add([](context&) {});
  add([](context& c) { c.detached_process(false); });
  add([](context& c) { c.detached_process(true); });
  add([](context& c) {
    c.inherited_handles() = {};
    c.inherited_handles().insert(1);
  });
  add([](context& c) {
    c.inherited_handles().insert(1);
    c.inherited_handles().insert(2);
  });
  add([](context& c) { c.inherited_handles().insert(2); });
  add([](context& c) { c.user("a", "z"); });
  add([](context& c) { c.user("b", "a"); });
  add([](context& c) { c.directory(std::string("/a")); });
  add([&](context& c) { c.std_err(pipe_to(lo)); });
  add([](context& c) { c.std_err(merge_with_stdout()); });
  add([&](context& c) { c.std_out(pipe_to(lo)); });
  add([&](context& c) { c.std_out(pipe_to(hi)); });
  add([](context& c) { c.std_out(overwrite_file("a")); });
  add([](context& c) { c.std_out(overwrite_file("b")); });
  add([](context& c) { c.std_out(append_to_file("a")); });
  add([](context& c) { c.std_out(discard()); });
  add([&](context& c) { c.std_in(pipe_from(lo)); });
  add([](context& c) { c.std_in(read_from_file("x")); });
  add([](context& c) { c.environment()["c"] = "0"; });      // longer after its prefix
  add([](context& c) { c.environment() = {{"a", "0"}}; });  // 'a' after 'B': bytes, not case
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows.size(); ++j) {
      EXPECT_EQ(rows[i] < rows[j], i < j) << i << " / " << j << "\n"
                                          << text(rows[i]) << "\n"
                                          << text(rows[j]);
      EXPECT_EQ(rows[i] == rows[j], i == j) << i << " / " << j;
    }
}

TEST(Context, CopiesOwnTheirHandleSetsAndSwapExchangesThem) {
  context a = with_env({{"X", "1"}});
  a.inherited_handles().insert(5);
  context b = a;
  b.inherited_handles().insert(6);
  EXPECT_EQ(a.inherited_handles(), (std::set<int>{5}));
  EXPECT_EQ(b.inherited_handles(), (std::set<int>{5, 6}));
  context c = with_env({});
  c = b;
  c.inherited_handles().erase(5);
  EXPECT_EQ(b.inherited_handles().size(), 2u);
  a.swap(b);
  EXPECT_EQ(a.inherited_handles(), (std::set<int>{5, 6}));
  EXPECT_EQ(b.inherited_handles(), (std::set<int>{5}));
  swap(a, c);
  EXPECT_EQ(a.inherited_handles(), (std::set<int>{6}));
  EXPECT_EQ(c.environment().count("X"), 1u);
}

TEST(Context, InheritPipeRecordsTheModeAndReturnsTheNamedEnds) {
  iopipe p(in_out);
  int const r = p.device().handles().read_handle();
  int const w = p.device().handles().write_handle();
  context c = with_env({});
  struct step {
    ios_base::openmode mode;
    std::string descriptor;
    std::size_t entries;
  };
  step const steps[] = {
      {ios_base::in, std::to_string(r) + " -1", 1},
      {ios_base::out, "-1 " + std::to_string(w), 1},
      {in_out | ios_base::app, std::to_string(r) + " " + std::to_string(w), 1},
      {ios_base::app, "-1 -1", 0},
      {ios_base::app, "-1 -1", 0},
  };
  for (auto const& s : steps) {
    EXPECT_EQ(std::string(c.inherit_pipe(p, s.mode)), s.descriptor);
    ASSERT_EQ(c.inherited_pipes().size(), s.entries);
    if (s.entries) {
      EXPECT_EQ(c.inherited_pipes().begin()->second, s.mode);
    }
  }
  p.close_for_write();
  EXPECT_EQ(std::string(c.inherit_pipe(p, in_out)), std::to_string(r) + " -1");
}

TEST(Context, InheritPipeFlushesFirst) {
  iopipe p(in_out);
  context c = with_env({});
  p << "before the child";
  c.inherit_pipe(p, ios_base::out);
  char buf[32];
  EXPECT_EQ(p.device().read(buf, sizeof buf), 16);

  // A flush that fails only in the stream's state still records the pipe;
  // one that throws leaves the record as it was.
  int const read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  iopipe bad(iopipe_descriptor("-1 " + std::to_string(read_only)));
  bad << "x";
  c.inherit_pipe(bad, ios_base::out);
  EXPECT_TRUE(bad.bad());
  EXPECT_EQ(c.inherited_pipes().count(bad.device()), 1u);
  bad.clear();
  bad.exceptions(ios_base::badbit);
  bad << "y";
  c.inherit_pipe(bad, ios_base::app);
  EXPECT_EQ(c.inherited_pipes().count(bad.device()), 0u);
  bad << "z";
  EXPECT_THROW(c.inherit_pipe(bad, ios_base::out), std::ios_base::failure);
  EXPECT_EQ(c.inherited_pipes().count(bad.device()), 0u);
}

TEST(Context, RedirectionsSharePipesWithTheirStream) {
  iopipe p(in_out);
  int r = -1;
  {
    context c = with_env({});
    {
      iopipe q(in_out);
      r = q.device().handles().read_handle();
      c.std_in(pipe_from(q));
    }
    EXPECT_NE(::fcntl(r, F_GETFD), -1);  // the context keeps the pipe open
    EXPECT_EQ(boost::get<pipe_from>(c.std_in()).device().handles().read_handle(), r);
  }
  EXPECT_EQ(::fcntl(r, F_GETFD), -1);
  EXPECT_TRUE(pipe_to(p) == pipe_to(p));
  iopipe other(in_out);
  EXPECT_FALSE(pipe_to(p) == pipe_to(other));
}

}  // namespace
