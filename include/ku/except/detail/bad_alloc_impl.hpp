// The out-of-memory exception's classes; see ku/except/bad_alloc.hpp.
#ifndef KU_EXCEPT_DETAIL_BAD_ALLOC_IMPL_HPP
#define KU_EXCEPT_DETAIL_BAD_ALLOC_IMPL_HPP

#include "ku/config.hpp"
#include "ku/except/exception.hpp"

#include <new>
#include <string>

namespace ku {
namespace except {
namespace detail {

// A std::bad_alloc that carries an internal error of the family as a member
// (not as a base: handlers for IException do not catch it).
class KU_API bad_alloc_impl : public std::bad_alloc {
 public:
  class KU_API internal : public Exception<IInternalException, std::bad_alloc> {
   public:
    ~internal() noexcept override;
    boost::exception_detail::clone_base const* clone() const override;
    void rethrow() const override;
    char const* what() const noexcept override;  // the std::bad_alloc text
  };

  ~bad_alloc_impl() noexcept override;
  char const* what() const noexcept override;  // internal.what()

  bad_alloc_impl::internal internal;
};

// The same condition as a user-facing error, with the product's
// out-of-memory message; still a std::bad_alloc. It has two
// boost::exception parts: its own and the one of its internal error.
class KU_API legacy_bad_alloc_impl : public Exception<IUserException, bad_alloc_impl> {
 public:
  explicit legacy_bad_alloc_impl(bad_alloc_impl const& e);
  ~legacy_bad_alloc_impl() noexcept override;

  boost::exception_detail::clone_base const* clone() const override;
  void rethrow() const override;
  // The name of the product's out-of-memory message, the same on every call.
  std::string GetID() const override;
  // That message in the current message locale.
  std::basic_string<unsigned short> GetUnicodeMessageTxt() const override;
};

// Turns the out-of-memory error into its user-facing form.
KU_API legacy_bad_alloc_impl legacy(bad_alloc_impl const& e);

}  // namespace detail
}  // namespace except
}  // namespace ku

#endif
