// A logger feature that stamps every record with a domain.
//
//   class L : public ku::log::domain_feature<basic_logger<char, L, ...>> { ... };
//   L lg(ku::log::keywords::domain = "ku::log::diagnostic");
//
// or, among Boost.Log's own features, features<..., ku::log::domain>.
//
// An empty (or absent) domain adds no attribute, so such records never pass
// a domain filter. A name the logger already holds is not replaced.
#ifndef KU_LOG_DOMAIN_FEATURE_HPP
#define KU_LOG_DOMAIN_FEATURE_HPP

#include "ku/log/domain_attribute.hpp"

#include <boost/log/core/record.hpp>
#include <boost/parameter/keyword.hpp>

#include <string>

namespace ku {
namespace log {

namespace keywords {
BOOST_PARAMETER_KEYWORD(domain_ns, domain)
}  // namespace keywords

template <class BaseT>
class domain_feature : public BaseT {
 public:
  using attribute_type = typename detail::domain_attribute_traits<typename BaseT::char_type>::type;

  template <class ArgsT>
  explicit domain_feature(ArgsT const& args) : BaseT(args) {
    std::string const domain = args[keywords::domain | static_cast<char const*>("")];
    if (!domain.empty()) {
      domain_ = attribute_type(domain);
      BaseT::add_attribute_unlocked(detail::kDomainAttributeName, domain_);
    }
  }
  ~domain_feature() { domain_ = boost::log::attribute(); }

 private:
  boost::log::attribute domain_;  // empty without a domain
};

// The feature's tag for boost::log::sources::features<...>.
struct domain {
  template <class BaseT>
  struct apply {
    using type = domain_feature<BaseT>;
  };
};

}  // namespace log
}  // namespace ku

#endif
