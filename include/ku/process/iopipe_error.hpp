// Errors of pipe operations.
//
//   iopipe_error        creating a pipe failed, or an end was used after it
//                       was closed or released;
//   iopipe_read_error   read(2) on the read end failed;
//   iopipe_write_error  write(2) on the write end failed;
//   iopipe_close_error  close(2) of an end failed.
//
// They are std::ios_base::failure subclasses, so a stream whose exception
// mask asks for it lets them through unchanged. what() is exactly the text
// they were made with (libstdc++'s ios_base::failure would append
// ": iostream error"). code() is io_errc::stream unless the error was made
// with the system error it reports.
#ifndef KU_PROCESS_IOPIPE_ERROR_HPP
#define KU_PROCESS_IOPIPE_ERROR_HPP

#include "ku/config.hpp"

#include <ios>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ku::process {

class KU_API iopipe_error : public std::ios_base::failure {
 public:
  explicit iopipe_error(std::string const& text);
  iopipe_error(std::string const& text, std::error_code const& code);
  ~iopipe_error() override;

  char const* what() const noexcept override;

 private:
  // Holds the text: its copy never throws, as an exception's must not.
  std::runtime_error text_;
};

class KU_API iopipe_read_error : public iopipe_error {
 public:
  using iopipe_error::iopipe_error;
  ~iopipe_read_error() override;
};

class KU_API iopipe_write_error : public iopipe_error {
 public:
  using iopipe_error::iopipe_error;
  ~iopipe_write_error() override;
};

class KU_API iopipe_close_error : public iopipe_error {
 public:
  using iopipe_error::iopipe_error;
  ~iopipe_close_error() override;
};

}  // namespace ku::process

#endif
