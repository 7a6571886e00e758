/*
 * Gives redirection values their construction, equality, order and printed form. Pipe kinds are
 * identified by the device of an iopipe, file kinds by their path. The operators here overload on
 * the concrete type, so each comparison pairs two redirections of one kind, never a pipe_from with
 * a pipe_to.
 */
#include "ku/process/redirections.hpp"

#include <ostream>

namespace ku::process {

namespace {

// Shared by the three file kinds so that they print alike: path in.txt under read_from_file gives
// read_from_file "in.txt". The quotes show where a path with spaces starts and ends.
std::ostream& print_file(std::ostream& os, char const* kind, detail::file_redirection const& r) {
  return os << kind << " \"" << r.file_string() << '"';
}

}  // namespace

// Asks the iopipe for its device once, at construction; the operators below then need only the
// redirection.
detail::pipe_redirection::pipe_redirection(iopipe& pipe) : device_(pipe.device()) {}
detail::file_redirection::file_redirection(std::string const& path) : path_(path) {}

pipe_from::pipe_from(iopipe& pipe) : pipe_redirection(pipe) {}
pipe_to::pipe_to(iopipe& pipe) : pipe_redirection(pipe) {}
read_from_file::read_from_file(std::string const& path) : file_redirection(path) {}
overwrite_file::overwrite_file(std::string const& path) : file_redirection(path) {}
append_to_file::append_to_file(std::string const& path) : file_redirection(path) {}

bool operator==(pipe_from const& a, pipe_from const& b) { return a.device() == b.device(); }
// Orders by the same value that == compares, so sorted containers and equality agree on
// duplicates.
bool operator<(pipe_from const& a, pipe_from const& b) { return a.device() < b.device(); }
bool operator==(pipe_to const& a, pipe_to const& b) { return a.device() == b.device(); }
bool operator<(pipe_to const& a, pipe_to const& b) { return a.device() < b.device(); }

// Compares strings and looks up no file: in.txt and ./in.txt are unequal even where both name one
// file.
bool operator==(read_from_file const& a, read_from_file const& b) {
  return a.file_string() == b.file_string();
}
bool operator<(read_from_file const& a, read_from_file const& b) {
  return a.file_string() < b.file_string();
}
bool operator==(overwrite_file const& a, overwrite_file const& b) {
  return a.file_string() == b.file_string();
}
bool operator<(overwrite_file const& a, overwrite_file const& b) {
  return a.file_string() < b.file_string();
}
bool operator==(append_to_file const& a, append_to_file const& b) {
  return a.file_string() == b.file_string();
}
bool operator<(append_to_file const& a, append_to_file const& b) {
  return a.file_string() < b.file_string();
}

std::ostream& operator<<(std::ostream& os, inherit_from_parent const&) {
  return os << "inherit_from_parent";
}
std::ostream& operator<<(std::ostream& os, pipe_from const& r) {
  return os << "pipe_from " << r.device();
}
std::ostream& operator<<(std::ostream& os, read_from_file const& r) {
  return print_file(os, "read_from_file", r);
}
std::ostream& operator<<(std::ostream& os, pipe_to const& r) {
  return os << "pipe_to " << r.device();
}
std::ostream& operator<<(std::ostream& os, overwrite_file const& r) {
  return print_file(os, "overwrite_file", r);
}
std::ostream& operator<<(std::ostream& os, append_to_file const& r) {
  return print_file(os, "append_to_file", r);
}
std::ostream& operator<<(std::ostream& os, discard const&) { return os << "discard"; }
std::ostream& operator<<(std::ostream& os, merge_with_stdout const&) {
  return os << "merge_with_stdout";
}

}  // namespace ku::process
