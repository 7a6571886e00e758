// Virtual-memory pages: the host's page size and the page an address lies in.
//
//   void const* first = ku::mem::get_page(p);   // p with its offset bits cleared
//
// The page size is read once when the library is loaded; get_page is one
// AND with the mask made from it.
#ifndef KU_MEM_PAGE_HPP
#define KU_MEM_PAGE_HPP

#include "ku/config.hpp"

#include <cstddef>

namespace ku {
namespace mem {
namespace osx {

// Asks the host each time; 4096 when the host cannot tell.
KU_API std::size_t get_page_size();

}  // namespace osx

// The same value.
KU_API std::size_t get_page_size() noexcept;

// The first address of the page that address lies in; null for null.
KU_API void const* get_page(void const* address) noexcept;

}  // namespace mem
}  // namespace ku

#endif
