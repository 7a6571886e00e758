/*
 * Makes the out-of-memory exception in two forms. bad_alloc() returns a fresh one inside Boost's
 * clone_impl, and legacy() wraps an existing one in a type that also answers as an IUserException,
 * with its id and its message both taken from the nomem message id. The clone and rethrow pairs
 * let Boost copy an exception and throw it again later.
 */
#include "ku/except/bad_alloc.hpp"

#include <ku/i18n/locale.hpp>
#include <ku/i18n/message_catalog.hpp>

#include <VORTEN/legacy_two_part.hpp>

namespace ku {
namespace except {
namespace detail {

bad_alloc_impl::internal::~internal() noexcept = default;

boost::exception_detail::clone_base const* bad_alloc_impl::internal::clone() const {
  return new internal(*this);
}

// A throw copies by static type, so this override is what keeps the thrown object an internal.
void bad_alloc_impl::internal::rethrow() const { throw *this; }

char const* bad_alloc_impl::internal::what() const noexcept { return std::bad_alloc::what(); }

bad_alloc_impl::~bad_alloc_impl() noexcept = default;

char const* bad_alloc_impl::what() const noexcept { return internal.what(); }

legacy_bad_alloc_impl::legacy_bad_alloc_impl(bad_alloc_impl const& e)
    : Exception<IUserException, bad_alloc_impl>(e) {}

legacy_bad_alloc_impl::~legacy_bad_alloc_impl() noexcept = default;

boost::exception_detail::clone_base const* legacy_bad_alloc_impl::clone() const {
  return new legacy_bad_alloc_impl(*this);
}

void legacy_bad_alloc_impl::rethrow() const { throw *this; }

std::string legacy_bad_alloc_impl::GetID() const {
  VORTEN::legacy_two_part::nomem const id;
  return id.getName();
}

std::basic_string<unsigned short> legacy_bad_alloc_impl::GetUnicodeMessageTxt() const {
  // Read on each call, so the text follows the global locale of that moment.
  i18n::QzLocale const& locale = i18n::QzLocale::global();
  VORTEN::legacy_two_part::nomem const id;
  return i18n::MessageCatalog::get_message(id, locale);
}

legacy_bad_alloc_impl legacy(bad_alloc_impl const& e) { return legacy_bad_alloc_impl(e); }

}  // namespace detail

// The members are a few pointers and an int: built in the caller's return
// slot, nothing on the heap.
boost::exception_detail::clone_impl<detail::bad_alloc_impl> bad_alloc() noexcept {
  return boost::exception_detail::clone_impl<detail::bad_alloc_impl>(detail::bad_alloc_impl());
}

}  // namespace except
}  // namespace ku
