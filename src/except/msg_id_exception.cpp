#include "ku/except/msg_id_exception.hpp"

#include <ku/i18n/locale.hpp>
#include <ku/i18n/message_catalog.hpp>

namespace ku {
namespace except {
namespace {

// Character classes by ASCII range alone: the current locale plays no part,
// and a negative char never reaches a <cctype> function.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_part_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// part (':' part)+ over the whole string, embedded NULs included.
bool follows_error_id_grammar(std::string const& id) {
  std::size_t i = 0;
  std::size_t const n = id.size();
  auto part = [&] {
    if (i >= n || !is_letter(id[i])) return false;
    ++i;
    while (i < n && is_part_char(id[i])) ++i;
    return true;
  };
  if (!part()) return false;
  std::size_t parts = 1;
  while (i + 1 < n && id[i] == ':' && is_letter(id[i + 1])) {
    ++i;
    part();
    ++parts;
  }
  return parts >= 2 && i == n;
}

}  // namespace

InvalidErrorID::InvalidErrorID(std::string const& id) : std::runtime_error(id) {}
InvalidErrorID::~InvalidErrorID() noexcept = default;

IMsgIDException::~IMsgIDException() noexcept = default;

std::basic_string<unsigned short> IMsgIDException::GetUnicodeMessageTxt() const {
  i18n::QzLocale const& locale = i18n::QzLocale::global();
  return i18n::MessageCatalog::get_message(GetMsgID(), locale);
}

std::string IMsgIDException::get_error_id(pravik::BaseMsgID const& id) const {
  return id.getName();
}

std::string IMsgIDException::get_error_id(std::string const& id) const {
  if (!follows_error_id_grammar(id)) throw MakeException(InvalidErrorID(id));
  return id;
}

}  // namespace except
}  // namespace ku

template class ku::except::Exception<ku::except::IInternalException, ku::except::InvalidErrorID>;
template class ku::except::detail::AnonymousInternalException<ku::except::InvalidErrorID>;
