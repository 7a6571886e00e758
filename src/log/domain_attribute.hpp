// The domain attribute: which family of records a logger writes.
//
// Diagnostic records carry the domain "ku::log::diagnostic" under the name
// "zentravox::domain"; the sink filters test it before anything else, so the
// records of other logging in the process are refused after one look-up.
#ifndef KU_LOG_DOMAIN_ATTRIBUTE_HPP
#define KU_LOG_DOMAIN_ATTRIBUTE_HPP

#include <boost/log/attributes/constant.hpp>

#include <string>

namespace ku {
namespace log {
namespace detail {

inline constexpr char kDomainAttributeName[] = "zentravox::domain";
inline constexpr char kDiagnosticDomain[] = "ku::log::diagnostic";

template <class CharT>
struct domain_attribute_traits;

template <>
struct domain_attribute_traits<char> {
  using held_type = std::string;
  using type = boost::log::attributes::constant<held_type>;
};

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif
