// The machine's physical memory and a memory-pressure figure made from it.
//
//   auto [total, free] = ku::mem::osx::get_physical_memory();   // bytes
//   std::uint32_t pressure = ku::mem::get_memory_pressure();    // 4 .. 100
//
// Both ask the operating system on every call. A failing query throws
// ku::except::detail::AnonymousInternalException<boost::system::system_error>:
// the errno of the size query in the system category, or the Mach code of the
// statistics query in ku::mem::osx::darwin_category().
#ifndef KU_MEM_PHYSICAL_MEMORY_HPP
#define KU_MEM_PHYSICAL_MEMORY_HPP

#include "ku/config.hpp"
#include "ku/except/make_exception.hpp"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <utility>

namespace ku {
namespace mem {
namespace osx {

// Total bytes, free bytes.
using physical_memory_type = std::pair<std::uint64_t, std::uint64_t>;

KU_API physical_memory_type get_physical_memory();

}  // namespace osx

// exp(-3 * free / total) * 100, truncated: 4 with all memory free, 100 with
// none free.
KU_API std::uint32_t get_memory_pressure();

}  // namespace mem
}  // namespace ku

// The library's own instance, so that a program and the library share one
// typeinfo for the error they throw and catch.
extern template class ku::except::Exception<ku::except::IInternalException,
                                            boost::system::system_error>;
extern template class ku::except::detail::AnonymousInternalException<boost::system::system_error>;

#endif
