/*
 * Finds a message text by locale and id and fills in its numbered arguments. The texts sit in one
 * process-wide map that add_message writes under an exclusive lock and get_message reads under a
 * shared one, so lookups on several threads can run together. Texts are converted to UTF-16 once,
 * when added; arguments are rendered at each lookup.
 */
#include "ku/i18n/message_catalog.hpp"

#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>

#include <locale>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>

namespace ku {
namespace i18n {
namespace {

struct catalogue {
  std::shared_mutex mutex;
  std::map<std::pair<std::string, std::string>, ustring> texts;  // (locale, id) -> text
};

// Built on first use and never destroyed: libraries add their texts from
// static initialisers, and lookups may happen during static destruction.
catalogue& the_catalogue() {
  static catalogue* const c = new catalogue;
  return *c;
}

struct render_argument : boost::static_visitor<ustring> {
  ustring operator()(long long v) const { return to_ustring(std::to_string(v)); }
  ustring operator()(std::string const& v) const { return to_ustring(v); }
  ustring operator()(ustring const& v) const { return v; }
  ustring operator()(double v) const {
    std::ostringstream out;
    // Keeps the decimal point a dot whatever the global locale. The stream's default precision of
    // six digits applies: 1234567.0 gives 1.23457e+06.
    out.imbue(std::locale::classic());
    out << v;
    return to_ustring(out.str());
  }
};

// Makes one pass, so a % inside an inserted argument is not expanded again. One digit is read: %12
// is argument 1 followed by a 2. With two arguments, %3 stays as written.
ustring insert_arguments(ustring const& text, pravik::BaseMsgID const& id) {
  auto const& args = id.arguments();
  ustring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      uchar const next = text[i + 1];
      if (next == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (next >= '1' && next <= '9' && std::size_t(next - '1') < args.size()) {
        out += boost::apply_visitor(render_argument(), args[next - '1']);
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

ustring MessageCatalog::get_message(pravik::BaseMsgID const& id, QzLocale const& locale) {
  std::string const name = id.getName();
  catalogue& c = the_catalogue();
  {
    std::shared_lock<std::shared_mutex> lock(c.mutex);
    // For de_DE.UTF-8 the order is de_DE.UTF-8, de, en.
    for (std::string const& where : {locale.name(), locale.language(), std::string("en")}) {
      auto const found = c.texts.find(std::make_pair(where, name));
      // Done under the lock, since found->second refers into the map and add_message may overwrite
      // it.
      if (found != c.texts.end()) return insert_arguments(found->second, id);
    }
  }
  return to_ustring(name);
}

void MessageCatalog::add_message(std::string const& locale, std::string const& id,
                                 std::string const& utf8_text) {
  ustring text = to_ustring(utf8_text);
  catalogue& c = the_catalogue();
  std::unique_lock<std::shared_mutex> lock(c.mutex);
  c.texts[std::make_pair(locale, id)] = std::move(text);
}

}  // namespace i18n
}  // namespace ku
