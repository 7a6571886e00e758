// The two descriptor numbers of a pipe: read end first, -1 for a missing end.
#ifndef KU_PROCESS_IOPIPE_HANDLES_HPP
#define KU_PROCESS_IOPIPE_HANDLES_HPP

namespace ku::process {

class iopipe_handles {
 public:
  iopipe_handles() = default;
  iopipe_handles(int const& read, int const& write) : read_(read), write_(write) {}

  int read_handle() const { return read_; }
  int write_handle() const { return write_; }

  friend bool operator==(iopipe_handles const& a, iopipe_handles const& b) {
    return a.read_ == b.read_ && a.write_ == b.write_;
  }
  friend bool operator!=(iopipe_handles const& a, iopipe_handles const& b) { return !(a == b); }

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace ku::process

#endif
