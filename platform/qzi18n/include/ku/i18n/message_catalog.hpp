// The message catalogue: texts of message identifiers, by locale.
//
// Texts are added by the libraries that own the messages (at load time or
// later) in UTF-8 and handed out in UTF-16. "%1" to "%9" in a text stand for
// the identifier's arguments by position ("%%" is a literal "%"); an argument
// is inserted as text and never read as part of the format. A placeholder
// without an argument is left as it is.
#ifndef KU_I18N_MESSAGE_CATALOG_HPP
#define KU_I18N_MESSAGE_CATALOG_HPP

#include "ku/i18n/locale.hpp"
#include "ku/i18n/ustring.hpp"

#include <pravik/base_msg_id.hpp>
#include <string>

namespace ku {
namespace i18n {

class MessageCatalog {
 public:
  // The text of `id` in `locale` (full name, then language, then "en"),
  // arguments inserted. An identifier without any text gives its own name,
  // so that a user still sees which message was meant.
  static ustring get_message(pravik::BaseMsgID const& id, QzLocale const& locale);

  // Adds or replaces the text of the identifier named `id` for `locale` (a
  // full locale name or a language). Thread-safe.
  static void add_message(std::string const& locale, std::string const& id,
                          std::string const& utf8_text);
};

}  // namespace i18n
}  // namespace ku

#endif
