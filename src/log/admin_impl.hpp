// The logging administrator's implementation.
//
// Design notes:
//  * Lock order: the process context's mutex (held while the administrator is
//    created), then a core section (fork_gate.hpp), then lock_, then the lock that orders pushes
//    (own records are written under lock_; see line_numbering.hpp), then the logging core's and the
//    sinks' own locks. Nothing that runs under the core's or a sink's locks (filters, the line
//    format, backends, exception handlers) takes lock_ or the process context's mutex, so stopping
//    a sink's thread under lock_ cannot deadlock.
//  * The event mask is written only under lock_ and read without a lock by
//    every filter on every record.
//  * set_destination makes the new file sinks before the old ones go, and
//    hands records over from one generation to the next by sink epochs
//    (sink_epoch.hpp): every record reaches the files of exactly one.
//  * A file has one sink at a time. A destination naming a file that a sink
//    still writes (one of the previous generation, or a retired one that
//    records of an earlier generation may still reach) takes that sink into
//    the new generation instead of making a second one: only that sink's
//    thread writes the file, in push order, so its line ids ascend across
//    the switch. It opens the file again by its name, as a new sink would,
//    and the switch writes out what it holds.
//  * A file sink that leaves the core keeps running, kept with the epochs
//    of the generations it served, while records opened for it may still be
//    pushed; each later switch writes out what reached it and closes its
//    file (a later record opens it again). Once no record holds any of its
//    epochs it is shut down: stopping its thread, then writing out what is
//    still queued, in that order (a stopped asynchronous frontend alone
//    drops its queue).
//  * A sink's thread exists only in the process that made it. After fork the
//    child abandons the inherited frontends without touching them: stopping or
//    flushing them would wait for a thread that is not there.
#ifndef KU_LOG_ADMIN_IMPL_HPP
#define KU_LOG_ADMIN_IMPL_HPP

#include "ku/log/admin.hpp"
#include "ku/log/event_types.hpp"
#include "log/grammars.hpp"
#include "log/log_file_sink.hpp"
#include "log/sink_epoch.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/optional/optional.hpp>
#include <boost/thread/mutex.hpp>

#include <sys/types.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace ku {
namespace log {

class admin::admin_impl_base {
 public:
  using file_sink = detail::log_file_sink;
  using sink_frontend = boost::log::sinks::basic_sink_frontend;

  static char const* const DIAGNOSTIC_DOMAIN;
  static char const* const ENABLE_SPEC_ENV;
  static char const* const DEST_SPEC_ENV;

  admin_impl_base();
  virtual ~admin_impl_base();
  admin_impl_base(admin_impl_base const&) = delete;
  admin_impl_base& operator=(admin_impl_base const&) = delete;

  void start();
  void stop();

  boost::shared_ptr<boost::log::core> core() const;
  bool set_specification(std::string const& spec);
  std::string get_specification() const;
  bool set_destination(std::string const& dest);
  std::string get_destination() const;
  void add_test_sink(boost::shared_ptr<sink_frontend> const& sink);
  void remove_test_sink(boost::shared_ptr<sink_frontend> const& sink);
  void flush_diagnostic_sinks();
  std::string get_default_logfilename() const;

  // The diagnostic filter for the current mask, on any sink.
  void init_filter(sink_frontend& sink) const;
  // The line format; the frontend formats, on the sink's thread.
  void init_format(file_sink& sink) const;

  // Writes out and removes every file sink; at process exit.
  void drain_at_exit();
  // The event types this administrator lets through the loggers' quick test.
  unsigned int gate() const { return gate_.load(std::memory_order_acquire); }

 protected:
  virtual void clear_all_sinks();
  virtual void update_filters();
  virtual void init_debug_sink();
  virtual void init_file_sink(boost::optional<std::string> name);
  virtual void init_syslog_sink();
  virtual void compose_sysdep_default_logfilename(boost::filesystem::path& directory,
                                                  boost::format& name) const = 0;

  // An own record on the channel "ku::log", written only when a sink takes it.
  void write(logging_event_types type, std::string const& text);
  // Recomputes gate() after a change of mask or sinks; lock_ held.
  void refresh_gate();

 private:
  class destination_adapter;
  struct shutdown_sink;
  class locked;

  // A file sink of an earlier generation that records opened then may
  // still reach; it may be in the current generation again.
  struct kept_sink {
    boost::shared_ptr<file_sink> sink;
    std::vector<detail::sink_epoch_ptr> epochs;  // of the generations it served
    pid_t pid;                                   // the process whose thread feeds it
  };

  // The filter of a file sink of the current generation; `also`, when not 0,
  // is the previous generation's epoch, for a sink that stays in the core.
  void init_file_filter(file_sink& sink, std::uint64_t also = 0) const;
  // Lets the pending epoch of the sinks being made take over, once.
  void take_over();
  // Starts a switch: the current sinks become the previous generation.
  void begin_switch();
  // The sink of this process that writes `file` and is in no generation
  // being made, or null; the bool says whether it is in the core still.
  std::pair<boost::shared_ptr<file_sink>, bool> take_sink_of(std::string const& file);
  // Ends a switch: the pending epoch takes over (when no new sink did), the
  // previous sinks not taken into the new generation leave the core.
  void retire();
  // Writes out what reached the kept sinks; shuts down those out of the
  // core that no record can reach any more, or all of those when `all`.
  void sweep_kept(bool all);

  using own_logger =
      boost::log::sources::severity_channel_logger_mt<logging_event_types, std::string>;

  own_logger logger_;
  mutable boost::mutex lock_;
  std::atomic<unsigned int> mask_{0};
  std::string specification_;
  std::string destination_;
  std::vector<boost::shared_ptr<file_sink>> file_sinks_;
  std::vector<boost::shared_ptr<sink_frontend>> test_sinks_;
  pid_t sinks_pid_;  // the process whose threads feed file_sinks_
  std::atomic<unsigned int> gate_{0};
  detail::sink_epochs epochs_;
  std::uint64_t sinks_epoch_ = 0;      // the epoch of file_sinks_
  detail::sink_epoch_ptr pending_;     // that epoch until it takes over
  detail::sink_epoch_ptr superseded_;  // the epoch it took over from
  // The generation being replaced, while a switch runs.
  std::vector<boost::shared_ptr<file_sink>> previous_;
  pid_t previous_pid_ = 0;
  std::uint64_t previous_epoch_ = 0;
  std::vector<kept_sink> kept_;
};

namespace detail {
namespace posix {

class admin_impl final : public admin::admin_impl_base {
 public:
  ~admin_impl() override;

 protected:
  void clear_all_sinks() override;
  void update_filters() override;
  void init_syslog_sink() override;
  void compose_sysdep_default_logfilename(boost::filesystem::path& directory,
                                          boost::format& name) const override;
};

}  // namespace posix

// The environment as the administrator reads it: nothing in a set-user-id or
// set-group-id process, where these variables come from whoever started it.
boost::optional<std::string> read_environment(char const* name);

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif
