// Switching an administrator's file sinks without losing or doubling a
// record.
//
// Boost.Log decides which sinks take a record when the record is opened, by
// running each sink's filter, and hands it to those sinks when it is pushed,
// maybe much later. Replacing sinks one by one in the core would let a
// record opened meanwhile reach both the old and the new files, or neither.
// So each administrator gives every record one value, its sink epoch, taken
// once per record (Boost.Log keeps an attribute value for all the filters of
// a record): the file sinks of one set_destination belong to one epoch and
// take only records of that epoch. The new sinks join the core first, then
// their epoch becomes current, then the old sinks leave: a record is taken by
// exactly one generation. A sink of both generations (its file stays) takes
// the records of both epochs while they overlap.
//
// Every record opened in an epoch holds that epoch's value until the record
// is gone (pushed and written, or dropped). A retired epoch whose value
// nobody else holds has no record left that could still reach its sinks:
// only then may they be dropped.
//
// Lifetime rule of the values: the current value is read under the core's
// read lock (inside record opening); a value replaced as current is freed
// only after some sink removal, which takes the core's lock exclusively, has
// completed, so no reader is still about to take a reference to it.
#ifndef KU_LOG_SINK_EPOCH_HPP
#define KU_LOG_SINK_EPOCH_HPP

#include <boost/intrusive_ptr.hpp>
#include <boost/log/attributes/attribute.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/expressions/filter.hpp>

#include <atomic>
#include <cstdint>

namespace ku {
namespace log {
namespace detail {

struct sink_epoch {
  std::uint64_t id;
};

using sink_epoch_value = boost::log::attributes::attribute_value_impl<sink_epoch>;
using sink_epoch_ptr = boost::intrusive_ptr<sink_epoch_value>;

// One administrator's epochs: a global attribute of the core, under a name
// of its own, for as long as this object lives.
class sink_epochs {
 public:
  sink_epochs();
  ~sink_epochs();
  sink_epochs(sink_epochs const&) = delete;
  sink_epochs& operator=(sink_epochs const&) = delete;

  // A new epoch, not current yet.
  static sink_epoch_ptr make();
  // Makes `next` current and returns the epoch it replaces.
  sink_epoch_ptr make_current(sink_epoch_ptr next);
  // True for a record of the epoch `id` or of `other`.
  bool holds(boost::log::attribute_value_set const& values, std::uint64_t id,
             std::uint64_t other) const;
  // True when no record holds `epoch` any more (the caller's reference aside).
  static bool unused(sink_epoch_ptr const& epoch) { return epoch->use_count() == 1; }

 private:
  class attribute;

  boost::log::attribute_name const name_;
  boost::intrusive_ptr<attribute> const attribute_;
  boost::log::attribute_set::iterator const in_core_;
};

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif
