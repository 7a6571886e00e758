#include "ku/except/exception.hpp"

#include "ku/except/make_exception.hpp"
#include <ku/i18n/ustring.hpp>

namespace ku {
namespace except {

// Out of line: these are the key functions that place the interfaces'
// vtables and typeinfo in libqzku alone.
IException::~IException() noexcept = default;
IInternalException::~IInternalException() noexcept = default;
IUserException::~IUserException() noexcept = default;

std::string IUserException::GetMessageTxt() const {
  return i18n::to_string(GetUnicodeMessageTxt());
}

}  // namespace except
}  // namespace ku

template class ku::except::Exception<ku::except::IInternalException, std::invalid_argument>;
template class ku::except::detail::AnonymousInternalException<std::invalid_argument>;
