// The backend of a log file sink: one formatted line per record, written
// with one write(2) each, so every accepted record is in the file as soon as
// the sink's thread has handled it and lines from several processes sharing
// the file never interleave.
//
// The file is opened on the first record, on the sink's thread, by its name
// taken verbatim (no placeholder expansion: any byte may appear in it), as
// sysdep/posix/output_file.hpp opens files: missing directories are made;
// in a shared directory never through a link nor into a file of another
// owner; a FIFO without a reader is a failure; a new file gets mode 0600;
// only a file of ours that this process has not opened before is emptied.
// An open or write that fails throws boost::system::system_error naming the
// call and the file; the sink's exception handler reports it.
#ifndef KU_LOG_LOG_FILE_BACKEND_HPP
#define KU_LOG_LOG_FILE_BACKEND_HPP

#include <boost/log/sinks/basic_sink_backend.hpp>

#include <string>

namespace ku {
namespace log {
namespace detail {

class log_file_backend
    : public boost::log::sinks::basic_formatted_sink_backend<
          char, boost::log::sinks::synchronized_feeding> {
 public:
  explicit log_file_backend(std::string file_name);
  ~log_file_backend();
  log_file_backend(log_file_backend const&) = delete;
  log_file_backend& operator=(log_file_backend const&) = delete;

  void consume(boost::log::record_view const& rec, string_type const& line);
  void flush() {}

  std::string const& file_name() const { return file_name_; }

 private:
  void open();

  std::string const file_name_;
  int fd_ = -1;
};

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif
