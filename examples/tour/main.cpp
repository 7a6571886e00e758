// A short walk through what the library does, one chapter per service.
#include "chapter.hpp"
#include <ku/version.hpp>

#include <iostream>
#include <map>
#include <utility>

namespace tour {
namespace {

std::map<int, std::pair<const char*, chapter_fn>>& chapters() {
  static std::map<int, std::pair<const char*, chapter_fn>> all;
  return all;
}

}  // namespace

bool add_chapter(int number, const char* title, chapter_fn fn) {
  chapters().emplace(number, std::make_pair(title, fn));
  return true;
}

}  // namespace tour

int main() {
  std::cout << "libqzku " << libqzku_version << " (built " << libqzku_build_date << ")\n";
  for (const auto& [number, chapter] : tour::chapters()) {
    std::cout << "\n== " << chapter.first << " ==\n";
    chapter.second();
  }
  return 0;
}
