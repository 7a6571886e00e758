#include "log/record_batch_queue.hpp"

namespace ku {
namespace log {
namespace detail {

namespace {

struct held_records {
  boost::log::record_view records[release_per_record];
  std::size_t count = 0;

  void release() noexcept {
    for (std::size_t n = 0; n < count; ++n) records[n] = boost::log::record_view();
    count = 0;
  }
};

thread_local held_records held;

}  // namespace

void hold_for_release(boost::log::record_view&& rec) noexcept {
  // A push that never reached release_held_records (another logger's, made
  // without push_in_order) leaves its records for the next one here.
  if (held.count == release_per_record) held.release();
  held.records[held.count++] = std::move(rec);
}

void release_held_records() noexcept { held.release(); }

}  // namespace detail
}  // namespace log
}  // namespace ku
