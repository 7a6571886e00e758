// A message identifier of the product's message catalogue.
//
// An identifier names one message: a domain (the component that owns the
// message, "VORTEN") and a key inside it ("legacy_two_part:nomem"). Its name,
// "domain:key", is what catalogues are searched by and what user-facing
// exceptions report as their error identifier. An identifier may carry
// arguments, which the catalogue puts into the message text by position
// (%1 for the first); they are data and never become part of a format.
#ifndef PRAVIK_BASE_MSG_ID_HPP
#define PRAVIK_BASE_MSG_ID_HPP

#include <boost/variant/variant.hpp>

#include <string>
#include <vector>

namespace pravik {

class BaseMsgID {
 public:
  using argument =
      boost::variant<long long, std::string, std::basic_string<unsigned short>, double>;

  BaseMsgID(std::string domain, std::string key);

  // "domain:key".
  std::string getName() const;

  std::string const& domain() const noexcept { return domain_; }
  std::string const& key() const noexcept { return key_; }

  // Appends the next positional argument.
  BaseMsgID& arg(argument value);
  std::vector<argument> const& arguments() const noexcept { return arguments_; }

 private:
  std::vector<argument> arguments_;
  std::string domain_;
  std::string key_;
};

}  // namespace pravik

#endif
