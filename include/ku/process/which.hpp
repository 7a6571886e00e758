// Finding a program on PATH.
//
// The launcher runs a command's name as a path and never searches for it;
// `which` is the search a caller runs first when it holds only a program's
// name. The directory list is read from PATH once, on the first call in the
// process, and kept: later changes of PATH are not seen.
//
// A bare name (no '/') is looked up only in the PATH directories, in order,
// and never first in the working directory, so a file planted there cannot
// stand in for the program on PATH (an empty PATH piece still names the
// working directory, as it does for the shell). A name with a '/' is tested
// as it is and not searched for. Only existence counts: neither the file
// type nor the execute permission is tested.
#ifndef KU_PROCESS_WHICH_HPP
#define KU_PROCESS_WHICH_HPP

#include "ku/config.hpp"

#include <boost/optional.hpp>

#include <string>

namespace ku {
namespace process {

// The path under which `name` was found, or nothing.
// Throws boost::filesystem::filesystem_error ("boost::filesystem::exists")
// when a name with a '/' cannot be queried for a reason other than its
// absence, and boost::system::system_error when a PATH candidate cannot be
// queried for a reason other than its absence or a directory that may not be
// searched (that directory is skipped).
KU_API boost::optional<std::string> which(std::string const& name);

}  // namespace process
}  // namespace ku

#endif
