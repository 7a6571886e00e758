/*
 * Exceptions for pipe failures that keep their own copy of the text, so what() returns it as
 * given, without the error code's message that ios_base::failure may append.
 */
#include "ku/process/iopipe_error.hpp"

namespace ku::process {

iopipe_error::iopipe_error(std::string const& text) : std::ios_base::failure(text), text_(text) {}

iopipe_error::iopipe_error(std::string const& text, std::error_code const& code)
    : std::ios_base::failure(text, code), text_(text) {}

iopipe_error::~iopipe_error() = default;

char const* iopipe_error::what() const noexcept { return text_.what(); }

iopipe_read_error::~iopipe_read_error() = default;
iopipe_write_error::~iopipe_write_error() = default;
iopipe_close_error::~iopipe_close_error() = default;

}  // namespace ku::process
