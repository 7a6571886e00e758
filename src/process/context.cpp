/*
 * Collects what a child process is to start with: environment, redirections, directory, user, and
 * inherited handles and pipes. A new context begins with a snapshot of the current environment,
 * and the setters then replace single settings. Copies are independent of each other, and
 * assignment is built on copy and swap. The password in the user setting is overwritten in memory
 * before it is dropped, so code that replaces or discards user_ has to keep to that. Comparison
 * and printing work on the settings, but leave the inherited pipes out.
 */
#include "ku/process/context.hpp"

#include "ku/sysdep/osx/get_environ.hpp"

#include <boost/io/ios_state.hpp>
#include <boost/make_shared.hpp>
#include <boost/tuple/tuple_comparison.hpp>
#include <boost/variant/detail/variant_io.hpp>
#include <openssl/crypto.h>

#include <cstring>
#include <ostream>
#include <tuple>

namespace ku::process {

namespace {

// Entries split at their first '='; an entry without one is a name with an
// empty value. Of names equal but for letter case, the first one stays.
void capture_environment(context::environment_type& env) {
  char** const block = sysdep::osx::get_environ();
  // Without an environment block the context simply starts with an empty environment.
  if (block == nullptr) return;
  for (char** entry = block; *entry != nullptr; ++entry) {
    char const* const text = *entry;
    char const* const equals = std::strchr(text, '=');
    if (equals == nullptr)
      env.emplace(std::string(text), std::string());
    else
      env.emplace(std::string(text, equals), std::string(equals + 1));
  }
}

// The fields that take part in comparison, in their order.
auto compared_fields(context const& c) {
  // std::tie binds references, so the accessors must return references into the context, which has
  // to outlive the tuple. The cast makes the handles compare as a plain set of numbers.
  return std::tie(c.environment(), c.std_in(), c.std_out(), c.std_err(), c.directory(), c.user(),
                  static_cast<std::set<int> const&>(c.inherited_handles()));
}

}  // namespace

context::context() : inherited_handles_(boost::make_shared<inherited_handles_type>()) {
  capture_environment(environment_);
}

// The handle set sits behind a shared pointer, so it is cloned here; sharing it would let a change
// to one context show up in the other.
context::context(context const& other)
    : environment_(other.environment_),
      std_in_(other.std_in_),
      std_out_(other.std_out_),
      std_err_(other.std_err_),
      directory_(other.directory_),
      user_(other.user_),
      inherited_handles_(boost::make_shared<inherited_handles_type>(*other.inherited_handles_)),
      inherited_pipes_(other.inherited_pipes_),
      detached_process_(other.detached_process_) {}

// The copy is finished before anything changes, so a throwing copy leaves this context as it was,
// and self-assignment works. The old state ends up in the local copy, whose destructor wipes the
// old password.
context& context::operator=(context const& other) {
  context copy(other);
  swap(copy);
  return *this;
}

context::~context() { wipe_password(); }

void context::wipe_password() noexcept {
  if (!user_) return;
  std::string& password = boost::get<1>(*user_);
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to be freed.
  OPENSSL_cleanse(password.data(), password.size());
}

void context::swap(context& other) noexcept {
  using std::swap;
  environment_.swap(other.environment_);
  std_in_.swap(other.std_in_);
  std_out_.swap(other.std_out_);
  std_err_.swap(other.std_err_);
  swap(directory_, other.directory_);
  swap(user_, other.user_);
  inherited_handles_.swap(other.inherited_handles_);
  inherited_pipes_.swap(other.inherited_pipes_);
  swap(detached_process_, other.detached_process_);
}

context& context::std_in(stdin_redirection const& r) {
  std_in_ = r;
  return *this;
}

context& context::std_out(stdout_redirection const& r) {
  std_out_ = r;
  return *this;
}

context& context::std_err(stderr_redirection const& r) {
  std_err_ = r;
  return *this;
}

context& context::directory(boost::optional<std::string> const& d) {
  directory_ = d;
  return *this;
}

// The new value is copied before the wipe for two reasons: u may refer to this context's own
// user_, which the wipe would blank, and a copy that throws must leave the old user intact. After
// the swap the local variable frees the wiped value.
context& context::user(boost::optional<user_type> const& u) {
  boost::optional<user_type> replacement(u);
  wipe_password();
  user_.swap(replacement);
  return *this;
}

context& context::user(std::string const& name, std::string const& password) {
  return user(boost::optional<user_type>(user_type(name, password)));
}

void context::detached_process(bool detached) { detached_process_ = detached; }

void context::detached_process(boost::optional<bool> const& detached) {
  detached_process_ = detached;
}

// Records which ends of the pipe the child gets and returns a descriptor naming them. A mode with
// neither in nor out withdraws an earlier record and returns a default descriptor. A second call
// for the same pipe replaces the mode, it does not add to it.
iopipe_descriptor context::inherit_pipe(iopipe& pipe, std::ios_base::openmode mode) {
  if ((mode & (std::ios_base::in | std::ios_base::out)) == 0) {
    inherited_pipes_.erase(pipe.device());
    return iopipe_descriptor();
  }
  // What the parent already wrote is in the pipe before any child starts;
  // a flush that throws leaves the record as it was.
  pipe.flush();
  iopipe_device const device = pipe.device();
  inherited_pipes_.insert_or_assign(device, mode);
  return device.descriptor(mode);
}

bool operator==(context const& a, context const& b) {
  return compared_fields(a) == compared_fields(b) && a.detached_process_ == b.detached_process_;
}

// Compares the same fields as operator==, with detached_process_ last, so two contexts are
// equivalent in a sorted container exactly when they are equal.
bool operator<(context const& a, context const& b) {
  return std::tuple_cat(compared_fields(a), std::tie(a.detached_process_)) <
         std::tuple_cat(compared_fields(b), std::tie(b.detached_process_));
}

// Stops right after the user label; the caller prints the user itself and then calls
// print_context_tail, which starts with the comma.
void detail::print_context_head(std::ostream& os, context const& c) {
  os << "context { environment : { ";
  char const* separator = "";
  for (auto const& [name, value] : c.environment()) {
    os << separator << name << " : " << value;
    separator = ", ";
  }
  os << " }, std_in : " << c.std_in() << ", std_out : " << c.std_out()
     << ", std_err : " << c.std_err() << ", directory : ";
  if (c.directory())
    os << '"' << *c.directory() << '"';
  else
    os << "unspecified";
  os << ", user : ";
}

void detail::print_context_tail(std::ostream& os, context const& c) {
  os << ", inherited_handles : { ";
  {
    boost::io::ios_flags_saver const flags(os);  // numbers in decimal, as in the pipe texts
    os << std::dec;
    char const* separator = "";
    for (int fd : c.inherited_handles()) {
      os << separator << fd;
      separator = ", ";
    }
  }
  os << " }, detached_process : ";
  if (c.detached_process())
    os << *c.detached_process();
  else
    os << "unspecified";
  os << " }";
}

}  // namespace ku::process
