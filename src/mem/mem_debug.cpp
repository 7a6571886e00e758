/*
 * Offers the leak-check calls as free functions over one shared bridge object. Clearing the marker
 * starts a fresh recording session; count-and-tag then takes a snapshot, sorts it by stack and
 * keeps it as the tagged list; count-tagged refreshes the block counts of that list, and display
 * prints one entry by its index. The tagged sites and their counts are parallel vectors, so an
 * index means the same site in both. The pointer handed out for the counts belongs to the bridge
 * and holds only until a later call refills or clears them.
 */
#include "ku/mem/mem_debug.hpp"

#include "ku/sysdep/posix/output_file.hpp"

#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>

KU_CONSTINIT ku::util::atomic_singleton<VTnqBridge> bridge_inst_;

namespace {

// The clean-up warning of nqMemDebugClearMarker is still due.
std::atomic<bool> cleaning_warning{true};

// Read through secure_getenv: a set-user-id program never writes where its
// caller's environment points.
char const dump_variable[] = "VORTEN_QLEAKS_DUMP_FILE";

void write_symbolic(std::ostream& os, ku::diag::basic_stacktrace<48> const& trace) {
  os << ku::diag::symbolic;
  trace.format(os, nullptr);
}

// Recording off for a count, and on again however the count ends.
class recording_paused {
 public:
  explicit recording_paused(ku::mem::leaks::Session& s) : session_(s) { session_.observe(false); }
  // Resuming after the session was stopped has no effect, because the session combines the request
  // with its own ok flag.
  ~recording_paused() {
    try {
      session_.observe(true);
    } catch (...) {
      // observe only locks; nothing here can fail in practice.
    }
  }
  recording_paused(recording_paused const&) = delete;
  recording_paused& operator=(recording_paused const&) = delete;

 private:
  ku::mem::leaks::Session& session_;
};

// Throws when the value does not fit instead of truncating: with a 32-bit unsigned int, 4294967296
// raises an overflow error rather than becoming 0.
unsigned int site_count(std::size_t n) { return boost::numeric_cast<unsigned int>(n); }

}  // namespace

// Compares the stacks and ignores the block data, so the order of the sites does not depend on how
// much each one holds.
bool lessItem(ku::mem::leaks::callsite const& a, ku::mem::leaks::callsite const& b) {
  return a.first < b.first;
}

MyStacksDumper::MyStacksDumper() = default;

MyStacksDumper::~MyStacksDumper() {
  if (is_open()) {
    std::cerr << "Dumping QLEAKS. Closed " << name_ << std::endl;
    close();
  }
}

void MyStacksDumper::open() {
  // Without the variable the stream stays closed, and dump then returns at once for every site.
  char const* const name = ::secure_getenv(dump_variable);
  if (name == nullptr) return;
  name_ = name;
  int error = 0;
  try {
    int const fd = ku::sysdep::posix::open_output_file(name_);
    // Each count replaces the last one's dump: emptied here, where the file
    // is known to be our own regular file (the rules above never empty
    // another user's file). The stream reopens it through the descriptor,
    // never through the name, which could have been swapped meanwhile.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      static_cast<void>(::ftruncate(fd, 0));
    std::ofstream::open("/proc/self/fd/" + std::to_string(fd), std::ios::out | std::ios::app);
    // Read before the close below, which may change errno.
    error = errno;
    ::close(fd);
  } catch (boost::system::system_error const& e) {
    // Feeds the same report below as a failed stream open, so a bad dump file costs a message and
    // the count goes on.
    error = e.code().value();
  }
  if (!is_open()) {
    std::cerr << "Failed openning " << name_ << "; errno=" << error << std::endl;
    return;
  }
  std::cerr << "Dumping QLEAKS " << name_ << std::endl;
}

void MyStacksDumper::dump(ku::diag::basic_stacktrace<48> const& trace, unsigned long i) {
  if (!is_open()) return;
  // A blank line separates the entries; entry 0 starts the dump without one.
  if (i != 0) *this << '\n';
  *this << "QLEAKS CALLSITE " << i << '\n';
  write_symbolic(*this, trace);
  *this << '\n';
}

VTnqBridge::VTnqBridge() = default;
VTnqBridge::~VTnqBridge() = default;

void VTnqBridge::start_session() { session_ = ku::mem::leaks::Session::Create(); }

bool VTnqBridge::stop_session() { return session_ ? session_->stop() : false; }

bool VTnqBridge::quit_session() {
  bool const existed = static_cast<bool>(session_);
  // Destroying the session stops it first. The two lists go with it, so indexes from the old
  // session are refused by the display call.
  session_.reset();
  tagged_.clear();
  counts_.clear();
  return existed;
}

bool VTnqBridge::nqMemDebugClearMarker() {
  // The order of the operands matters: the old session is always dropped, and the one-time warning
  // is used up only when there was a session to drop.
  if (quit_session() && cleaning_warning.exchange(false))
    std::fputs("***VT_WARN: Cleaning LeakSession before start\n", stdout);
  start_session();
  return session_->observe(true);
}

unsigned int VTnqBridge::nqMemDebugCountAndTag(unsigned int** counts) {
  // The lists are filled only while a session exists and are cleared with it, so here the result
  // is 0 and the pointer must not be read.
  if (!session_) {
    *counts = counts_.data();
    return site_count(tagged_.size());
  }
  MyStacksDumper dumper;
  {
    // Pausing keeps the allocations made by the snapshot, the sort and the dump out of the
    // recording.
    recording_paused paused(*session_);
    session_->snapshot(tagged_);
    // Fixes the index of each site. The dump, the counts and the display call all use this order.
    std::sort(tagged_.begin(), tagged_.end(), lessItem);
    counts_.assign(tagged_.size(), 0);
    dumper.open();
    for (std::size_t i = 0; i < tagged_.size(); ++i) {
      dumper.dump(tagged_[i].first, i);
      counts_[i] = tagged_[i].second.live_blocks;
    }
    *counts = counts_.data();
  }
  return site_count(tagged_.size());
}

unsigned int VTnqBridge::nqMemDebugCountTagged(unsigned int** counts) {
  if (session_) {
    recording_paused paused(*session_);
    std::vector<ku::mem::leaks::callsite> fresh;
    session_->snapshot(fresh);
    // Looks the tagged stacks up in a fresh snapshot. The tagged list itself stays as it is, so
    // indexes remain valid and sites that appeared since tagging are left out. With tagged counts
    // 3 and 5, and a fresh snapshot that holds just the second stack with 7 blocks, the counts
    // become 0 and 7.
    std::map<ku::diag::basic_stacktrace<48>, std::uint32_t> live;
    for (auto const& site : fresh) live.emplace(site.first, site.second.live_blocks);
    for (std::size_t i = 0; i < tagged_.size(); ++i) {
      auto const found = live.find(tagged_[i].first);
      counts_[i] = found == live.end() ? 0 : found->second;
    }
  }
  *counts = counts_.data();
  return site_count(tagged_.size());
}

void VTnqBridge::nqMemDebugDispTaggedCallSite(unsigned int index) {
  // Also catches the empty list, where even index 0 is out of range.
  if (index >= tagged_.size()) {
    std::cout << "VT_WARN: No call sites tagged or invalid tagged call site index." << std::endl;
    return;
  }
  // A stopped session has nothing to pause, but its tagged sites can still be printed.
  std::optional<recording_paused> paused;
  if (session_ && session_->isOK()) paused.emplace(*session_);
  // The count may be newer than the sizes: nqMemDebugCountTagged refreshes the counts, while the
  // smallest and largest size stay those of the last tagging.
  unsigned int const c = counts_[index];
  ku::mem::leaks::CSinfo const& info = tagged_[index].second;
  std::cout << boost::format("%1%. Found %2% block%3% (%4%, %5%) in use") % index % c %
                   (c > 1 ? "s" : "") % info.smallest_size % info.largest_size
            << "\n\n";
  write_symbolic(std::cout, tagged_[index].first);
  std::cout << "\n\n";
}

int VTnqBridge::nqCheckMallocQuitLeaks() { return quit_session() ? 1 : 0; }

// Unlike quitting, stopping keeps the session and its lists, so counts can still be taken
// afterwards. The result is 0 when there is no session.
int VTnqBridge::nqCheckMallocStopLeaks() { return stop_session() ? 1 : 0; }

bool nqMemDebugClearMarker() { return bridge_inst_.instance().nqMemDebugClearMarker(); }

unsigned int nqMemDebugCountAndTag(unsigned int** counts) {
  return bridge_inst_.instance().nqMemDebugCountAndTag(counts);
}

unsigned int nqMemDebugCountTagged(unsigned int** counts) {
  return bridge_inst_.instance().nqMemDebugCountTagged(counts);
}

void nqMemDebugDispTaggedCallSite(unsigned int index) {
  bridge_inst_.instance().nqMemDebugDispTaggedCallSite(index);
}

int nqCheckMallocQuitLeaks() { return bridge_inst_.instance().nqCheckMallocQuitLeaks(); }

int nqCheckMallocStopLeaks() { return bridge_inst_.instance().nqCheckMallocStopLeaks(); }
