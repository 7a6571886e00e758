// Message locales: which language the catalogue answers in.
//
// A locale is named like "en", "en_US" or "de_CH.UTF-8"; the catalogue looks
// a message up under the full name, then the language ("de"), then English.
// The process's message locale starts as "en" and changes only through
// QzLocale::global(QzLocale const&); nothing is read from the environment.
#ifndef KU_I18N_LOCALE_HPP
#define KU_I18N_LOCALE_HPP

#include <string>

namespace ku {
namespace i18n {

class QzLocale {
 public:
  explicit QzLocale(std::string name);

  std::string const& name() const noexcept { return name_; }
  // The name up to the first '_', '.' or '@' ("de" for "de_CH.UTF-8").
  std::string language() const;

  // The current message locale. The reference stays valid for the life of
  // the process, also after another locale has been made current: callers
  // may hold it across a lookup while another thread changes it.
  static QzLocale const& global();
  // Makes a copy of `locale` the current message locale.
  static void global(QzLocale const& locale);

 private:
  std::string name_;
};

}  // namespace i18n
}  // namespace ku

#endif
