// Pipes used as streams, and the command and context a child is started with.
#include "chapter.hpp"
#include <ku/process.hpp>

#include <iostream>
#include <string>

KU_TOUR_CHAPTER(50, "Pipes as streams") {
  using namespace ku::process;
  iopipe pipe(std::ios_base::in | std::ios_base::out);
  std::cout << "a new pipe: " << pipe.device() << "\n";

  pipe << "first line\n"
       << "second line" << std::endl;
  std::string line;
  std::getline(pipe, line);
  std::cout << "read back: " << line << "\n";

  // The text that hands the write end to another process, which rebuilds
  // its end of the same pipe from it.
  std::string const text = pipe.device().descriptor(std::ios_base::out);
  std::cout << "write end as text: \"" << text << "\"\n";
  pipe.device().release_write_handle();  // the rebuilt end owns it now
  {
    iopipe writer{iopipe_descriptor(text)};
    writer << "written through the rebuilt end" << std::endl;
  }  // its end closes: the reader sees end of file after the data
  while (std::getline(pipe, line)) std::cout << "read: " << line << "\n";
  std::cout << "end of file: " << std::boolalpha << pipe.eof() << "\n";
}

KU_TOUR_CHAPTER(51, "A command and its launch context") {
  using namespace ku::process;
  command cmd = make_command("/usr/bin/sort", "-r");
  cmd.args().push_back("-u");
  std::cout << cmd << "\n";

  iopipe out(std::ios_base::in | std::ios_base::out);
  context ctx;
  ctx.environment() = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
  ctx.std_out(pipe_to(out)).std_err(merge_with_stdout()).directory(std::string("/tmp"));
  ctx.user("alice", "correct horse battery staple");
  ctx.inherited_handles().insert(9);
  std::cout << ctx << "\n";
  std::cout << "the password is kept for the check at launch, never printed\n";
}
