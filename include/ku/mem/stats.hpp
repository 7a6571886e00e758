// Heap statistics: how many bytes the C library's heap has handed out.
//
//   if (ku::mem::stats::IsSupported())
//     report(ku::mem::stats::GetStats().bytes_in_use);
//
// The process keeps one reader, made when the library is loaded and deleted
// at process exit; afterwards GetStats() gives 0 and IsSupported() false.
// A reader takes the heap's locks: never ask it from inside an allocation.
#ifndef KU_MEM_STATS_HPP
#define KU_MEM_STATS_HPP

#include "ku/config.hpp"

#include <cstdint>
#include <memory>

// Reads one heap figure: bytes in use.
class KU_API MemStatsReader {
 public:
  // A hook for readers that must set something up; this one needs nothing.
  virtual void Install(bool enable);
  virtual std::uint64_t get() = 0;
  virtual ~MemStatsReader();

  // The platform's reader.
  static std::unique_ptr<MemStatsReader> Create();
};

// The bytes in use of every malloc zone.
class KU_API AppleMemStatsReader : public MemStatsReader {
 public:
  std::uint64_t get() override;
};

namespace ku {
namespace mem {
namespace stats {

struct Stats {
  std::uint64_t bytes_in_use;
};

// Forwards to the process reader's Install; nothing without a reader.
KU_API void Install(bool enable);
// The process reader's figure, or 0 without a reader.
KU_API Stats GetStats();
// Whether the process has a reader.
KU_API bool IsSupported();

}  // namespace stats
}  // namespace mem
}  // namespace ku

#endif
