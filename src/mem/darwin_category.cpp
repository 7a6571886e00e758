/*
 * Translates Mach kernel return codes into a text and a portable errno-style condition, as a
 * Boost.System error category. The constructor fills two lookup maps from one list of rows, and
 * the message and condition lookups then search those maps without changing them. Callers reach
 * the shared instance through darwin_category, so that error codes made in different places refer
 * to the same category object.
 */
#include "ku/mem/darwin_category.hpp"

#include "ku/util/atomic_singleton.hpp"
#include <ku_platform/mach_host.h>

namespace ku {
namespace mem {
namespace osx {

namespace {

KU_CONSTINIT util::atomic_singleton<darwin_error_category,
                                    util::default_ctor_placement<darwin_error_category>>
    the_darwin_category;

}  // namespace

char const* darwin_error_category::category_name_ = "Zentravox Darwin kernel error category";

darwin_error_category::darwin_error_category() {
  using boost::system::errc::errc_t;
  struct row {
    int code;
    char const* message;
    errc_t condition;
  };
  // The conditions are named, not numbered: errno values differ between hosts.
  static row const table[] = {
      {KERN_SUCCESS, "Success", boost::system::errc::success},
      {KERN_INVALID_ADDRESS, "Invalid address", boost::system::errc::bad_address},
      {KERN_PROTECTION_FAILURE, "Protection failure", boost::system::errc::bad_address},
      {KERN_NO_SPACE, "No space", boost::system::errc::not_enough_memory},
      {KERN_INVALID_ARGUMENT, "Invalid argument", boost::system::errc::invalid_argument},
      {KERN_FAILURE, "Failure", boost::system::errc::operation_not_supported},
      {KERN_RESOURCE_SHORTAGE, "Resource shortage",
       boost::system::errc::resource_unavailable_try_again},
      {KERN_NOT_RECEIVER, "Not receiver", boost::system::errc::protocol_error},
      {KERN_NO_ACCESS, "No access", boost::system::errc::operation_not_permitted},
  };
  // One row feeds both maps, so a code that has a text also has a condition. Several codes may
  // share a condition: KERN_INVALID_ADDRESS and KERN_PROTECTION_FAILURE both compare equal to
  // bad_address.
  for (row const& r : table) {
    messages_.emplace(r.code, r.message);
    conditions_.emplace(r.code, boost::system::errc::make_error_condition(r.condition));
  }
}

darwin_error_category::~darwin_error_category() = default;

char const* darwin_error_category::name() const noexcept { return category_name_; }

std::string darwin_error_category::message(int code) const {
  auto const found = messages_.find(code);
  return found != messages_.end() ? found->second : "Unknown error";
}

boost::system::error_condition darwin_error_category::default_error_condition(
    int code) const noexcept {
  // A code without a row maps to not_supported, so callers that test portable conditions still get
  // one. KERN_FAILURE has a row and gives operation_not_supported, which is a different condition.
  auto const found = conditions_.find(code);
  return found != conditions_.end()
             ? found->second
             : boost::system::errc::make_error_condition(boost::system::errc::not_supported);
}

darwin_error_category const& darwin_category() { return the_darwin_category.instance(); }

}  // namespace osx
}  // namespace mem
}  // namespace ku
