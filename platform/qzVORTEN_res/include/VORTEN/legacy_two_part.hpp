// Message identifiers of the product's "legacy_two_part" messages.
//
// Loading the library adds their English texts to the message catalogue.
#ifndef VORTEN_LEGACY_TWO_PART_HPP
#define VORTEN_LEGACY_TWO_PART_HPP

#include <pravik/base_msg_id.hpp>

namespace VORTEN {
namespace legacy_two_part {

// "VORTEN:legacy_two_part:nomem": there is not enough memory.
class nomem : public pravik::BaseMsgID {
 public:
  nomem();
};

}  // namespace legacy_two_part
}  // namespace VORTEN

#endif
