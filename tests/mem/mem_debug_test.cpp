// The memory-debug entry points over the memory manager, with a stand-in
// instrumentation library whose events the tests raise by hand. The call
// stacks are made up, so the dynamic linker places none of their frames and
// every symbolic line is the bare "[  i] 0x..." prefix: whole outputs and
// dump files compare byte for byte.
#include "ku/mem/mem_debug.hpp"

#include "ku/app/init.hpp"
#include "mem/leaks_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using ku_test::addr;
using ku_test::fake_stack;

bool const library_present = (fake_kvo::install(), true);

// The symbolic lines of a stack no image holds.
std::string lines_of(fake_stack const& s) {
  std::string text;
  char line[64];
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    std::snprintf(line, sizeof line, "[%3zu] 0x%016lx\n", i,
                  reinterpret_cast<unsigned long>(s.frames[i]));
    text += line;
  }
  return text;
}

template <class F>
std::string stdout_of(F body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

template <class F>
std::string stderr_of(F body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

std::string contents(std::string const& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MemDebug : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_present);
    ::setenv("VORTEN_MEM_MGR", "debug", 1);
    ::unsetenv("VORTEN_QLEAKS_DUMP_FILE");
    guard_.reset(new ku::app::init());
  }
  void TearDown() override {
    nqCheckMallocQuitLeaks();
    guard_.reset();
  }

  // Sites a (2 blocks: 16 and 64 bytes) and b (1 block of 8), in trace order.
  void plant() {
    ku_test::raise_malloc(addr(0x10), 16, a);
    ku_test::raise_malloc(addr(0x20), 64, a);
    ku_test::raise_malloc(addr(0x30), 8, b);
  }

  fake_stack const a{0x1000, 3}, b{0x2000, 2};
  std::unique_ptr<ku::app::init> guard_;
};

TEST_F(MemDebug, WithoutASessionNothingIsCountedOrShown) {
  EXPECT_EQ(stdout_of([] { nqMemDebugDispTaggedCallSite(0); }),
            "VT_WARN: No call sites tagged or invalid tagged call site index.\n");
  unsigned* counts = reinterpret_cast<unsigned*>(this);
  ::setenv("VORTEN_QLEAKS_DUMP_FILE", "/nonexistent/dump", 1);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(nqMemDebugCountAndTag(&counts), 0u); }), "");
  EXPECT_EQ(nqMemDebugCountTagged(&counts), 0u);
  EXPECT_EQ(nqCheckMallocStopLeaks(), 0);
  EXPECT_EQ(nqCheckMallocQuitLeaks(), 0);
}

TEST_F(MemDebug, CountsTagsAndShowsTheLiveCallSites) {
  EXPECT_EQ(stdout_of([] { EXPECT_FALSE(nqMemDebugClearMarker()); }),
            "\n***VT_INFO: FIRST LeaksSession created.\n\n");
  plant();
  unsigned* counts = nullptr;
  std::string err = stderr_of([&] { EXPECT_EQ(nqMemDebugCountAndTag(&counts), 2u); });
  EXPECT_EQ(err, "") << "no dump file named";
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(stdout_of([] { nqMemDebugDispTaggedCallSite(0); }),
            "0. Found 2 blocks (16, 64) in use\n\n" + lines_of(a) + "\n\n");
  EXPECT_EQ(stdout_of([] { nqMemDebugDispTaggedCallSite(1); }),
            "1. Found 1 block (8, 8) in use\n\n" + lines_of(b) + "\n\n");
  EXPECT_EQ(stdout_of([] { nqMemDebugDispTaggedCallSite(2); }),
            "VT_WARN: No call sites tagged or invalid tagged call site index.\n");

  // Recounting keeps the tagged sites: b's last block went, a third site
  // came; the shown sizes are those of the tagging.
  ku_test::raise_free(addr(0x30));
  ku_test::raise_free(addr(0x10));
  ku_test::raise_malloc(addr(0x40), 100, fake_stack(0x3000));
  EXPECT_EQ(nqMemDebugCountTagged(&counts), 2u);
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(counts[1], 0u);
  EXPECT_EQ(stdout_of([] { nqMemDebugDispTaggedCallSite(0); }),
            "0. Found 1 block (16, 64) in use\n\n" + lines_of(a) + "\n\n");
  EXPECT_EQ(stdout_of([] { nqMemDebugDispTaggedCallSite(1); }),
            "1. Found 0 block (8, 8) in use\n\n" + lines_of(b) + "\n\n");

  // Still recording after the counts.
  ku_test::raise_malloc(addr(0x50), 32, a);
  EXPECT_EQ(nqMemDebugCountAndTag(&counts), 2u);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[1], 1u);
}

TEST_F(MemDebug, StoppingKeepsTheTagsAndQuittingDropsThem) {
  nqMemDebugClearMarker();
  plant();
  unsigned* counts = nullptr;
  nqMemDebugCountAndTag(&counts);
  EXPECT_EQ(nqCheckMallocStopLeaks(), 1);
  EXPECT_EQ(nqCheckMallocStopLeaks(), 1) << "a stopped session stops again";
  ku_test::raise_malloc(addr(0x60), 8, b);  // no longer seen
  EXPECT_EQ(nqMemDebugCountTagged(&counts), 2u);
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(stdout_of([] { nqMemDebugDispTaggedCallSite(1); }),
            "1. Found 1 block (8, 8) in use\n\n" + lines_of(b) + "\n\n");
  EXPECT_EQ(nqCheckMallocQuitLeaks(), 1);
  EXPECT_EQ(nqCheckMallocQuitLeaks(), 0);
  EXPECT_EQ(nqMemDebugCountTagged(&counts), 0u);
  EXPECT_EQ(stdout_of([] { nqMemDebugDispTaggedCallSite(0); }),
            "VT_WARN: No call sites tagged or invalid tagged call site index.\n");
}

TEST_F(MemDebug, ANewMarkerWarnsOnceThatItEndsTheLastSession) {
  std::string const out = stdout_of([] {
    nqMemDebugClearMarker();
    nqMemDebugClearMarker();
    nqMemDebugClearMarker();
    nqCheckMallocQuitLeaks();
    nqMemDebugClearMarker();
  });
  std::string const warning = "***VT_WARN: Cleaning LeakSession before start\n";
  ASSERT_THAT(out, testing::EndsWith(warning));
  EXPECT_EQ(out.find(warning), out.size() - warning.size()) << "once only";
  // The new session starts empty and recording.
  ku_test::raise_malloc(addr(0x10), 16, a);
  unsigned* counts = nullptr;
  EXPECT_EQ(nqMemDebugCountAndTag(&counts), 1u);
}

TEST_F(MemDebug, WithoutLeakCheckingTheMarkerThrowsAndTheOldSessionIsGone) {
  nqMemDebugClearMarker();
  plant();
  guard_.reset();
  ::setenv("VORTEN_MEM_MGR", "release", 1);
  guard_.reset(new ku::app::init());
  EXPECT_THROW(nqMemDebugClearMarker(), ku::mem::leaks::NotAvailable);
  EXPECT_EQ(nqCheckMallocQuitLeaks(), 0);
}

class MemDebugDump : public MemDebug {
 protected:
  void SetUp() override {
    MemDebug::SetUp();
    char dir[] = "/tmp/ku_dump_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    MemDebug::TearDown();
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

TEST_F(MemDebugDump, EachCountWritesEveryTaggedSiteReplacingTheLastDump) {
  std::string const path = dir_ + "/leaks.txt";
  ::setenv("VORTEN_QLEAKS_DUMP_FILE", path.c_str(), 1);
  nqMemDebugClearMarker();
  plant();
  unsigned* counts = nullptr;
  EXPECT_EQ(stderr_of([&] { nqMemDebugCountAndTag(&counts); }),
            "Dumping QLEAKS " + path + "\nDumping QLEAKS. Closed " + path + "\n");
  EXPECT_EQ(contents(path), "QLEAKS CALLSITE 0\n" + lines_of(a) + "\n" + "\nQLEAKS CALLSITE 1\n" +
                                lines_of(b) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ku_test::raise_free(addr(0x30));
  nqMemDebugCountAndTag(&counts);
  EXPECT_EQ(contents(path), "QLEAKS CALLSITE 0\n" + lines_of(a) + "\n");
}

// Names planted in a directory others can write (/tmp) are refused; the
// count goes on without a dump.
TEST_F(MemDebugDump, APlantedNameInASharedDirectoryIsRefused) {
  std::string const target = dir_ + "/target";
  { std::ofstream(target) << "precious\n"; }
  struct planted {
    char const* kind;
    int (*make)(char const* target, char const* name);
    int errno_value;
  };
  for (planted const &p :
       {planted{"symlink", [](char const*t, char const*n) { return ::symlink(t, n); }, ELOOP},
        planted{"hardlink", [](char const*t, char const*n) { return ::link(t, n); }, EMLINK},
        planted{"fifo", [](char const*, char const*n) { return ::mkfifo(n, 0600); }, ENXIO}}) {
    SCOPED_TRACE(p.kind);
    std::string const name =
        "/tmp/ku_dump_" + std::string(p.kind) + "_" + std::to_string(::getpid());
    ::unlink(name.c_str());
    ASSERT_EQ(p.make(target.c_str(), name.c_str()), 0);
    ::setenv("VORTEN_QLEAKS_DUMP_FILE", name.c_str(), 1);
    nqMemDebugClearMarker();
    plant();
    unsigned* counts = nullptr;
    unsigned n = 0;
    EXPECT_EQ(stderr_of([&] { n = nqMemDebugCountAndTag(&counts); }),
              "Failed openning " + name + "; errno=" + std::to_string(p.errno_value) + "\n");
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(counts[0], 2u);
    ::unlink(name.c_str());
  }
  EXPECT_EQ(contents(target), "precious\n");
}

}  // namespace
