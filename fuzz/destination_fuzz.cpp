// Any byte string read as a destination: the parse ends, stays within the
// text, every file name is well formed, and the consumed part alone makes
// the same calls.
#include "log/grammars.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class recorder final : public ku::log::detail::destination_handler {
 public:
  std::vector<std::string> calls;
  void init_debug_sink() override { calls.push_back("d"); }
  void init_file_sink(boost::optional<std::string> name) override {
    if (name) {
      // A name is never empty, holds no ",", and does not start with ASCII
      // whitespace (that is skipped after "=").
      if (name->empty() || name->find(',') != std::string::npos) std::abort();
      char const first = (*name)[0];
      if (first == ' ' || (first >= '\t' && first <= '\r')) std::abort();
    }
    calls.push_back(name ? "f=" + *name : "f");
  }
  void init_syslog_sink() override { calls.push_back("s"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  recorder all;
  auto const outcome = ku::log::detail::parse_destination(text, all);
  if (!outcome.matched || outcome.consumed > text.size()) std::abort();

  recorder prefix;
  auto const again = ku::log::detail::parse_destination(text.substr(0, outcome.consumed), prefix);
  if (!again.matched || again.consumed != outcome.consumed || prefix.calls != all.calls)
    std::abort();
  return 0;
}
