// Line ids in the order records reach the sinks.
//
// "LineID" is a process-wide counter of records. A counter read when a
// record is opened numbers records in opening order, but they reach each
// sink's queue in pushing order, and on a busy process the two differ: a
// file would hold a lower id after a higher one. So this library's loggers
// open their records with the id left blank (deferred_line_id) and number
// them in push_in_order, under one short lock that also covers the hand-over
// to the core: every sink's queue receives them in id order. The caller's
// streaming, between open and push, never runs under that lock. Records of
// other loggers are numbered from the same counter when they are opened.
//
// The lock is taken inside a core section (fork_gate.hpp), so a forked
// child finds it free.
#ifndef KU_LOG_LINE_NUMBERING_HPP
#define KU_LOG_LINE_NUMBERING_HPP

#include <boost/log/attributes/attribute.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>

namespace ku {
namespace log {
namespace detail {

// The "LineID" attribute: values of type unsigned int, from 1.
boost::log::attribute make_line_id_attribute();

// While one lives, records opened on this thread get their id in push_in_order.
class deferred_line_id {
 public:
  deferred_line_id() noexcept;
  ~deferred_line_id();
  deferred_line_id(deferred_line_id const&) = delete;
  deferred_line_id& operator=(deferred_line_id const&) = delete;
};

// Numbers `rec` (when its id was deferred) and pushes it to `core`, as one
// step against every other push_in_order. A push made from inside a sink
// during such a push (a sink that logs) is numbered but not ordered.
void push_in_order(boost::log::core& core, boost::log::record&& rec);

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif
