/*
 * Holds a program name with its argument list, and builds one from a fixed row of string
 * parameters. make_command finds where the given arguments end by looking for one marker object,
 * which detail::unspecified() hands out by reference. Comparison and printing take the name first,
 * then the arguments in order.
 */
#include "ku/process/command.hpp"

#include <iterator>
#include <ostream>

namespace ku::process {

namespace {
// Built by static initialisation when the library loads; the reference
// handed out stays valid until exit.
std::string const unspecified_marker;
}  // namespace

std::string const& detail::unspecified() { return unspecified_marker; }

command::command(std::string const& name) : name_(name) {}

command& command::name(std::string const& n) {
  name_ = n;
  return *this;
}

bool operator==(command const& a, command const& b) {
  return a.name() == b.name() && a.args() == b.args();
}

bool operator<(command const& a, command const& b) {
  if (a.name() != b.name()) return a.name() < b.name();
  return a.args() < b.args();
}

std::ostream& operator<<(std::ostream& os, command const& c) {
  os << c.name();
  for (auto const& arg : c.args()) os << ' ' << arg;
  return os;
}

command make_command(std::string const& name, std::string const& arg1, std::string const& arg2,
                     std::string const& arg3, std::string const& arg4, std::string const& arg5,
                     std::string const& arg6, std::string const& arg7, std::string const& arg8,
                     std::string const& arg9, std::string const& arg10) {
  std::string const* const given[] = {&arg1, &arg2, &arg3, &arg4, &arg5,
                                      &arg6, &arg7, &arg8, &arg9, &arg10};
  // The marker is recognised by its address, so an argument that merely has the same text still
  // counts as given.
  std::string const* const marker = &detail::unspecified();
  // The first argument is taken unchecked. If arg3 is the marker, count stops at 2 and whatever
  // follows arg3 is ignored.
  std::size_t count = 1;
  while (count < std::size(given) && given[count] != marker) ++count;

  command result(name);
  result.args().reserve(count);
  for (std::size_t i = 0; i < count; ++i) result.args().push_back(*given[i]);
  return result;
}

}  // namespace ku::process
