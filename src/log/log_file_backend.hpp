// The backend of a log file sink: one formatted line per record. Lines are
// gathered and written whole, many to one write(2): when write_size bytes
// are gathered and whenever the sink flushes, which its frontend does each
// time the queue runs empty (see log_file_sink.hpp). So a record waits here
// only while its sink's thread is busy with the ones queued behind it, and
// lines from several processes sharing the file never interleave.
//
// The file is opened on the first record, on the sink's thread, by its name
// taken verbatim (no placeholder expansion: any byte may appear in it), as
// sysdep/posix/output_file.hpp opens files: missing directories are made;
// in a shared directory never through a link nor into a file of another
// owner; a FIFO without a reader is a failure; a new file gets mode 0600;
// only a file of ours that this process has not opened before is emptied,
// so a file closed while its sink waits is opened again to append.
// An open or write that fails throws boost::system::system_error naming the
// call and the file; the sink's exception handler reports it.
#ifndef KU_LOG_LOG_FILE_BACKEND_HPP
#define KU_LOG_LOG_FILE_BACKEND_HPP

#include <boost/log/sinks/basic_sink_backend.hpp>

#include <cstddef>
#include <string>

namespace ku {
namespace log {
namespace detail {

class log_file_backend
    : public boost::log::sinks::basic_formatted_sink_backend<
          char, boost::log::sinks::combine_requirements<boost::log::sinks::synchronized_feeding,
                                                        boost::log::sinks::flushing>::type> {
 public:
  static constexpr std::size_t write_size = 64 * 1024;

  explicit log_file_backend(std::string file_name);
  // Writes out what is gathered, as far as it can.
  ~log_file_backend();
  log_file_backend(log_file_backend const&) = delete;
  log_file_backend& operator=(log_file_backend const&) = delete;

  void consume(boost::log::record_view const& rec, string_type const& line);
  // Writes out the gathered lines; on a failure they are dropped.
  void flush();
  // Closes the file when every gathered line is written; the next record
  // opens it again, to append.
  void close_if_written() noexcept;
  // The next record opens the file again by its name, after the lines
  // gathered so far are written to the file opened now.
  void reopen() noexcept { reopen_ = fd_ >= 0; }

  std::string const& file_name() const { return file_name_; }

 private:
  void open();
  void close_for_reopen();
  void write_all(char const* data, std::size_t size);

  std::string const file_name_;
  int fd_ = -1;
  bool reopen_ = false;
  std::string gathered_;  // whole lines, each with its line feed
};

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif
