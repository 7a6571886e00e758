// Forking while other threads log.
//
// A thread inside the logging core when another forks leaves the core's
// locks held for ever in the child: a record being opened holds the core's
// reader-writer lock, a set_destination holds the administrator's lock and,
// for a moment, the core's lock exclusively. The child, whose own
// set_destination needs both, would wait for a thread it does not have.
//
// So this library enters the core only inside a core_section: the
// administrator's locked operations and its construction, and the loggers'
// opening and pushing of records. fork's prepare handler waits until no
// thread is inside one; a section begun meanwhile waits until the fork is
// done. In the child no thread of ours is inside the core, so the core, the
// administrators' locks and the push-ordering lock are free, and the child
// can make its own sinks.
//
// Every fork of the process waits so, child launches included: for as long
// as the sections then running take, never for a record's caller-side
// streaming, which runs outside them.
//
// Sections nest on one thread. They must not wait for a thread that may be
// about to begin a section, except a sink's own thread (a file sink's thread
// never begins one). A fork from inside a section (a test sink that forks)
// cannot wait for itself: it goes on without the guarantee.
//
// The handlers are installed on the first section, after those of the file
// opening (sysdep/posix/output_file.hpp), whose lock a section may wait for
// through a sink's thread: fork runs the later-installed prepare handler
// first, so the sections are drained before that lock is taken.
#ifndef KU_LOG_FORK_GATE_HPP
#define KU_LOG_FORK_GATE_HPP

namespace ku {
namespace log {
namespace detail {

class core_section {
 public:
  core_section() noexcept;
  ~core_section();
  core_section(core_section const&) = delete;
  core_section& operator=(core_section const&) = delete;
};

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif
