#include "ku/process/which.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ku {
namespace process {
namespace {

namespace fs = boost::filesystem;

// The PATH directories, read on the first call and kept until exit. A
// function-local static gives the once-only filling (other callers wait for
// it; a filling that throws is tried again by the next call) through the
// C++ runtime's guard, which ThreadSanitizer sees; Boost.Thread's call_once
// keeps its synchronisation inside the uninstrumented Boost library.
std::vector<fs::path> read_path_directories() {
  std::vector<fs::path> directories;
  char const* value = std::getenv("PATH");
  if (value == nullptr) return directories;
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, value, boost::algorithm::is_any_of(":"),
                          boost::algorithm::token_compress_off);
  directories.assign(pieces.begin(), pieces.end());
  return directories;
}

std::vector<fs::path> const& path_directories() {
  static std::vector<fs::path> const directories = read_path_directories();
  return directories;
}

enum class presence { present, absent, not_searchable };

// Status query that follows symbolic links; `ec` is left set only for a
// failure that is neither absence nor permission.
presence probe(fs::path const& p, boost::system::error_code& ec) {
  fs::file_status const st = fs::status(p, ec);
  if (!ec) return st.type() == fs::file_not_found ? presence::absent : presence::present;
  int const e = ec.value();
  if (ec.category() == boost::system::system_category() && (e == ENOENT || e == ENOTDIR)) {
    ec.clear();
    return presence::absent;
  }
  if (ec.category() == boost::system::system_category() && e == EACCES)
    return presence::not_searchable;
  return presence::absent;
}

}  // namespace

boost::optional<std::string> which(std::string const& name) {
  std::vector<fs::path> const& directories = path_directories();
  if (name.empty()) return boost::none;

  if (name.find('/') != std::string::npos) {
    boost::system::error_code ec;
    presence const found = probe(fs::path(name), ec);
    if (ec) throw fs::filesystem_error("boost::filesystem::exists", fs::path(name), ec);
    if (found == presence::present) return name;
    return boost::none;
  }

  for (fs::path const& directory : directories) {
    fs::path const candidate = directory / name;
    boost::system::error_code ec;
    presence const found = probe(candidate, ec);
    if (found == presence::not_searchable) continue;
    if (ec) throw boost::system::system_error(ec);
    if (found == presence::present) return candidate.string();
  }
  return boost::none;
}

}  // namespace process
}  // namespace ku
