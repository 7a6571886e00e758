// Diagnostic logging: selected and routed by two environment variables,
// written by per-channel loggers into one log file.
#include "chapter.hpp"
#include <ku/log/admin.hpp>
#include <ku/log/diagnostic_logger.hpp>
#include <ku/state/contexts.hpp>
#include <ku/state/key.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

KU_TOUR_CHAPTER(40, "Diagnostic logging") {
  std::string const file = "/tmp/ku_tour_" + std::to_string(::getpid()) + ".log";
  // The administrator reads these once, when the first logger creates it.
  ::setenv("QZ_DIAGNOSTIC_SPEC", "info,warning", 1);
  ::setenv("QZ_DIAGNOSTIC_DEST", ("file=" + file).c_str(), 1);
  auto& context = ku::state::process_context::instance();
  context.erase(ku::log::admin::key());  // start afresh if an earlier chapter logged

  ku::log::diagnostic_logger net("tour::net"), disk("tour::disk");
  KU_LOG(net, ku::log::info) << "connected to "
                             << "example.org"
                             << " in " << 12 << " ms";
  KU_LOG(disk, ku::log::warning) << "cache " << 93 << "% full";
  KU_LOG(net, ku::log::debug) << "not selected: never written, never even formatted";

  // Erasing the administrator writes out and closes its file sinks.
  context.erase(ku::log::admin::key());
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) std::cout << line << '\n';
  std::remove(file.c_str());
  ::unsetenv("QZ_DIAGNOSTIC_SPEC");
  ::unsetenv("QZ_DIAGNOSTIC_DEST");
}
