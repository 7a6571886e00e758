#include "log/line_numbering.hpp"

#include "log/adaptive_mutex.hpp"
#include "log/fork_gate.hpp"
#include "log/record_batch_queue.hpp"

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/attribute_value.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/utility/type_dispatch/type_dispatcher.hpp>

#include <atomic>
#include <mutex>

namespace ku {
namespace log {
namespace detail {

namespace blog = boost::log;

namespace {

std::atomic<unsigned int> next_line_id{1};
thread_local int deferring = 0;
thread_local bool pushing = false;

unsigned int take_line_id() { return next_line_id.fetch_add(1, std::memory_order_relaxed); }

// The writable side of a deferred value, reached by extracting this type.
struct line_id_slot {
  mutable unsigned int id;
};

// Reads as unsigned int, like any counter value; push_in_order fills in a
// deferred id before the record leaves the pushing thread.
class line_id_value final : public blog::attribute_value::impl {
 public:
  explicit line_id_value(unsigned int id) : slot_{id} {}

  bool dispatch(blog::type_dispatcher& dispatcher) override {
    if (auto as_number = dispatcher.get_callback<unsigned int>()) {
      as_number(slot_.id);
      return true;
    }
    if (auto as_slot = dispatcher.get_callback<line_id_slot>()) {
      as_slot(slot_);
      return true;
    }
    return false;
  }
  boost::typeindex::type_index get_type() const override {
    return boost::typeindex::type_id<unsigned int>();
  }

 private:
  line_id_slot slot_;
};

class line_id_attribute final : public blog::attribute::impl {
 public:
  blog::attribute_value get_value() override {
    return blog::attribute_value(new line_id_value(deferring > 0 ? 0 : take_line_id()));
  }
};

// Never destroyed: loggers may push from other static destructors. Taken
// inside a core section only, so it is free in a forked child.
adaptive_mutex& order_mutex() {
  static adaptive_mutex* const m = new adaptive_mutex;
  return *m;
}

blog::attribute_name const& line_id_name() {
  static blog::attribute_name const name("LineID");
  return name;
}

void number_and_push(blog::core& core, blog::record&& rec) {
  auto found = rec.attribute_values().find(line_id_name());
  if (found != rec.attribute_values().end()) {
    if (auto slot = found->second.extract<line_id_slot>()) {
      if (slot->id == 0) slot->id = take_line_id();
    }
  }
  core.push_record(std::move(rec));
}

}  // namespace

blog::attribute make_line_id_attribute() { return blog::attribute(new line_id_attribute); }

deferred_line_id::deferred_line_id() noexcept { ++deferring; }
deferred_line_id::~deferred_line_id() { --deferring; }

void push_in_order(blog::core& core, blog::record&& rec) {
  core_section section;
  if (pushing) return number_and_push(core, std::move(rec));
  {
    std::lock_guard<adaptive_mutex> lock(order_mutex());
    struct mark {
      mark() { pushing = true; }
      ~mark() { pushing = false; }
    } const marked;
    number_and_push(core, std::move(rec));
  }
  release_held_records();
}

}  // namespace detail
}  // namespace log
}  // namespace ku
