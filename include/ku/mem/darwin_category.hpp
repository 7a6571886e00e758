// The error category of Mach kernel return codes (kern_return_t).
//
//   throw boost::system::system_error(code, ku::mem::osx::darwin_category(), "what failed");
//
// Each code has a message and a portable condition in the generic category
// (KERN_NO_SPACE is errc::not_enough_memory, and so on); a code outside the
// table is "Unknown error", errc::not_supported. The one category is built
// on first use, from any thread, and never destroyed.
#ifndef KU_MEM_DARWIN_CATEGORY_HPP
#define KU_MEM_DARWIN_CATEGORY_HPP

#include "ku/config.hpp"

#include <boost/system/error_code.hpp>

#include <map>
#include <string>

namespace ku {
namespace mem {
namespace osx {

class KU_API darwin_error_category : public boost::system::error_category {
 public:
  darwin_error_category();
  virtual ~darwin_error_category();

  char const* name() const noexcept override;
  std::string message(int code) const override;
  boost::system::error_condition default_error_condition(int code) const noexcept override;

  static char const* category_name_;

 private:
  std::map<int, std::string> messages_;
  std::map<int, boost::system::error_condition> conditions_;
};

KU_API darwin_error_category const& darwin_category();

}  // namespace osx
}  // namespace mem
}  // namespace ku

#endif
