// Incremental conversion of UTF-16 text to bytes, for stream buffers.
//
// A stream buffer hands the converter its characters in pieces of any size
// and an output window of any size; the converter keeps what belongs to the
// next call (the first half of a surrogate pair that ends a piece, the rest
// of a character's bytes that did not fit the window). So a call with room
// for at least one byte always makes progress: it produces a byte, consumes
// a character, or reports that nothing is left.
//
// Encodings (names compared without case, '-' and '_'): "UTF-8" (also the
// empty name), "UTF-16LE", "UTF-16BE", "ISO-8859-1" ("latin1"), "US-ASCII"
// ("ASCII"). An unknown name throws std::invalid_argument at construction.
#ifndef KU_I18N_STREAM_CONVERTER_HPP
#define KU_I18N_STREAM_CONVERTER_HPP

#include "ku/i18n/ustring.hpp"

#include <string>

namespace ku {
namespace i18n {

template <class To, class From>
class stream_converter {
 public:
  virtual ~stream_converter() {}

  // The canonical name of the target encoding ("UTF-8").
  virtual std::string encoding() const = 0;

  // Converts from [from, from_end) into [to, to_end), advancing both
  // cursors. Returns non-zero while anything is left over (input, or bytes
  // of a character that did not fit), zero once everything is written. With
  // `last` set, a pending first half of a surrogate pair is written as an
  // unpaired surrogate (see the constructor's `substitute`); otherwise it is
  // kept for the next call.
  virtual int convert(To*& to, To* to_end, From const*& from, From const* from_end, bool last) = 0;

  // Called at a synchronisation point. Nothing can be written here, so a
  // pending surrogate half is kept for the next call: the result is 1 when
  // one is pending, else 0.
  virtual int flush() = 0;
};

class stream_codecvt_ustring_to_string : public stream_converter<char, uchar> {
 public:
  // `substitute`: a character the encoding cannot represent and an unpaired
  // surrogate become the replacement character (U+FFFD, or '?' in the
  // single-byte encodings); without it they throw std::range_error, the
  // input cursor left on the offending character.
  stream_codecvt_ustring_to_string(std::string const& encoding, bool substitute);
  ~stream_codecvt_ustring_to_string() override;

  std::string encoding() const override;
  int convert(char*& to, char* to_end, uchar const*& from, uchar const* from_end,
              bool last) override;
  int flush() override;

 private:
  enum class target { utf8, utf16le, utf16be, latin1, ascii };

  // Encodes one code point into pending_; false when the encoding cannot
  // represent it and substitution is off.
  bool stage(char32_t code_point);
  void stage_or_throw(char32_t code_point, bool unpaired);

  target target_;
  bool substitute_;
  uchar high_surrogate_ = 0;  // first half of a pair, waiting for the second
  char pending_[4] = {};      // bytes of a staged character not yet written
  unsigned pending_begin_ = 0;
  unsigned pending_end_ = 0;
};

}  // namespace i18n
}  // namespace ku

#endif
