// The domain attribute: which family of records a logger writes.
//
// Diagnostic records carry the domain "ku::log::diagnostic" under the name
// "zentravox::domain"; the sink filters test it before anything else, so the
// records of other logging in the process are refused after one look-up.
//
//   sink->set_filter(ku::log::domain_tag_filter("ku::log::diagnostic"));
#ifndef KU_LOG_DOMAIN_ATTRIBUTE_HPP
#define KU_LOG_DOMAIN_ATTRIBUTE_HPP

#include "ku/config.hpp"

#include <boost/log/attributes/constant.hpp>
#include <boost/log/expressions/filter.hpp>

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

// True for a record whose "zentravox::domain" holds a std::string equal to
// `domain`; a missing or differently typed value fails quietly.
template <class CharT>
boost::log::filter domain_tag_filter(std::basic_string<CharT> const& domain);
template <>
KU_API boost::log::filter domain_tag_filter<char>(std::string const& domain);
template <class CharT>
boost::log::filter domain_tag_filter(CharT const* domain) {
  return domain_tag_filter<CharT>(std::basic_string<CharT>(domain));
}

}  // namespace log
}  // namespace ku

#endif
