/*
 * Public face of the logging administrator: it owns the implementation and forwards calls to it.
 * Construction starts the implementation from the environment and only then announces it through
 * admin_ready; destruction withdraws that before stopping the sinks.
 */
#include "ku/log/admin.hpp"

#include "log/admin_impl.hpp"
#include "log/admin_registry.hpp"

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_frontend.hpp>

namespace ku {
namespace log {

char const* const admin::DIAGNOSTIC_DOMAIN = admin::admin_impl_base::DIAGNOSTIC_DOMAIN;
char const* const admin::ENABLE_SPEC_ENV = admin::admin_impl_base::ENABLE_SPEC_ENV;
char const* const admin::DEST_SPEC_ENV = admin::admin_impl_base::DEST_SPEC_ENV;

admin::admin() {
  detail::constructing_admin marker;
  impl_ = std::make_unique<detail::posix::admin_impl>();
  try {
    impl_->start();
  } catch (...) {
    // No sink may outlive the mask its filter reads.
    try {
      // The destructor does not run when the constructor throws, so the sinks are stopped here; an
      // error from stop is swallowed and the one from start goes on.
      impl_->stop();
    } catch (...) {
    }
    throw;
  }
  detail::admin_ready(true);
}

admin::~admin() noexcept(false) {
  detail::admin_ready(false);
  impl_->stop();
}

boost::shared_ptr<boost::log::core> admin::core() const { return impl_->core(); }

// False when part of spec was not consumed; the mask is replaced all the same, and
// get_specification then returns just the consumed part.
bool admin::set_specification(std::string const& spec) { return impl_->set_specification(spec); }

std::string admin::get_specification() const { return impl_->get_specification(); }

bool admin::set_destination(std::string const& dest) { return impl_->set_destination(dest); }

std::string admin::get_destination() const { return impl_->get_destination(); }

void admin::add_test_sink_(boost::shared_ptr<boost::log::sinks::basic_sink_frontend> const& sink) {
  impl_->add_test_sink(sink);
}

void admin::remove_test_sink_(
    boost::shared_ptr<boost::log::sinks::basic_sink_frontend> const& sink) {
  impl_->remove_test_sink(sink);
}

void admin::flush_diagnostic_sinks() { impl_->flush_diagnostic_sinks(); }

}  // namespace log
}  // namespace ku
