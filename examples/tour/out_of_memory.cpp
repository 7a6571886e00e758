// The out-of-memory exception: a std::bad_alloc built without the heap.
#include "chapter.hpp"
#include <ku/except/bad_alloc.hpp>

#include <boost/exception_ptr.hpp>

#include <iostream>
#include <new>

// Throws the exception, catches it through its standard base and keeps it in an exception_ptr,
// then rethrows it to a handler for the implementation type, where it is turned into a user-facing
// error.
KU_TOUR_CHAPTER(12, "The out-of-memory exception") {
  boost::exception_ptr saved;
  try {
    throw ku::except::bad_alloc();
  } catch (std::bad_alloc const& e) {
    std::cout << "  caught as std::bad_alloc: " << e.what() << "\n";
    // Has to be called inside the handler, while the exception is still being handled; saved is
    // declared outside so that it outlives this block.
    saved = boost::current_exception();
  }
  try {
    boost::rethrow_exception(saved);
  } catch (ku::except::detail::bad_alloc_impl const& e) {
    std::cout << "  rethrown from an exception_ptr with its exact type\n";
    auto const user_error = ku::except::detail::legacy(e);
    std::cout << "  as a user-facing error: " << user_error.GetID() << "\n"
              << "    \"" << user_error.GetMessageTxt() << "\"\n";
  }
}
