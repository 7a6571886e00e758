#include "log/admin_impl.hpp"

#include "ku/log/domain_attribute.hpp"
#include "log/admin_registry.hpp"
#include "log/fork_gate.hpp"
#include "log/line_numbering.hpp"
#include "log/record_format.hpp"

#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/named_scope.hpp>
#include <boost/log/core.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace ku {
namespace log {

namespace blog = boost::log;

char const* const admin::admin_impl_base::DIAGNOSTIC_DOMAIN = detail::kDiagnosticDomain;
char const* const admin::admin_impl_base::ENABLE_SPEC_ENV = "QZ_DIAGNOSTIC_SPEC";
char const* const admin::admin_impl_base::DEST_SPEC_ENV = "QZ_DIAGNOSTIC_DEST";

namespace detail {

boost::optional<std::string> read_environment(char const* name) {
  if (char const* value = ::secure_getenv(name)) return std::string(value);
  return boost::none;
}

namespace {

// Boost.Log prints every record to std::clog while its core has no sink at
// all. This sink, attached once for good, accepts nothing: with no sink of
// ours, records go nowhere.
class refusing_sink : public blog::sinks::sink {
 public:
  refusing_sink() : sink(false) {}
  bool will_consume(blog::attribute_value_set const&) override { return false; }
  void consume(blog::record_view const&) override {}
  bool try_consume(blog::record_view const&) override { return true; }
  void flush() override {}
};

void set_up_core() {
  auto core = blog::core::get();
  core->add_sink(boost::make_shared<refusing_sink>());
  // "ThreadID" as boost::thread::id and "LineID" numbered in push order;
  // add_common_attributes keeps a name that is already there.
  core->add_global_attribute("LineID", make_line_id_attribute());
  core->add_global_attribute("ThreadID",
                             blog::attributes::make_function(&boost::this_thread::get_id));
}

// Reports, once per file, the first failure on the sink's thread; the record
// concerned is dropped and the sink goes on with the next one.
class report_once {
 public:
  explicit report_once(std::string file) : state_(boost::make_shared<state>(std::move(file))) {}

  void operator()() const noexcept {
    if (state_->reported.exchange(true)) return;
    std::string what = "unknown error";
    try {
      throw;
    } catch (std::exception const& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "ku::log: log file %s: %s (records that cannot be written are dropped)\n",
                 state_->file.c_str(), what.c_str());
    std::fflush(stderr);
  }

 private:
  struct state {
    explicit state(std::string f) : file(std::move(f)) {}
    std::string const file;
    std::atomic<bool> reported{false};
  };
  boost::shared_ptr<state> state_;
};

}  // namespace
}  // namespace detail

// The destination grammar's actions, sent to the administrator's virtual
// operations so that the concrete administrator's overrides run.
class admin::admin_impl_base::destination_adapter final : public detail::destination_handler {
 public:
  explicit destination_adapter(admin_impl_base* self) : self_(self) {}
  void init_debug_sink() override { self_->init_debug_sink(); }
  void init_file_sink(boost::optional<std::string> name) override {
    self_->init_file_sink(std::move(name));
  }
  void init_syslog_sink() override { self_->init_syslog_sink(); }

 private:
  admin_impl_base* const self_;
};

namespace {

// A sink whose thread lives in the parent only: kept untouched, for ever,
// rather than wait for that thread in stop, flush or destruction.
template <class Sink>
void abandon(boost::shared_ptr<Sink> const& sink) {
  static auto* const abandoned = new std::vector<boost::shared_ptr<Sink>>;
  abandoned->push_back(sink);
}

}  // namespace

struct admin::admin_impl_base::shutdown_sink {
  bool inherited;

  void operator()(boost::shared_ptr<file_sink> const& sink) const {
    blog::core::get()->remove_sink(sink);
    if (inherited) return abandon(sink);
    sink->stop();
    sink->flush();
    sink->release_fed_records();
  }
};

// The administrator's lock, taken inside a core section so that no thread
// holds it at fork (fork_gate.hpp).
class admin::admin_impl_base::locked {
 public:
  explicit locked(admin_impl_base const& self) : lock_(self.lock_) {}

 private:
  detail::core_section section_;
  boost::lock_guard<boost::mutex> lock_;
};

admin::admin_impl_base::admin_impl_base()
    : logger_(blog::keywords::channel = std::string("ku::log")), sinks_pid_(::getpid()) {
  detail::core_section section;
  static bool const core_ready = (detail::set_up_core(), true);
  (void)core_ready;
  blog::add_common_attributes();
  blog::core::get()->add_global_attribute("Scope", blog::attributes::named_scope());
  logger_.add_attribute(detail::kDomainAttributeName,
                        detail::domain_attribute_traits<char>::type(DIAGNOSTIC_DOMAIN));
  detail::register_admin(this);
}

admin::admin_impl_base::~admin_impl_base() {
  // A test sink's filter reads mask_: it must not outlive it in the core.
  detail::core_section section;
  auto core = blog::core::get();
  for (auto const& sink : test_sinks_) core->remove_sink(sink);
  detail::unregister_admin(this);
}

void admin::admin_impl_base::start() {
  auto const spec = detail::read_environment(ENABLE_SPEC_ENV);
  if (!spec) return;
  set_specification(*spec);
  if (mask_.load(std::memory_order_acquire) == 0) return;
  if (auto const dest = detail::read_environment(DEST_SPEC_ENV)) set_destination(*dest);
  write(info, "Diagnostic logging enabled & configured");
}

void admin::admin_impl_base::stop() {
  locked lock(*this);
  clear_all_sinks();
  refresh_gate();
}

boost::shared_ptr<blog::core> admin::admin_impl_base::core() const { return blog::core::get(); }

bool admin::admin_impl_base::set_specification(std::string const& spec) {
  locked lock(*this);
  unsigned int mask = 0;
  auto const outcome = detail::parse_selection(spec, mask);
  mask_.exchange(mask, std::memory_order_acq_rel);
  write(info, "Diagnostic logging specification: " + spec);
  write(debug, "Event mask: " + std::to_string(mask_.load(std::memory_order_acquire)));
  update_filters();
  refresh_gate();
  specification_ = spec.substr(0, outcome.consumed);
  return outcome.matched && outcome.consumed == spec.size();
}

std::string admin::admin_impl_base::get_specification() const {
  locked lock(*this);
  return specification_;
}

bool admin::admin_impl_base::set_destination(std::string const& dest) {
  locked lock(*this);
  // The previous sinks take records until the first new one exists.
  begin_switch();
  destination_adapter handler(this);
  detail::parse_outcome outcome;
  try {
    outcome = detail::parse_destination(dest, handler);
  } catch (...) {
    // The sinks made before the failure stand.
    retire();
    refresh_gate();
    throw;
  }
  take_over();
  write(info, "Diagnostic logging destination: " + dest);
  retire();
  refresh_gate();
  destination_ = dest.substr(0, outcome.consumed);
  return outcome.matched && outcome.consumed == dest.size();
}

std::string admin::admin_impl_base::get_destination() const {
  locked lock(*this);
  return destination_;
}

void admin::admin_impl_base::add_test_sink(boost::shared_ptr<sink_frontend> const& sink) {
  locked lock(*this);
  init_filter(*sink);
  blog::core::get()->add_sink(sink);
  test_sinks_.push_back(sink);
}

void admin::admin_impl_base::remove_test_sink(boost::shared_ptr<sink_frontend> const& sink) {
  locked lock(*this);
  auto const found = std::find(test_sinks_.begin(), test_sinks_.end(), sink);
  if (found != test_sinks_.end()) test_sinks_.erase(found);
  blog::core::get()->remove_sink(sink);
}

void admin::admin_impl_base::flush_diagnostic_sinks() { locked lock(*this); }

std::string admin::admin_impl_base::get_default_logfilename() const {
  boost::filesystem::path directory;
  if (auto const dir = detail::read_environment("VORTEN_LOG_DIR")) directory = *dir;
  boost::format name("vorten_dbg_%1%.log");
  compose_sysdep_default_logfilename(directory, name);
  return (directory / name.str()).string();
}

void admin::admin_impl_base::init_filter(sink_frontend& sink) const {
  sink.set_filter(detail::make_diagnostic_filter(mask_));
}

void admin::admin_impl_base::init_format(file_sink& sink) const {
  sink.set_formatter(&detail::format_line);
}

void admin::admin_impl_base::drain_at_exit() {
  locked lock(*this);
  // In a forked child the sinks are the parent's: nothing of ours to drain.
  if (::getpid() != sinks_pid_) return;
  clear_all_sinks();
  refresh_gate();
}

void admin::admin_impl_base::clear_all_sinks() {
  begin_switch();  // to an epoch no sink takes
  retire();
  sweep_kept(true);
}

void admin::admin_impl_base::update_filters() {
  for (auto const& sink : file_sinks_) init_file_filter(*sink);
  for (auto const& sink : test_sinks_) init_filter(*sink);
}

void admin::admin_impl_base::init_file_filter(file_sink& sink, std::uint64_t also) const {
  if (also == 0) also = sinks_epoch_;
  sink.set_filter([diagnostic = detail::make_diagnostic_filter(mask_), epochs = &epochs_,
                   epoch = sinks_epoch_, also](blog::attribute_value_set const& values) {
    return diagnostic(values) && epochs->holds(values, epoch, also);
  });
}

void admin::admin_impl_base::take_over() {
  if (pending_) superseded_ = epochs_.make_current(std::move(pending_));
  pending_.reset();
}

void admin::admin_impl_base::begin_switch() {
  previous_.swap(file_sinks_);
  file_sinks_.clear();
  previous_pid_ = sinks_pid_;
  previous_epoch_ = sinks_epoch_;
  sinks_pid_ = ::getpid();
  pending_ = detail::sink_epochs::make();
  sinks_epoch_ = pending_->get().id;
}

std::pair<boost::shared_ptr<admin::admin_impl_base::file_sink>, bool>
admin::admin_impl_base::take_sink_of(std::string const& file) {
  pid_t const self = ::getpid();
  auto const writes_file = [&](boost::shared_ptr<file_sink> const& sink) {
    return sink->locked_backend()->file_name() == file &&
           std::find(file_sinks_.begin(), file_sinks_.end(), sink) == file_sinks_.end();
  };
  if (previous_pid_ == self) {
    auto const found = std::find_if(previous_.begin(), previous_.end(), writes_file);
    if (found != previous_.end()) return {*found, true};
  }
  for (auto const& kept : kept_) {
    bool const out_of_core =
        std::find(previous_.begin(), previous_.end(), kept.sink) == previous_.end();
    if (kept.pid == self && out_of_core && writes_file(kept.sink)) return {kept.sink, false};
  }
  return {nullptr, false};
}

void admin::admin_impl_base::retire() {
  take_over();
  bool const inherited = previous_pid_ != ::getpid();
  // Removing a sink locks the core exclusively, which the superseded epoch's
  // release needs before it (sink_epoch.hpp).
  bool removed = false;
  for (auto const& sink : previous_) {
    bool const stays = std::find(file_sinks_.begin(), file_sinks_.end(), sink) != file_sinks_.end();
    if (!stays) {
      blog::core::get()->remove_sink(sink);
      removed = true;
    }
    if (inherited) {
      abandon(sink);
      continue;
    }
    auto kept = std::find_if(kept_.begin(), kept_.end(),
                             [&](kept_sink const& k) { return k.sink == sink; });
    if (kept == kept_.end()) kept = kept_.insert(kept_.end(), kept_sink{sink, {}, previous_pid_});
    if (superseded_) kept->epochs.push_back(superseded_);
  }
  if (!removed) blog::core::get()->remove_sink(boost::shared_ptr<blog::sinks::sink>());
  previous_.clear();
  superseded_.reset();
  sweep_kept(false);
}

void admin::admin_impl_base::sweep_kept(bool all) {
  pid_t const self = ::getpid();
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->pid != self) {
      abandon(it->sink);
      it = kept_.erase(it);
      continue;
    }
    auto& sink = *it->sink;
    bool const current =
        std::find(file_sinks_.begin(), file_sinks_.end(), it->sink) != file_sinks_.end();
    // What reached it is written out, also when it stays in the core (a
    // switch writes out what the sinks hold); the records it has written
    // stop holding their epochs.
    sink.flush();
    sink.release_fed_records();
    // Checked after the flush: a record pushed since holds its epoch still.
    auto& epochs = it->epochs;
    epochs.erase(std::remove_if(epochs.begin(), epochs.end(), &detail::sink_epochs::unused),
                 epochs.end());
    if (current) {
      it = epochs.empty() ? kept_.erase(it) : it + 1;
    } else if (all || epochs.empty()) {
      shutdown_sink{false}(it->sink);
      it = kept_.erase(it);
    } else {
      // Records of its epochs may still come, mostly ones held open for
      // long: its file is closed until the next one comes.
      sink.locked_backend()->close_if_written();
      ++it;
    }
  }
}

void admin::admin_impl_base::init_debug_sink() {
  write(warning, "Logging to debugger not supported");
}

void admin::admin_impl_base::init_file_sink(boost::optional<std::string> name) {
  std::string const file = name ? *name : get_default_logfilename();
  auto const taken = take_sink_of(file);
  // Named again, the file is opened again, as a new sink would: the name may
  // stand for another file by now.
  if (taken.first) taken.first->locked_backend()->reopen();
  if (taken.first && taken.second) {
    // Of the previous generation: it takes the records of both until the
    // previous sinks leave the core.
    file_sinks_.push_back(taken.first);
    init_file_filter(*taken.first, previous_epoch_);
  } else if (taken.first) {
    file_sinks_.push_back(taken.first);
    init_file_filter(*taken.first);
    blog::core::get()->add_sink(taken.first);
  } else {
    auto sink = boost::make_shared<file_sink>(boost::make_shared<detail::log_file_backend>(file));
    file_sinks_.push_back(sink);
    init_file_filter(*sink);
    init_format(*sink);
    sink->set_exception_handler(detail::report_once(file));
    detail::drain_at_exit_once();
    blog::core::get()->add_sink(sink);
  }
  // The first new sink takes over from the previous ones: no gap.
  take_over();
  write(info, "Now logging to file " + file);
}

void admin::admin_impl_base::init_syslog_sink() {
  write(warning, "Logging to system log not supported");
}

void admin::admin_impl_base::write(logging_event_types type, std::string const& text) {
  detail::core_section section;
  blog::record rec;
  {
    detail::deferred_line_id numbered_at_push;
    rec = logger_.open_record(blog::keywords::severity = type);
  }
  if (!rec) return;
  {
    blog::record_ostream message(rec);
    message << text;
  }
  detail::push_in_order(*blog::core::get(), std::move(rec));
}

void admin::admin_impl_base::refresh_gate() {
  // The parent's sinks are still listed in a forked child until it sets a
  // destination: its loggers must not feed their dead queues meanwhile.
  bool const inherited = !file_sinks_.empty() && ::getpid() != sinks_pid_;
  gate_.store(inherited ? 0 : mask_.load(std::memory_order_acquire), std::memory_order_release);
  detail::publish_gate();
}

namespace detail {
namespace posix {

admin_impl::~admin_impl() = default;

void admin_impl::clear_all_sinks() { admin_impl_base::clear_all_sinks(); }

void admin_impl::update_filters() { admin_impl_base::update_filters(); }

void admin_impl::init_syslog_sink() { write(warning, "syslog sink not yet implemented"); }

void admin_impl::compose_sysdep_default_logfilename(boost::filesystem::path& directory,
                                                    boost::format& name) const {
  if (directory.empty()) {
    auto const home = read_environment("HOME");
    directory = home ? boost::filesystem::path(*home) : boost::filesystem::path("/tmp");
  }
  name % ::getpid();
}

}  // namespace posix
}  // namespace detail
}  // namespace log
}  // namespace ku
