/*
 * Keeps one atomic pointer to the current epoch inside an attribute that the core and sink_epochs
 * share. A record picks up the epoch through get_value, make_current swaps the pointer, and holds
 * reads the value back out of the record. The counts stay exact, because unused relies on them.
 */
#include "log/sink_epoch.hpp"

#include "log/fork_gate.hpp"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>

#include <string>

namespace ku {
namespace log {
namespace detail {

namespace blog = boost::log;

namespace {

std::atomic<std::uint64_t> next_epoch_id{1};
std::atomic<std::uint64_t> next_name_serial{1};

// The serial keeps names distinct: the first object gets the suffix 1, the next 2, so neither
// finds its name taken in the core.
blog::attribute_name own_name() {
  return blog::attribute_name("ku::log::sink_epoch." +
                              std::to_string(next_name_serial.fetch_add(1)));
}

blog::attribute_set::iterator add_to_core(blog::attribute_name const& name,
                                          blog::attribute const& attr) {
  core_section section;
  return blog::core::get()->add_global_attribute(name, attr).first;
}

}  // namespace

// The current epoch's value, handed to every record that asks for it.
class sink_epochs::attribute final : public blog::attribute::impl {
 public:
  // detach hands over the reference uncounted; current_ owns it until exchange or the destructor.
  explicit attribute(sink_epoch_ptr first) : current_(first.detach()) {}
  ~attribute() override { intrusive_ptr_release(current_.load(std::memory_order_relaxed)); }

  blog::attribute_value get_value() override {
    return blog::attribute_value(boost::intrusive_ptr<blog::attribute_value::impl>(
        current_.load(std::memory_order_acquire)));
  }

  sink_epoch_ptr exchange(sink_epoch_ptr next) {
    // `false` adopts the reference current_ owned instead of adding one, which would keep the
    // count above 1 for good.
    return sink_epoch_ptr(current_.exchange(next.detach(), std::memory_order_acq_rel), false);
  }

 private:
  std::atomic<sink_epoch_value*> current_;
};

// The members initialise in declaration order; registration comes last because it needs both
// others.
sink_epochs::sink_epochs()
    : name_(own_name()),
      attribute_(new attribute(make())),
      in_core_(add_to_core(name_, blog::attribute(attribute_))) {}

sink_epochs::~sink_epochs() {
  core_section section;
  blog::core::get()->remove_global_attribute(in_core_);
}

sink_epoch_ptr sink_epochs::make() {
  // Relaxed is enough, as ids need only be unique.
  return sink_epoch_ptr(
      new sink_epoch_value(sink_epoch{next_epoch_id.fetch_add(1, std::memory_order_relaxed)}));
}

sink_epoch_ptr sink_epochs::make_current(sink_epoch_ptr next) {
  return attribute_->exchange(std::move(next));
}

bool sink_epochs::holds(blog::attribute_value_set const& values, std::uint64_t id,
                        std::uint64_t other) const {
  auto const found = values.find(name_);
  // A record opened without this attribute belongs to no epoch. With id 5 and other 6, epoch 7
  // fails too.
  if (found == values.end()) return false;
  auto const epoch = found->second.extract<sink_epoch>();
  return epoch && (epoch->id == id || epoch->id == other);
}

}  // namespace detail
}  // namespace log
}  // namespace ku
