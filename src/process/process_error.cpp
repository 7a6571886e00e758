#include "ku/process/process_error.hpp"

namespace ku::process {

// The destructors are defined here so that vtable and typeinfo live in the
// library: a catch in a program then matches a throw from the library.

process_bad_user::process_bad_user(std::string const& text) : std::runtime_error(text) {}
process_bad_user::~process_bad_user() = default;

process_init_error::process_init_error(std::string const& text)
    : std::runtime_error("An error occurred while initializing child process: " + text) {}
process_init_error::~process_init_error() = default;

process_kill_error::process_kill_error(std::string const& text)
    : std::runtime_error("An error occurred while trying to kill child process: " + text) {}
process_kill_error::~process_kill_error() = default;

}  // namespace ku::process
