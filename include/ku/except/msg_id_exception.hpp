// IMsgIDException: user-facing errors whose text is a catalogue message.
//
// Other libraries derive their user-facing errors from it: they implement
// clone(), rethrow(), what(), GetMsgID() and GetID(), the latter usually as
// get_error_id(GetMsgID()) or get_error_id("LIB:area:name"). The text for
// the user is the message of GetMsgID() in the current message locale.
//
// Error identifier grammar (ASCII only, the whole string): two or more parts
// separated by ':', each an ASCII letter followed by ASCII letters, digits
// and '_'. Nothing else, anywhere: no blank, no empty part, no byte from
// 0x80 up, no NUL.
#ifndef KU_EXCEPT_MSG_ID_EXCEPTION_HPP
#define KU_EXCEPT_MSG_ID_EXCEPTION_HPP

#include "ku/config.hpp"
#include "ku/except/exception.hpp"
#include "ku/except/invalid_error_id.hpp"

#include <pravik/base_msg_id.hpp>
#include <string>

namespace ku {
namespace except {

class KU_API IMsgIDException : public IUserException {
 public:
  ~IMsgIDException() noexcept override;

  // MessageCatalog::get_message(GetMsgID(), QzLocale::global()); the global
  // message locale is taken first. Catalogue errors come through unchanged.
  std::basic_string<unsigned short> GetUnicodeMessageTxt() const override;

  virtual pravik::BaseMsgID const& GetMsgID() const = 0;

 protected:
  // The identifier's name, unchecked.
  std::string get_error_id(pravik::BaseMsgID const& id) const;
  // `id` when it follows the grammar; otherwise throws
  // MakeException(InvalidErrorID(id)).
  std::string get_error_id(std::string const& id) const;
};

}  // namespace except
}  // namespace ku

#endif
