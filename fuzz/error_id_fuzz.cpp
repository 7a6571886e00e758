// Any bytes as an error identifier: accepted exactly when a second,
// independent reading of the grammar (split at every ':', at least two
// parts, each a letter followed by letters, digits and '_') accepts it; a
// rejection is InvalidErrorID with the identifier as its text.
#include "ku/except/msg_id_exception.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct probe : ku::except::Exception<ku::except::IMsgIDException, std::exception> {
  boost::exception_detail::clone_base const* clone() const override { return new probe(*this); }
  void rethrow() const override { throw *this; }
  std::string GetID() const override { return ""; }
  pravik::BaseMsgID const& GetMsgID() const override { throw std::logic_error("unused"); }
  using IMsgIDException::get_error_id;
};

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool reference_accepts(std::string const& id) {
  std::size_t parts = 0, start = 0;
  for (;;) {
    std::size_t const end = id.find(':', start);
    std::string const part =
        id.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || !letter(part[0])) return false;
    for (char c : part)
      if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    ++parts;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts >= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const id(reinterpret_cast<char const*>(data), size);
  probe const p;
  bool accepted = false;
  try {
    accepted = p.get_error_id(id) == id;
    if (!accepted) std::abort();  // accepted but changed
  } catch (ku::except::InvalidErrorID const& e) {
    if (std::strcmp(e.what(), id.c_str()) != 0) std::abort();
  }
  if (accepted != reference_accepts(id)) std::abort();
  return 0;
}
