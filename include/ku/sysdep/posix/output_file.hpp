// Opening the files this library writes on its users' behalf (log files, the
// leak dump), by names that may come from the environment and may lie in
// directories that other users can write.
//
// open_output_file(path) returns a descriptor open for writing at the end
// of the file (O_WRONLY | O_APPEND | O_CLOEXEC, blocking), which the caller
// closes. Missing parent directories are created first. The rules:
//
//  * A directory is shared when its group or others may write it, or when
//    it belongs to a user other than this process's effective user and root
//    (such as /tmp). In a shared directory a file is created with O_EXCL;
//    a name that already exists is opened only when it is our own regular
//    file with no other name, or a FIFO or device of ours: never through a
//    symbolic link (ELOOP), never a second name of a file (EMLINK: someone
//    who cannot write the file may have linked it there), never a file of
//    another owner (EPERM: its owner could read what we write).
//  * A FIFO without a reader is an open failure (ENXIO), not a wait.
//  * A new file gets mode 0600 (less under the umask): what is written may
//    hold data and parameter values.
//  * Truncation: a regular file of ours is emptied when this process opens
//    it for the first time in its life, and never after (reopening a file
//    already written keeps what is in it, also in a forked child); a file of
//    another user, a FIFO or a device is never truncated.
//
// Errors throw boost::system::system_error with errno in the generic
// category and "open <path>" or "create_directories <directory>" as its
// argument. Thread-safe; safe to call in a forked child of a threaded parent.
#ifndef KU_SYSDEP_POSIX_OUTPUT_FILE_HPP
#define KU_SYSDEP_POSIX_OUTPUT_FILE_HPP

#include "ku/config.hpp"

#include <string>

namespace ku::sysdep::posix {

KU_API int open_output_file(std::string const& path);

}  // namespace ku::sysdep::posix

#endif
