/*
 * Decides, once per manager, which memory features are on, and applies them. The constructor reads
 * a comma-separated option string from the environment, looks each word up in a dictionary of
 * presets and single keywords, and merges the results into a feature map. It then corrects that
 * map by what the process can really provide, records messages about the differences, and installs
 * the new handler, the fork handler and the aligned heap. Afterwards the map no longer changes,
 * and other code asks it through lookup_feature.
 */
#include "ku/mem/mem_manager.hpp"

#include "ku/app/scoped_singleton.hpp"
#include "ku/diag/terminate.hpp"
#include "ku/except/bad_alloc.hpp"
#include "ku/mem/QObserverAdmin.hpp"
#include "ku/mem/aligned_heap.hpp"
#include "ku/sysdep/osx/get_environ.hpp"
#include "ku/util/scope_guard.hpp"

#include <boost/current_function.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>
#include <boost/tokenizer.hpp>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>

namespace ku {
namespace mem {

manager::feature::~feature() = default;
manager::~manager() = default;

namespace {

using feature = manager::feature;

// A row's position is its feature's numeric value, so the table and the enumeration must keep the
// same order. Loops over the features run up to the table's length.
struct feature_row {
  char const* name;
  char const* keyword;
};

// By type value.
constexpr feature_row feature_table[] = {
    {"alignment_checking", "aligncheck"}, {"call_counters", "callcounters"},
    {"call_timing", "calltiming"},        {"integrity_checking", "integcheck"},
    {"leak_checking", "leakcheck"},       {"new_handler", "newhandler"},
    {"observation", "observation"},       {"pooling", "pooling"},
};
constexpr std::size_t feature_count = sizeof feature_table / sizeof feature_table[0];

class feature_impl : public feature {
 public:
  feature_impl(type t, bool enabled) : type_(t), enabled_(enabled) {}
  // The base is not copyable; a feature's value is its two fields.
  feature_impl(feature_impl const& other)
      : feature(), type_(other.type_), enabled_(other.enabled_) {}
  feature_impl& operator=(feature_impl const& other) {
    type_ = other.type_;
    enabled_ = other.enabled_;
    return *this;
  }

  type get_type() const override { return type_; }
  bool enabled() const override { return enabled_; }
  std::string get_name() const override {
    // The range test keeps a value beyond the table from reading past its end; such a feature has
    // an empty name.
    return type_ < feature_count ? feature_table[type_].name : "";
  }

 private:
  type type_;
  bool enabled_;
};

using feature_map = std::map<feature::type, feature_impl>;
using option_dictionary = std::map<std::string, feature_map>;

// A refused insertion means that a key was already there. The callers rule that out by erasing
// first or by using distinct keys, so a failure here is a broken invariant and not a user error.
void check_inserted(bool inserted, char const* function) {
  if (!inserted) diag::terminate("result.second", "mem/mem_manager", __LINE__, function);
}

// A new handler must not return without having freed memory, since operator new would call it
// again; throwing ends that loop.
[[noreturn]] void throw_bad_alloc() { throw except::bad_alloc(); }

// The child's fork handler. It runs inside fork, where the launcher's child
// must allocate nothing, and a thread of the parent may have held the C
// library's environment lock: so it takes entries out of the environment
// array in place, as unsetenv does, without the lock and without copying a
// name. Each removal shortens the array, so the scan ends, entries without
// "=" included (unsetenv could not remove those).
void unset_malloc_variables() {
  char** entry = sysdep::osx::get_environ();
  while (entry != nullptr && *entry != nullptr) {
    if (std::strncmp(*entry, "Malloc", 6) != 0) {
      ++entry;
      continue;
    }
    // Shifts the rest of the array down by one, the closing null included. From A, MallocX, B,
    // null it makes A, B, null. The outer loop does not advance afterwards, because the next entry
    // now sits in the same slot and must be tested too.
    for (char** moved = entry; (moved[0] = moved[1]) != nullptr; ++moved) {
    }
  }
}

void register_fork_handler() {
  // Once per process, however many init cycles make a manager.
  static bool const registered = [] {
    // Registered for the child alone; the parent keeps its variables. If this fails, the exception
    // leaves the static uninitialized, and the next manager tries again.
    int const error = ::pthread_atfork(nullptr, nullptr, &unset_malloc_variables);
    if (error != 0)
      throw boost::system::system_error(error, boost::system::generic_category(), "pthread_atfork");
    return true;
  }();
  (void)registered;
}

std::string read_options() {
  char const* const value = std::getenv("VORTEN_MEM_MGR");
  // Copied before the variable is removed, as the pointer from getenv may not survive that.
  // Because of the removal, a second manager in the same process, or a program started later with
  // this environment, finds no options and gets the defaults.
  std::string options(value ? value : "");
  ::unsetenv("VORTEN_MEM_MGR");
  return options;
}

class manager_impl : public manager {
 public:
  manager_impl();

  void write_messages(std::ostream& out) const override { out << messages_.str(); }
  std::vector<feature::type> const& list_feature_types() const override { return feature_types_; }
  // Returns a reference into the map, good for as long as the manager lives. Types without an
  // entry throw.
  feature const& lookup_feature(feature::type type) const override {
    auto const found = features_.find(type);
    if (found == features_.end())
      throw std::out_of_range("ku::mem::manager::lookup_feature: no feature of value " +
                              std::to_string(static_cast<std::uint32_t>(type)));
    return found->second;
  }

  // The features one keyword sets, with those that depend on it.
  static feature_map get_features(feature::type type, bool enable);
  // Overwrites in destination every entry that source holds.
  static void merge_features(feature_map& destination, feature_map const& source);

 private:
  void report(boost::format const& message) {
    messages_ << "MEMORY MANAGEMENT: " << message << std::endl;
  }

  std::vector<feature::type> feature_types_;
  feature_map features_;
  std::ostringstream messages_;
  boost::shared_ptr<QObserverAdmin> observer_admin_;
  // Holds the action that puts the previous new handler back when the manager goes away.
  std::unique_ptr<util::scope_guard> new_handler_guard_;
  detail::aligned_heap_ptr_type aligned_heap_;
};

// Keeps one rule: call counters, call timing and leak checking need observation. Enabling one of
// them enables observation as well, and disabling observation disables all three. So "leakcheck"
// yields two entries, "noobservation" four, and "noleakcheck" just its own, as observation may
// serve others.
feature_map manager_impl::get_features(feature::type type, bool enable) {
  feature_map result;
  auto const insert = [&result](feature::type t, bool on) {
    check_inserted(result.emplace(t, feature_impl(t, on)).second, BOOST_CURRENT_FUNCTION);
  };
  insert(type, enable);
  bool const needs_observation = type == feature::call_counters || type == feature::call_timing ||
                                 type == feature::leak_checking;
  if (enable && needs_observation) {
    insert(feature::observation, true);
  } else if (!enable && type == feature::observation) {
    insert(feature::call_counters, false);
    insert(feature::call_timing, false);
    insert(feature::leak_checking, false);
  }
  return result;
}

void manager_impl::merge_features(feature_map& destination, feature_map const& source) {
  for (auto const& entry : source) {
    // A map insert leaves an existing entry alone, so the old one has to go first. The source must
    // be a different map from the destination, or the erase would invalidate the loop's iterator.
    destination.erase(entry.first);
    check_inserted(destination.insert(entry).second, BOOST_CURRENT_FUNCTION);
  }
}

void set_feature(feature_map& features, feature::type type, bool enable) {
  manager_impl::merge_features(features, manager_impl::get_features(type, enable));
}

enum preset { debug_preset, fastdebug_preset, off_preset, profile_preset, release_preset };

// Starts with an entry for every feature, switched off, so that a preset overrides whatever it is
// merged into. The profile preset is the exception.
feature_map make_preset(preset which) {
  feature_map features;
  for (std::size_t t = 0; t < feature_count; ++t)
    set_feature(features, static_cast<feature::type>(t), false);
  switch (which) {
    case debug_preset:
      for (auto t : {feature::alignment_checking, feature::leak_checking,
                     feature::integrity_checking, feature::new_handler, feature::observation})
        set_feature(features, t, true);
      break;
    case fastdebug_preset:
      for (auto t : {feature::alignment_checking, feature::new_handler, feature::observation})
        set_feature(features, t, true);
      break;
    case off_preset: break;
    case profile_preset:
      // Dropping the entries leaves three, so the option parser treats profile as a partial
      // option: it may follow another option and leaves the features it does not name alone.
      features.clear();
      for (auto t : {feature::call_counters, feature::call_timing, feature::observation})
        set_feature(features, t, true);
      break;
    case release_preset: set_feature(features, feature::pooling, true); break;
  }
  return features;
}

// Adds keys such as "pooling" and "nopooling". Each maps to the feature with its dependents, so
// the parser handles keywords and presets alike.
void add_feature_keywords(option_dictionary& dictionary, bool enable) {
  for (std::size_t t = 0; t < feature_count; ++t)
    dictionary[std::string(enable ? "" : "no") + feature_table[t].keyword] =
        manager_impl::get_features(static_cast<feature::type>(t), enable);
}

option_dictionary make_option_dictionary() {
  option_dictionary dictionary;
  dictionary["debug"] = make_preset(debug_preset);
  dictionary["default"] = make_preset(release_preset);
  dictionary["fastdebug"] = make_preset(fastdebug_preset);
  dictionary["off"] = make_preset(off_preset);
  dictionary["profile"] = make_preset(profile_preset);
  dictionary["release"] = make_preset(release_preset);
  add_feature_keywords(dictionary, true);
  add_feature_keywords(dictionary, false);
  return dictionary;
}

manager_impl::manager_impl() {
  for (std::size_t t = 0; t < feature_count; ++t)
    feature_types_.push_back(static_cast<feature::type>(t));

  std::string const options = read_options();
  if (!options.empty()) report(boost::format("using options '%1%'") % options);

  option_dictionary const dictionary = make_option_dictionary();
  feature_map const release = make_preset(release_preset);
  feature_map requested = release;
  bool first = true;
  boost::char_separator<char> const commas(",");
  // The separator drops empty tokens, so stray commas are harmless and an empty string leaves the
  // release preset in force.
  for (std::string const& token : boost::tokenizer<boost::char_separator<char>>(options, commas)) {
    auto const found = dictionary.find(token);
    // Told by size: a preset that names every feature replaces all earlier choices, while a
    // keyword sets four features at most.
    bool const full_preset = found != dictionary.end() && found->second.size() == feature_count;
    if (found == dictionary.end()) {
      // An unknown word is reported and skipped, but it still takes the first place: in
      // "foo,debug" the second word is then refused as well, and the release preset stays.
      report(boost::format("unrecognized option '%1%'") % token);
    } else if (first && !full_preset) {
      // A partial option in first place builds on everything off, not on the release preset. So
      // "leakcheck" alone turns on leak checking and observation, and pooling is off.
      merge_features(requested, make_preset(off_preset));
      merge_features(requested, found->second);
    } else if (first) {
      merge_features(requested, found->second);
    } else if (full_preset) {
      // Accepting it here would silently wipe out the options before it.
      report(boost::format("option '%1%' must be listed first") % token);
    } else {
      // Later words win: "debug,noleakcheck" is the debug preset without leak checking.
      merge_features(requested, found->second);
    }
    first = false;
  }

  merge_features(features_, requested);
  observer_admin_ = detail::QObserverAdmin_api_init(requested.at(feature::observation).enabled());
  // A null administrator means that observation could not be had. Going through set_feature then
  // also switches off the features that depend on it, leak checking among them.
  set_feature(features_, feature::observation, observer_admin_ != nullptr);
  // These two end up off whatever was requested, so asking for them leads to the "NOT AVAILABLE"
  // message below.
  set_feature(features_, feature::call_counters, false);
  set_feature(features_, feature::call_timing, false);

  // Compares the outcome with the request first, and then with the release preset, so a plain
  // default run reports nothing here. With "profile" and a working administrator, call_counters
  // and call_timing are NOT AVAILABLE, observation is ENABLED and pooling is DISABLED.
  for (feature::type const t : feature_types_) {
    bool const final_on = features_.at(t).enabled();
    bool const wanted = requested.at(t).enabled();
    bool const standard = release.at(t).enabled();
    if (final_on != wanted)
      report(boost::format("%1% is %2%") % feature_table[t].name % "NOT AVAILABLE");
    else if (final_on != standard)
      report(boost::format("%1% is %2%") % feature_table[t].name %
             (final_on ? "ENABLED" : "DISABLED"));
  }

  auto guard = std::make_unique<util::scope_guard>(boost::function0<void>());
  if (features_.at(feature::new_handler).enabled()) {
    std::new_handler const previous = std::set_new_handler(&throw_bad_alloc);
    // Captures the previous handler by value, as the guard outlives this scope.
    guard = std::make_unique<util::scope_guard>([previous] { std::set_new_handler(previous); });
  }
  // This can throw. The guard is still local at this point, and unwinding restores the previous
  // new handler.
  register_fork_handler();
  new_handler_guard_ = std::move(guard);

  aligned_heap_ = detail::aligned_heap_create(features_.at(feature::alignment_checking).enabled());
  // Reported only when it differs from the default vector alignment, so the usual case stays
  // silent.
  if (aligned_heap_->alignment() != detail::default_vector_alignment())
    report(boost::format("aligned_heap alignment is %1% bytes") % aligned_heap_->alignment());
}

app::scoped_singleton<manager_impl> the_manager;

}  // namespace

manager& manager::instance() { return the_manager.instance(); }

}  // namespace mem
}  // namespace ku
