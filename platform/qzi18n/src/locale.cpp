#include "ku/i18n/locale.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ku {
namespace i18n {
namespace {

// Every locale ever made current stays alive, so that a reference returned
// by global() never dangles. Changing the locale is rare; the list is small.
struct locale_history {
  std::mutex mutex;
  std::vector<std::unique_ptr<QzLocale const>> all;
};

// Never destroyed: global() may be called from exit hooks and static
// destructors of any library.
locale_history& history() {
  static locale_history* const h = new locale_history;
  return *h;
}

QzLocale const* initial_locale() {
  static QzLocale const* const english = new QzLocale("en");
  return english;
}

std::atomic<QzLocale const*> current_locale{nullptr};

}  // namespace

QzLocale::QzLocale(std::string name) : name_(std::move(name)) {}

std::string QzLocale::language() const { return name_.substr(0, name_.find_first_of("_.@")); }

QzLocale const& QzLocale::global() {
  QzLocale const* const current = current_locale.load(std::memory_order_acquire);
  return current ? *current : *initial_locale();
}

void QzLocale::global(QzLocale const& locale) {
  auto copy = std::make_unique<QzLocale const>(locale);
  locale_history& h = history();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.all.push_back(std::move(copy));
  current_locale.store(h.all.back().get(), std::memory_order_release);
}

}  // namespace i18n
}  // namespace ku
