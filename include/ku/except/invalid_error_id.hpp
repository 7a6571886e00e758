// InvalidErrorID: an error identifier that breaks the identifier grammar.
//
// Thrown as MakeException(InvalidErrorID(id)), an internal error whose
// what() is the whole rejected identifier.
#ifndef KU_EXCEPT_INVALID_ERROR_ID_HPP
#define KU_EXCEPT_INVALID_ERROR_ID_HPP

#include "ku/config.hpp"
#include "ku/except/make_exception.hpp"

#include <stdexcept>
#include <string>

namespace ku {
namespace except {

class KU_API InvalidErrorID : public std::runtime_error {
 public:
  explicit InvalidErrorID(std::string const& id);
  ~InvalidErrorID() noexcept override;
};

}  // namespace except
}  // namespace ku

extern template class ku::except::Exception<ku::except::IInternalException,
                                            ku::except::InvalidErrorID>;
extern template class ku::except::detail::AnonymousInternalException<ku::except::InvalidErrorID>;

#endif
