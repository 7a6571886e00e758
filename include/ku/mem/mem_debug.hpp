// The memory-debug entry points: leak tracking driven by six free functions.
//
//   nqMemDebugClearMarker();                    // a new session, recording
//   run_the_suspect();
//   unsigned* counts;
//   unsigned n = nqMemDebugCountAndTag(&counts);  // tag the live call sites
//   for (unsigned i = 0; i < n; ++i)
//     if (counts[i] > 0) nqMemDebugDispTaggedCallSite(i);  // count and stack
//   nqMemDebugCountTagged(&counts);             // later: recount the same sites
//   nqCheckMallocQuitLeaks();                   // end the session, drop the tags
//
// They need leak checking on ("VORTEN_MEM_MGR=debug" with the
// instrumentation library preloaded); otherwise nqMemDebugClearMarker
// throws ku::mem::leaks::NotAvailable. Counting switches recording off while
// it runs, so the bookkeeping of the count is never counted itself. With
// "VORTEN_QLEAKS_DUMP_FILE" naming a file, each count also writes every
// tagged site's symbolic stack there, replacing the last count's. The file
// is opened as the log files are: in a directory others can write, never
// through a symbolic link or a second name of a file and never another
// user's file; a FIFO without a reader fails at once; a new file gets mode
// 0600 (its addresses reveal the layout of the process); another user's
// file is never emptied. A set-user-id program ignores the variable.
//
// Without a session (before the first nqMemDebugClearMarker, after
// nqCheckMallocQuitLeaks) the counts are 0 and nothing is written. The
// address stored through `counts` stays valid until the next call that
// changes the tags. The state lives in one process-wide VTnqBridge that is
// never destroyed; the entry points take no lock: call them from one thread
// at a time.
#ifndef KU_MEM_MEM_DEBUG_HPP
#define KU_MEM_MEM_DEBUG_HPP

#include "ku/config.hpp"
#include "ku/diag/stacktrace.hpp"
#include "ku/mem/leaks_observer.hpp"
#include "ku/mem/leaks_session.hpp"
#include "ku/util/atomic_singleton.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Orders tagged sites by their traces alone (the trace's own order).
KU_API bool lessItem(ku::mem::leaks::callsite const& a, ku::mem::leaks::callsite const& b);

// The dump file of one count: closed, and every dump a no-op, while
// VORTEN_QLEAKS_DUMP_FILE is unset or the file cannot be opened.
class KU_API MyStacksDumper : public std::ofstream {
 public:
  MyStacksDumper();
  // Writes "Dumping QLEAKS. Closed <name>" to standard error when open.
  ~MyStacksDumper() override;

  // Opens (and truncates) the file the variable names; writes "Dumping
  // QLEAKS <name>" or "Failed openning <name>; errno=<n>" to standard error.
  void open();
  // "QLEAKS CALLSITE <i>" and the trace in symbolic form, a blank line
  // before every site but the first.
  void dump(ku::diag::basic_stacktrace<48> const& trace, unsigned long i);

 private:
  std::string name_;
};

class KU_API VTnqBridge {
 public:
  VTnqBridge();
  ~VTnqBridge();
  VTnqBridge(VTnqBridge const&) = delete;
  VTnqBridge& operator=(VTnqBridge const&) = delete;

  bool nqMemDebugClearMarker();
  unsigned int nqMemDebugCountAndTag(unsigned int** counts);
  unsigned int nqMemDebugCountTagged(unsigned int** counts);
  void nqMemDebugDispTaggedCallSite(unsigned int index);
  int nqCheckMallocQuitLeaks();
  int nqCheckMallocStopLeaks();

  // A new session replaces the current one (NotAvailable passes on).
  void start_session();
  // False without a session, else the session's stop().
  bool stop_session();
  // Ends the session and drops the tags; whether there was a session.
  bool quit_session();

 private:
  std::unique_ptr<ku::mem::leaks::Session> session_;
  std::vector<ku::mem::leaks::callsite> tagged_;
  std::vector<unsigned int> counts_;
};

KU_API extern ku::util::atomic_singleton<VTnqBridge> bridge_inst_;

KU_API bool nqMemDebugClearMarker();
KU_API unsigned int nqMemDebugCountAndTag(unsigned int** counts);
KU_API unsigned int nqMemDebugCountTagged(unsigned int** counts);
KU_API void nqMemDebugDispTaggedCallSite(unsigned int index);
KU_API int nqCheckMallocQuitLeaks();
KU_API int nqCheckMallocStopLeaks();

#endif
