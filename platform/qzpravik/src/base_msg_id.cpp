/*
 * Builds an identifier from its two parts and collects arguments, whose order of appending decides
 * which placeholder each fills.
 */
#include "pravik/base_msg_id.hpp"

#include <utility>

namespace pravik {

BaseMsgID::BaseMsgID(std::string domain, std::string key)
    : domain_(std::move(domain)), key_(std::move(key)) {}

std::string BaseMsgID::getName() const { return domain_ + ':' + key_; }

BaseMsgID& BaseMsgID::arg(argument value) {
  arguments_.push_back(std::move(value));
  return *this;
}

}  // namespace pravik
