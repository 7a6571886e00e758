#include "VORTEN/legacy_two_part.hpp"

#include <ku/i18n/message_catalog.hpp>

namespace VORTEN {
namespace legacy_two_part {

nomem::nomem() : pravik::BaseMsgID("VORTEN", "legacy_two_part:nomem") {}

namespace {

// The catalogue keeps its table in storage built on first use, so adding to
// it from this library's static initialiser is safe whatever the load order.
const bool texts_added = [] {
  ku::i18n::MessageCatalog::add_message("en", nomem().getName(),
                                        "There is not enough memory to complete the operation.");
  return true;
}();

}  // namespace
}  // namespace legacy_two_part
}  // namespace VORTEN
