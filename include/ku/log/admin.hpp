// The logging administrator: the one process-wide owner of diagnostic logging.
//
// It lives in the process context under admin::key(); the first diagnostic
// logger constructed in the process looks it up and so creates it. Created,
// it reads QZ_DIAGNOSTIC_SPEC into the event mask (which event types are
// logged) and, when that selects anything, QZ_DIAGNOSTIC_DEST into sinks
// (where records go):
//
//   QZ_DIAGNOSTIC_SPEC="info,warning,error" QZ_DIAGNOSTIC_DEST="file=/var/tmp/app.log"
//
// "file" alone writes "vorten_dbg_<pid>.log" in VORTEN_LOG_DIR, else HOME,
// else /tmp. In a set-user-id or set-group-id process none of these four
// variables is taken from the environment. Both strings may be changed at
// run time; set_destination replaces every file sink: the new sinks take
// over before the old ones go, so a record logged before, during or after
// the switch is in the files of exactly one of the two destinations. A file
// that the new destination names again keeps its sink, so its line ids
// ascend across the switch as everywhere else. A string accepted only in
// part configures what it could and the call returns false.
//
// Every record accepted by a file sink reaches its file: on set_destination,
// on the administrator's destruction and at normal process exit the sinks
// write out what they hold. A file this process has written to is never
// emptied again (set_destination(get_destination()) keeps it). In a shared
// directory such as /tmp the file is never opened through a link nor when
// another user owns it. A file that cannot be opened or written never ends
// the process; what failed is said once on standard error. A forked child
// does not inherit the parent's file sinks (their threads are not in the
// child): its records go nowhere until it calls set_destination, which it
// may do whatever the parent's threads were logging at the fork.
//
// Locks: the process context's mutex, then the administrator's, then the
// logging core's. Test sinks' filters and backends must not call back into
// the administrator or the process context.
#ifndef KU_LOG_ADMIN_HPP
#define KU_LOG_ADMIN_HPP

#include "ku/config.hpp"

#include <boost/log/detail/config.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace boost {
BOOST_LOG_OPEN_NAMESPACE
class core;
namespace sinks {
class basic_sink_frontend;
}
BOOST_LOG_CLOSE_NAMESPACE
}  // namespace boost

namespace ku {
namespace state {
class key;  // ku/state/key.hpp
}  // namespace state

namespace log {

class KU_API admin {
 public:
  class admin_impl_base;

  static char const* const DIAGNOSTIC_DOMAIN;  // "ku::log::diagnostic"
  static char const* const ENABLE_SPEC_ENV;    // "QZ_DIAGNOSTIC_SPEC"
  static char const* const DEST_SPEC_ENV;      // "QZ_DIAGNOSTIC_DEST"

  // Reads the environment and sets up the sinks it names.
  admin();
  // Writes out and removes every file sink; what that throws passes on,
  // after the implementation is destroyed.
  ~admin() noexcept(false);
  admin(admin const&) = delete;
  admin& operator=(admin const&) = delete;

  // The administrator's PROCESS key; every call returns the same key.
  static state::key key();

  boost::shared_ptr<boost::log::core> core() const;

  // Sets the event mask from a selection string; true when all of it was read.
  bool set_specification(std::string const& spec);
  // The part of the last selection string that was read.
  std::string get_specification() const;
  // Replaces the file sinks by those of a destination string; true when all
  // of it was read.
  bool set_destination(std::string const& dest);
  std::string get_destination() const;

  // A caller-made sink that gets the diagnostic filter (and no line format);
  // remove it before the administrator is destroyed, which otherwise detaches
  // it from the core.
  void add_test_sink_(boost::shared_ptr<boost::log::sinks::basic_sink_frontend> const& sink);
  void remove_test_sink_(boost::shared_ptr<boost::log::sinks::basic_sink_frontend> const& sink);

  // Returns once no other thread is inside a locked operation of the
  // administrator. It does not wait for the sinks' queues.
  void flush_diagnostic_sinks();

 private:
  std::unique_ptr<admin_impl_base> impl_;
};

}  // namespace log
}  // namespace ku

#endif
