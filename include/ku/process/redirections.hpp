// Where a child's standard streams go.
//
//   inherit_from_parent  the parent's stream, unchanged       (in, out, err)
//   pipe_from            standard input read from a pipe      (in)
//   read_from_file       standard input read from a file      (in)
//   pipe_to              output written into a pipe           (out, err)
//   overwrite_file       output to a file created or truncated (out, err)
//   append_to_file       output appended, the file created when absent (out, err)
//   discard              output thrown away                   (out, err)
//   merge_with_stdout    standard error wherever standard output goes (err)
//
// The pipe redirections hold a copy of the pipe's device, so they share the
// pipe with the caller's stream. Paths are kept as given, relative ones
// included. Each redirection compares (pipes by identity, files by path,
// the others are all equal) and prints itself ("pipe_to pipe { ... }",
// "overwrite_file \"path\"", "discard", ...; paths unescaped). The variants
// order their alternatives as listed in their types, which decides the order
// of contexts.
#ifndef KU_PROCESS_REDIRECTIONS_HPP
#define KU_PROCESS_REDIRECTIONS_HPP

#include "ku/config.hpp"
#include "ku/process/iopipe.hpp"
#include "ku/process/iopipe_device.hpp"

#include <boost/variant/variant.hpp>

#include <iosfwd>
#include <string>

namespace ku::process {

namespace detail {

// A redirection without data: all of one kind are equal.
template <class Self>
struct stateless_redirection {
  friend bool operator==(Self const&, Self const&) { return true; }
  friend bool operator<(Self const&, Self const&) { return false; }
};

class KU_API pipe_redirection {
 public:
  explicit pipe_redirection(iopipe& pipe);
  iopipe_device const& device() const { return device_; }

 private:
  iopipe_device device_;
};

class KU_API file_redirection {
 public:
  explicit file_redirection(std::string const& path);
  std::string const& file_string() const { return path_; }

 private:
  std::string path_;
};

}  // namespace detail

struct inherit_from_parent : detail::stateless_redirection<inherit_from_parent> {};
struct discard : detail::stateless_redirection<discard> {};
struct merge_with_stdout : detail::stateless_redirection<merge_with_stdout> {};

class KU_API pipe_from : public detail::pipe_redirection {
 public:
  explicit pipe_from(iopipe& pipe);
};

class KU_API pipe_to : public detail::pipe_redirection {
 public:
  explicit pipe_to(iopipe& pipe);
};

class KU_API read_from_file : public detail::file_redirection {
 public:
  explicit read_from_file(std::string const& path);
};

class KU_API overwrite_file : public detail::file_redirection {
 public:
  explicit overwrite_file(std::string const& path);
};

class KU_API append_to_file : public detail::file_redirection {
 public:
  explicit append_to_file(std::string const& path);
};

KU_API bool operator==(pipe_from const& a, pipe_from const& b);
KU_API bool operator<(pipe_from const& a, pipe_from const& b);
KU_API bool operator==(pipe_to const& a, pipe_to const& b);
KU_API bool operator<(pipe_to const& a, pipe_to const& b);
KU_API bool operator==(read_from_file const& a, read_from_file const& b);
KU_API bool operator<(read_from_file const& a, read_from_file const& b);
KU_API bool operator==(overwrite_file const& a, overwrite_file const& b);
KU_API bool operator<(overwrite_file const& a, overwrite_file const& b);
KU_API bool operator==(append_to_file const& a, append_to_file const& b);
KU_API bool operator<(append_to_file const& a, append_to_file const& b);

KU_API std::ostream& operator<<(std::ostream& os, inherit_from_parent const&);
KU_API std::ostream& operator<<(std::ostream& os, pipe_from const& r);
KU_API std::ostream& operator<<(std::ostream& os, read_from_file const& r);
KU_API std::ostream& operator<<(std::ostream& os, pipe_to const& r);
KU_API std::ostream& operator<<(std::ostream& os, overwrite_file const& r);
KU_API std::ostream& operator<<(std::ostream& os, append_to_file const& r);
KU_API std::ostream& operator<<(std::ostream& os, discard const&);
KU_API std::ostream& operator<<(std::ostream& os, merge_with_stdout const&);

using stdin_redirection = boost::variant<inherit_from_parent, pipe_from, read_from_file>;
using stdout_redirection =
    boost::variant<inherit_from_parent, pipe_to, overwrite_file, append_to_file, discard>;
using stderr_redirection = boost::variant<inherit_from_parent, pipe_to, overwrite_file,
                                          append_to_file, discard, merge_with_stdout>;

}  // namespace ku::process

#endif
