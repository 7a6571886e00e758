// UTF-16 text through standard stream syntax: a uostream over a converting
// buffer writes UTF-8 to std::cout, numbers and padding included.
#include "chapter.hpp"
#include <ku/io.hpp>

#include <boost/shared_ptr.hpp>

#include <iomanip>
#include <iostream>
#include <string>

namespace {

std::basic_string<unsigned short> utf16(std::u16string const& s) {
  return std::basic_string<unsigned short>(s.begin(), s.end());
}

}  // namespace

KU_TOUR_CHAPTER(71, "UTF-16 streams") {
  // std::cout's buffer belongs to std::cout: share it without owning it.
  boost::shared_ptr<std::streambuf> console(std::cout.rdbuf(), [](std::streambuf*) {});
  ku::io::uostream out(ku::io::make_ustreambuf_adaptor(console, "UTF-8"));
  out << utf16(u"  Gr\u00fc\u00df Gott, \u4e16\u754c \U0001F30D") << std::endl;
  out << utf16(u"  answer: ") << std::setw(5) << 42 << std::endl;
  std::cout << "  narrow: " << utf16(u"d\u00e9j\u00e0 vu") << '\n';
}
