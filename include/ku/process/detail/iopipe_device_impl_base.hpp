// Which ends of a pipe are still open and owned.
//
// Each end moves one way: open -> closed (the number is kept, so printed forms
// still show it) or open -> released (the number becomes -1: whoever took it
// owns that descriptor now). Nothing here touches a descriptor; the platform
// implementation over this base does the system calls.
#ifndef KU_PROCESS_DETAIL_IOPIPE_DEVICE_IMPL_BASE_HPP
#define KU_PROCESS_DETAIL_IOPIPE_DEVICE_IMPL_BASE_HPP

#include "ku/process/iopipe_handles.hpp"

namespace ku::process::detail {

class iopipe_device_impl_base {
 public:
  iopipe_device_impl_base() = default;
  iopipe_device_impl_base(iopipe_handles const& handles, bool open_for_read, bool open_for_write)
      : handles_(handles), open_for_read_(open_for_read), open_for_write_(open_for_write) {}

  iopipe_handles handles() const { return handles_; }
  bool is_open_for_read() const { return open_for_read_; }
  bool is_open_for_write() const { return open_for_write_; }

  // Forget an end without closing it.
  void release_read_handle() {
    handles_ = iopipe_handles(-1, handles_.write_handle());
    open_for_read_ = false;
  }
  void release_write_handle() {
    handles_ = iopipe_handles(handles_.read_handle(), -1);
    open_for_write_ = false;
  }

 protected:
  void set_handles(iopipe_handles const& handles) { handles_ = handles; }
  void set_open_for_read(bool open) { open_for_read_ = open; }
  void set_open_for_write(bool open) { open_for_write_ = open; }

 private:
  iopipe_handles handles_;
  bool open_for_read_ = false;
  bool open_for_write_ = false;
};

}  // namespace ku::process::detail

#endif
