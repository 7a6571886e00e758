#include "ku/mem/stats.hpp"

#include <ku_platform/malloc_zone.h>

#include <atomic>
#include <cstdlib>

namespace {

// Constant-initialised: a static initialiser of another unit that asks
// before ours has run finds no reader rather than garbage.
KU_CONSTINIT std::atomic<MemStatsReader*> process_reader{nullptr};

void drop_process_reader() { delete process_reader.exchange(nullptr); }

struct process_reader_setup {
  process_reader_setup() {
    process_reader.store(MemStatsReader::Create().release());
    std::atexit(&drop_process_reader);
  }
} const setup;

}  // namespace

void MemStatsReader::Install(bool) {}

MemStatsReader::~MemStatsReader() = default;

std::unique_ptr<MemStatsReader> MemStatsReader::Create() {
  return std::unique_ptr<MemStatsReader>(new AppleMemStatsReader);
}

std::uint64_t AppleMemStatsReader::get() {
  malloc_statistics_t statistics{};
  malloc_zone_statistics(nullptr, &statistics);
  return statistics.size_in_use;
}

namespace ku {
namespace mem {
namespace stats {

void Install(bool enable) {
  if (MemStatsReader* reader = process_reader.load()) reader->Install(enable);
}

Stats GetStats() {
  MemStatsReader* reader = process_reader.load();
  return Stats{reader ? reader->get() : 0};
}

bool IsSupported() { return process_reader.load() != nullptr; }

}  // namespace stats
}  // namespace mem
}  // namespace ku
