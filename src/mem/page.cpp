#include "ku/mem/page.hpp"

#include <ku_platform/mach_host.h>

#include <atomic>
#include <cstdint>

namespace {

// Zero until the static initialiser (or a caller that runs before it) sets
// it; a page mask is never zero.
KU_CONSTINIT std::atomic<std::uintptr_t> page_mask{0};

std::uintptr_t make_page_mask() noexcept {
  std::uintptr_t const mask = -static_cast<std::uintptr_t>(ku::mem::get_page_size());
  page_mask.store(mask, std::memory_order_relaxed);
  return mask;
}

[[maybe_unused]] std::uintptr_t const initial_mask = make_page_mask();

}  // namespace

namespace ku {
namespace mem {
namespace osx {

std::size_t get_page_size() {
  vm_size_t size = 4096;
  host_page_size(mach_host_self(), &size);
  return size;
}

}  // namespace osx

std::size_t get_page_size() noexcept { return osx::get_page_size(); }

void const* get_page(void const* address) noexcept {
  std::uintptr_t mask = page_mask.load(std::memory_order_relaxed);
  if (mask == 0) mask = make_page_mask();
  return reinterpret_cast<void const*>(reinterpret_cast<std::uintptr_t>(address) & mask);
}

}  // namespace mem
}  // namespace ku
