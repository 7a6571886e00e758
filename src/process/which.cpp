#include "ku/process/which.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/once.hpp>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ku {
namespace process {
namespace {

namespace fs = boost::filesystem;

// Filled once from PATH; read without a lock afterwards.
std::vector<fs::path> path_directories;
boost::once_flag path_directories_filled = BOOST_ONCE_INIT;

void fill_path_directories() {
  char const* value = std::getenv("PATH");
  if (value == nullptr) return;
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, value, boost::algorithm::is_any_of(":"),
                          boost::algorithm::token_compress_off);
  // Built aside and swapped in, so that a failed filling leaves the list
  // empty for the next attempt.
  std::vector<fs::path> directories(pieces.begin(), pieces.end());
  path_directories.swap(directories);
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
  boost::call_once(path_directories_filled, &fill_path_directories);
  if (name.empty()) return boost::none;

  if (name.find('/') != std::string::npos) {
    boost::system::error_code ec;
    presence const found = probe(fs::path(name), ec);
    if (ec) throw fs::filesystem_error("boost::filesystem::exists", fs::path(name), ec);
    if (found == presence::present) return name;
    return boost::none;
  }

  for (fs::path const& directory : path_directories) {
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
