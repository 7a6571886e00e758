// Any byte string read as an event selection: the parse ends, stays within
// the text, and the consumed part alone reads to the same mask.
#include "log/grammars.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  unsigned int mask = 0x5A5Au;
  auto const outcome = ku::log::detail::parse_selection(text, mask);
  if (!outcome.matched || outcome.consumed > text.size()) std::abort();

  unsigned int again = 0;
  auto const prefix = ku::log::detail::parse_selection(text.substr(0, outcome.consumed), again);
  if (!prefix.matched || prefix.consumed != outcome.consumed || again != mask) std::abort();
  return 0;
}
