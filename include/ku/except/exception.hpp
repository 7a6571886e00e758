// The library's exception family.
//
// Every error the library raises on its own account is, at once:
//   - a boost::exception, so callers may attach error information and print
//     it with Boost's diagnostics;
//   - a clone_base that copies and rethrows itself with its exact dynamic
//     type, so boost::current_exception() and boost::rethrow_exception()
//     carry it between threads without slicing;
//   - exactly one std::exception, so a handler for std::exception catches it
//     without ambiguity and what() works.
//
// IInternalException marks misuse of the library and failing platform calls;
// IUserException marks errors meant for an end user, with an error
// identifier and a UTF-16 text. Exception<Interface, StdBase> joins one of
// the interfaces to a standard exception class; concrete classes add clone()
// and rethrow() for their own type (see make_exception.hpp for the generic
// one).
//
// Every class carries KU_API: its typeinfo must be the same object in the
// library and in the programs that catch what the library throws.
#ifndef KU_EXCEPT_EXCEPTION_HPP
#define KU_EXCEPT_EXCEPTION_HPP

#include "ku/config.hpp"

#include <boost/exception/exception.hpp>

#include <exception>
#include <string>

namespace ku {
namespace except {

class KU_API IException : public boost::exception_detail::clone_base, public boost::exception {
 public:
  // A new heap copy of the complete object.
  boost::exception_detail::clone_base const* clone() const override = 0;
  // Throws a copy of the complete object.
  void rethrow() const override = 0;
  ~IException() noexcept override;
  virtual char const* what() const noexcept = 0;
};

class KU_API IInternalException : public IException {
 public:
  ~IInternalException() noexcept override;
};

class KU_API IUserException : public IException {
 public:
  ~IUserException() noexcept override;

  // The error identifier: colon-separated parts ("VORTEN:legacy_two_part:nomem").
  virtual std::string GetID() const = 0;
  // The message for an end user.
  virtual std::basic_string<unsigned short> GetUnicodeMessageTxt() const = 0;

  // GetUnicodeMessageTxt() in the narrow encoding (UTF-8).
  std::string GetMessageTxt() const;
};

template <class Interface, class StdBase, class Enable = void>
class KU_API Exception : public Interface, public StdBase {
 public:
  Exception() = default;
  explicit Exception(StdBase const& e) : Interface(), StdBase(e) {}

  // One override for both bases: the standard part's text.
  char const* what() const noexcept override { return StdBase::what(); }
};

}  // namespace except
}  // namespace ku

#endif
