// Child processes: a program fed and read through pipes, a PATH search, and
// what a failed launch says.
#include "chapter.hpp"
#include <ku/process.hpp>
#include <ku/process/process_error.hpp>

#include <iostream>
#include <iterator>
#include <string>

namespace kp = ku::process;

// Runs one child that works and one that can't start. The first chapter looks up sort, writes
// lines into one pipe and collects the answer from another; the second launches a path that
// doesn't exist and prints the resulting exception.
constexpr std::ios_base::openmode both_ways = std::ios_base::in | std::ios_base::out;

KU_TOUR_CHAPTER(60, "Child processes: sort through pipes") {
  boost::optional<std::string> const sort = kp::which("sort");
  if (!sort) {
    std::cout << "no sort on PATH\n";
    return;
  }
  std::cout << "which(\"sort\") = " << *sort << "\n";

  kp::iopipe to_sort(both_ways), from_sort(both_ways);
  kp::context ctx;
  // Byte order whatever the user's locale, so the answer is apple, banana, fig, pear.
  ctx.environment()["LC_ALL"] = "C";
  ctx.std_in(kp::pipe_from(to_sort)).std_out(kp::pipe_to(from_sort));
  kp::process child(kp::command(*sort), ctx);
  // Nothing reads from_sort until all input is written, which works because these few bytes fit in
  // the pipes; with a large input both processes could block on full pipes.
  to_sort << "pear\napple\nfig\nbanana\n";
  to_sort.close_for_write();  // sort sees end of file and answers
  std::string const sorted((std::istreambuf_iterator<char>(from_sort)),
                           std::istreambuf_iterator<char>());
  std::cout << "sort answered:\n" << sorted << "exit status " << child.exit_status() << "\n";
}

KU_TOUR_CHAPTER(61, "Child processes: a failed launch") {
  kp::context ctx;
  ctx.environment().clear();
  ctx.environment()["PATH"] = "/usr/bin:/bin";
  try {
    kp::process child(kp::command("/no/such/program"), ctx);
  } catch (kp::process_init_error const& e) {
    std::cout << e.what();
  }
}
