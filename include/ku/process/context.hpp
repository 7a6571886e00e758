// How a child is to be started, apart from its command: environment, the
// three standard streams, working directory, user, the descriptors and pipes
// it inherits, and whether it is wished to run detached.
//
// A default context reproduces the caller: a copy of its whole environment,
// all three streams inherited, its directory and identity.
//
//   ku::process::iopipe out(std::ios_base::in | std::ios_base::out);
//   ku::process::context ctx;
//   ctx.std_out(ku::process::pipe_to(out)).std_err(ku::process::merge_with_stdout());
//   ctx.environment()["LANG"] = "C";
//
// Environment names compare without regard to letter case, so one context
// never holds both PATH and Path: of names in the caller's environment that
// differ only in case, the first one in the block is kept.
//
// The user's password is kept only to be checked at launch. It never appears
// in the text form, which shows a fixed mask in its place; it is wiped from
// memory when the context goes. Environment values are printed as they are,
// so a launch error that quotes a context shows them: keep secrets out of a
// child's environment, or out of logs of such errors. A child started as
// another user gets the whole copied environment unless the caller trims it.
//
// Contexts compare and order over every field but the inherited pipes.
// Copies share only the pipes; each owns its handle set. A context is used
// by one thread at a time.
#ifndef KU_PROCESS_CONTEXT_HPP
#define KU_PROCESS_CONTEXT_HPP

#include "ku/config.hpp"
#include "ku/process/iopipe.hpp"
#include "ku/process/iopipe_descriptor.hpp"
#include "ku/process/iopipe_device.hpp"
#include "ku/process/redirections.hpp"
#include "ku/util/lexicographical_iless.hpp"

#include <boost/optional/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>
#include <boost/tuple/tuple_io.hpp>

#include <ios>
#include <map>
#include <ostream>
#include <set>
#include <string>

namespace ku::process {

class inherited_handles_type : public std::set<int> {};

class KU_API context {
 public:
  using environment_type = std::map<std::string, std::string, util::lexicographical_iless>;
  using user_type = boost::tuple<std::string, std::string>;  // name, password
  using inherited_pipes_type = std::map<iopipe_device, std::ios_base::openmode>;

  context();
  context(context const& other);
  context& operator=(context const& other);
  ~context();
  void swap(context& other) noexcept;

  environment_type& environment() { return environment_; }
  environment_type const& environment() const { return environment_; }

  stdin_redirection const& std_in() const { return std_in_; }
  stdout_redirection const& std_out() const { return std_out_; }
  stderr_redirection const& std_err() const { return std_err_; }
  context& std_in(stdin_redirection const& r);
  context& std_out(stdout_redirection const& r);
  context& std_err(stderr_redirection const& r);

  boost::optional<std::string> const& directory() const { return directory_; }
  context& directory(boost::optional<std::string> const& d);

  // The password included: the launcher verifies it.
  boost::optional<user_type> const& user() const { return user_; }
  context& user(boost::optional<user_type> const& u);
  context& user(std::string const& name, std::string const& password);

  inherited_handles_type& inherited_handles() { return *inherited_handles_; }
  inherited_handles_type const& inherited_handles() const { return *inherited_handles_; }

  inherited_pipes_type const& inherited_pipes() const { return inherited_pipes_; }
  // Flushes the pipe's stream, then records (or, for a mode with neither in
  // nor out, forgets) the pipe with the ends the mode names; returns the
  // descriptor of those ends to hand to the child.
  iopipe_descriptor inherit_pipe(iopipe& pipe, std::ios_base::openmode mode);

  boost::optional<bool> detached_process() const { return detached_process_; }
  void detached_process(bool detached);
  void detached_process(boost::optional<bool> const& detached);

  friend KU_API bool operator==(context const& a, context const& b);
  friend KU_API bool operator<(context const& a, context const& b);

 private:
  void wipe_password() noexcept;

  environment_type environment_;
  stdin_redirection std_in_;
  stdout_redirection std_out_;
  stderr_redirection std_err_;
  boost::optional<std::string> directory_;
  boost::optional<user_type> user_;
  boost::shared_ptr<inherited_handles_type> inherited_handles_;
  inherited_pipes_type inherited_pipes_;
  boost::optional<bool> detached_process_;
};

inline bool operator!=(context const& a, context const& b) { return !(a == b); }

namespace detail {

// Shown in place of any password: fixed, whatever the password or its length.
inline constexpr char password_mask[] = "******";

// The text before and after the user.
KU_API void print_context_head(std::ostream& os, context const& c);
KU_API void print_context_tail(std::ostream& os, context const& c);

}  // namespace detail

// One line: "context { environment : { NAME : value, ... }, std_in : ...,
// std_out : ..., std_err : ..., directory : \"...\", user : (name ******),
// inherited_handles : { 3, 9 }, detached_process : 1 }", "unspecified" for
// what is not set. The user pair follows the stream's Boost.Tuple format;
// written here, in the caller's code, because Boost.Tuple keeps its format
// slots per program part.
inline std::ostream& operator<<(std::ostream& os, context const& c) {
  detail::print_context_head(os, c);
  if (c.user())
    os << boost::make_tuple(boost::get<0>(*c.user()), detail::password_mask);
  else
    os << "unspecified";
  detail::print_context_tail(os, c);
  return os;
}
inline void swap(context& a, context& b) noexcept { a.swap(b); }

}  // namespace ku::process

#endif
