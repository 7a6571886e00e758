// Any bytes, read as UTF-8 and as UTF-16 code units:
//   - UTF-8 -> UTF-16 -> UTF-8 -> UTF-16 is stable after the first step (the
//     replacement of malformed input happens once, and what comes out is
//     well-formed);
//   - the stream converter, fed the units in pieces and given windows whose
//     sizes come from the input, produces exactly the bytes of the whole
//     text's conversion and always makes progress.
#include <ku/i18n/stream_converter.hpp>
#include <ku/i18n/ustring.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using ku::i18n::ustring;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const bytes(reinterpret_cast<char const*>(data), size);

  ustring const once = ku::i18n::to_ustring(bytes);
  std::string const narrow = ku::i18n::to_string(once);
  if (ku::i18n::to_ustring(narrow) != once) std::abort();

  ustring units;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    units.push_back(static_cast<unsigned short>(data[i] | (data[i + 1] << 8)));
  std::string const whole = ku::i18n::to_string(units);

  ku::i18n::stream_codecvt_ustring_to_string converter("UTF-8", true);
  std::string out;
  std::size_t done = 0, step = 0;
  auto next_size = [&](std::size_t limit) {
    std::size_t const n = size ? data[step++ % size] % limit : 0;
    return n;
  };
  do {
    std::size_t const n = std::min(1 + next_size(8), units.size() - done);
    unsigned short const* from = units.data() + done;
    unsigned short const* const from_end = from + n;
    bool const last = done + n == units.size();
    for (;;) {
      char window[8];
      char* to = window;
      char* const to_end = window + 1 + next_size(7);
      unsigned short const* const from_before = from;
      int const more = converter.convert(to, to_end, from, from_end, last);
      out.append(window, to);
      if (!more) break;
      if (to == window && from == from_before) std::abort();  // no progress
    }
    if (from != from_end) std::abort();
    done += n;
  } while (done < units.size());
  if (out != whole) std::abort();
  return 0;
}
