// A user-facing error: its identifier, its text from the message catalogue.
#include "chapter.hpp"
#include <ku/except/msg_id_exception.hpp>
#include <ku/i18n/locale.hpp>
#include <ku/i18n/message_catalog.hpp>

#include <iostream>
#include <stdexcept>

namespace {

// How another library writes one of its errors.
class disk_full : public ku::except::Exception<ku::except::IMsgIDException, std::runtime_error> {
 public:
  // The std::runtime_error base carries the what() text, "disk full: /Volumes/Data" for the throw
  // below, while id_ is kept apart from it as the source for the catalogue text.
  explicit disk_full(std::string const& volume)
      : Exception(std::runtime_error("disk full: " + volume)), id_("TOUR", "storage:disk_full") {
    id_.arg(volume);
  }
  // Copying *this here, where its static type is disk_full, keeps the full type and id_ in the
  // copy; a class derived from this one needs its own clone() and rethrow() or it is sliced.
  boost::exception_detail::clone_base const* clone() const override { return new disk_full(*this); }
  void rethrow() const override { throw *this; }
  std::string GetID() const override { return get_error_id("TOUR:storage:disk_full"); }
  pravik::BaseMsgID const& GetMsgID() const override { return id_; }

  // Lets the chapter hand get_error_id an identifier of its own choice.
  std::string check(std::string const& id) const { return get_error_id(id); }

 private:
  pravik::BaseMsgID id_;
};

}  // namespace

KU_TOUR_CHAPTER(11, "A message-identifier exception and its texts") {
  // The key is the two arguments given to id_ joined by a colon: "TOUR" and "storage:disk_full".
  ku::i18n::MessageCatalog::add_message("en", "TOUR:storage:disk_full",
                                        "The volume %1 is full. Free some space and try again.");
  ku::i18n::MessageCatalog::add_message("de", "TOUR:storage:disk_full",
                                        "Das Volume %1 ist voll. Bitte Platz schaffen.");
  try {
    throw disk_full("/Volumes/Data");
  } catch (ku::except::IUserException const& e) {
    std::cout << "  GetID():         " << e.GetID() << "\n"
              << "  GetMessageTxt(): " << e.GetMessageTxt() << "\n"
              << "  what():          " << e.what() << "\n";
    // The same caught object is asked again after the global locale has changed, so its text isn't
    // fixed when it is thrown.
    ku::i18n::QzLocale::global(ku::i18n::QzLocale("de_CH"));
    std::cout << "  in de_CH:        " << e.GetMessageTxt() << "\n";
    // The locale is global to the process, and later chapters run in it too.
    ku::i18n::QzLocale::global(ku::i18n::QzLocale("en"));
  }
  try {
    disk_full("x").check("TOUR:not valid");
  } catch (ku::except::IInternalException const& e) {
    std::cout << "  an identifier with a blank is refused: InvalidErrorID(\"" << e.what()
              << "\")\n";
  }
}
