/*
 * Turns two kinds of setting text into effects with Spirit Qi grammars: event names fold into a
 * bit mask, destination items call a handler while the parse runs. Each parse function builds its
 * grammar for one call and reports how far the iterator moved.
 */
#include "log/grammars.hpp"

#include <boost/phoenix/bind/bind_member_function.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/qi.hpp>

namespace ku {
namespace log {
namespace detail {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;
namespace phx = boost::phoenix;

template <class Iterator>
struct enable_spec_parser : qi::grammar<Iterator, unsigned int(), ascii::space_type> {
  struct events_ : qi::symbols<char, unsigned int> {
    events_() {
      add("data", 1u)("parameter", 2u)("debug", 4u)("info", 8u)("event", 16u)("scope_entry", 32u)(
          "scope_exit", 64u)("warning", 128u)("error", 256u)("critical", 512u)("all", 0xFFFFFFFFu);
    }
  };

  // The actions change the mask from left to right: "info,none,error" takes it through 8, 0 and
  // 256.
  enable_spec_parser() : enable_spec_parser::base_type(start) {
    using qi::_1;
    using qi::_val;
    // An item is a name, "none", or a name directly followed by "none".
    start =
        qi::eps[_val = 0u] >>
        *(((events[_val |= _1] >> -qi::lit("none")[_val = 0u]) | qi::lit("none")[_val = 0u]) % ',');
  }

  events_ events;
  qi::rule<Iterator, unsigned int(), ascii::space_type> start;
};

template <class Iterator>
struct destination_spec_parser : qi::grammar<Iterator, ascii::space_type> {
  // The actions copy self as the body builds them, so the initialiser list has to set it first.
  explicit destination_spec_parser(destination_handler* handler)
      : destination_spec_parser::base_type(start), self(handler) {
    using qi::_1;
    // standard::char_ takes every byte: a name may hold non-ASCII text.
    filename = qi::lit('=') >> qi::lexeme[+(qi::standard::char_ - ',')];
    debug = qi::lit("debug")[phx::bind(&destination_handler::init_debug_sink, self)];
    // The name is optional: "file=" still calls the handler, without a name, and the parse stops
    // before the "=".
    file =
        (qi::lit("file") >> -filename)[phx::bind(&destination_handler::init_file_sink, self, _1)];
    syslog = qi::lit("syslog")[phx::bind(&destination_handler::init_syslog_sink, self)];
    destination = debug | file | syslog;
    start = *(destination % ',');
  }

  // Blanks right after the "=" are skipped before the lexeme starts: "file= a b ,syslog" gives the
  // name "a b ".
  qi::rule<Iterator, std::string(), ascii::space_type> filename;
  qi::rule<Iterator, ascii::space_type> debug, file, syslog, destination, start;
  destination_handler* self;
};

// The grammar can match nothing at all, so matched is true even for text refused at once; a bad
// name shows only in consumed: "info,bogus" leaves mask 8 and consumed 4, before the comma.
parse_outcome parse_selection(std::string const& text, unsigned int& mask) {
  enable_spec_parser<std::string::const_iterator> const grammar;
  auto first = text.cbegin();
  bool const matched = qi::phrase_parse(first, text.cend(), grammar, ascii::space, mask);
  return {static_cast<std::size_t>(first - text.cbegin()), matched};
}

parse_outcome parse_destination(std::string const& text, destination_handler& handler) {
  destination_spec_parser<std::string::const_iterator> const grammar(&handler);
  auto first = text.cbegin();
  bool const matched = qi::phrase_parse(first, text.cend(), grammar, ascii::space);
  return {static_cast<std::size_t>(first - text.cbegin()), matched};
}

}  // namespace detail
}  // namespace log
}  // namespace ku
