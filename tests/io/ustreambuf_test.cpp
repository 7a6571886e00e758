#include "ku/io/ustreambuf_adaptor.hpp"
#include "ku/io/ustreambuf_aggregator.hpp"
#include "support/counting_new.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ustring = std::basic_string<unsigned short>;
using ku::io::ustreambuf;

ustring us(std::u16string const& s) { return ustring(s.begin(), s.end()); }

// A byte buffer that takes `room` bytes and then refuses, logging calls.
struct byte_sink : std::streambuf {
  explicit byte_sink(std::size_t r = std::string::npos, std::vector<std::string>* l = nullptr)
      : room(r), log(l) {}
  std::string bytes;
  std::size_t room;
  std::size_t calls = 0;
  std::vector<std::string>* log;

  std::streamsize xsputn(char const* s, std::streamsize n) override {
    ++calls;
    std::size_t take =
        std::min<std::size_t>(static_cast<std::size_t>(n), room - std::min(room, bytes.size()));
    bytes.append(s, take);
    return static_cast<std::streamsize>(take);
  }
  int_type overflow(int_type c) override {
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  int sync() override {
    if (log) log->push_back("byte buffer sync");
    return 0;
  }
};

// Counts bytes and keeps none.
struct counting_sink : std::streambuf {
  std::size_t count = 0;
  std::streamsize xsputn(char const*, std::streamsize n) override {
    count += static_cast<std::size_t>(n);
    return n;
  }
};

// A real converter behind a spy.
struct spy_converter : ku::io::ustreambuf_adaptor::converter {
  ku::i18n::stream_codecvt_ustring_to_string real{"UTF-8", true};
  int converts = 0;
  std::vector<std::string>* log = nullptr;
  std::string encoding() const override { return real.encoding(); }
  int convert(char*& to, char* to_end, unsigned short const*& from, unsigned short const* from_end,
              bool last) override {
    ++converts;
    return real.convert(to, to_end, from, from_end, last);
  }
  int flush() override {
    if (log) log->push_back("converter flush");
    return real.flush();
  }
};

// Claims input is left over and never moves.
struct stuck_converter : ku::io::ustreambuf_adaptor::converter {
  std::string encoding() const override { return "stuck"; }
  int convert(char*&, char*, unsigned short const*&, unsigned short const*, bool) override {
    return 1;
  }
  int flush() override { return 0; }
};

// Opens overflow to the tests: end-of-file reaches it only from a derived
// buffer.
template <class Buf>
struct open_buffer : Buf {
  using Buf::Buf;
  using Buf::overflow;
};

using traits = std::char_traits<unsigned short>;

TEST(UstreambufAdaptor, SurrogatePairsSplitAcrossWritesComeOutWhole) {
  auto sink = boost::make_shared<byte_sink>();
  auto buf = ku::io::make_ustreambuf_adaptor(sink, "UTF-8");
  ustring const text = us(u"a\U0001F600b\U0001F680");  // a 😀 b 🚀
  buf->sputn(text.data(), 2);                          // 'a' and the first half of 😀
  buf->sputc(text[2]);                                 // its second half through overflow
  buf->sputn(text.data() + 3, 2);                      // 'b' and the first half of 🚀
  buf->sputn(text.data() + 5, 1);
  EXPECT_EQ(sink->bytes,
            "a\xF0\x9F\x98\x80"
            "b\xF0\x9F\x9A\x80");
}

TEST(UstreambufAdaptor, EmptyWriteTouchesNeitherConverterNorBuffer) {
  auto sink = boost::make_shared<byte_sink>();
  auto spy = boost::make_shared<spy_converter>();
  open_buffer<ku::io::ustreambuf_adaptor> buf(sink, spy);
  ustring const nothing;
  EXPECT_EQ(buf.sputn(nothing.data(), 0), 0);
  EXPECT_EQ(buf.overflow(traits::eof()), 0u) << "end-of-file writes nothing and is no failure";
  EXPECT_EQ(spy->converts, 0);
  EXPECT_EQ(sink->calls, 0u);
  EXPECT_EQ(buf.sputc('x'), 'x');
  EXPECT_EQ(spy->converts, 1);
  EXPECT_EQ(sink->bytes, "x");
}

TEST(UstreambufAdaptor, ShortWriteIsAFailure) {
  auto sink = boost::make_shared<byte_sink>(3);
  ku::io::uostream out(ku::io::make_ustreambuf_adaptor(sink, "UTF-8"));
  out << us(u"hello");
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(sink->bytes, "hel") << "what was converted before the short write has gone on";

  auto full = boost::make_shared<byte_sink>(0);
  auto buf = ku::io::make_ustreambuf_adaptor(full, "UTF-8");
  EXPECT_EQ(buf->sputc('x'), std::char_traits<unsigned short>::eof());
}

TEST(UstreambufAdaptor, ConverterWithoutProgressFailsInsteadOfLooping) {
  ku::io::ustreambuf_adaptor buf(boost::make_shared<byte_sink>(),
                                 boost::make_shared<stuck_converter>());
  ustring const text = us(u"abc");
  EXPECT_EQ(buf.sputn(text.data(), 3), 0);
}

TEST(UstreambufAdaptor, HugeWriteNeedsNoWindowOfItsSize) {
  auto sink = boost::make_shared<counting_sink>();
  auto buf = ku::io::make_ustreambuf_adaptor(sink, "UTF-8");
  ustring const text(1 << 20, u'\u00e9');  // two bytes each in UTF-8
  ku_test::this_thread_news.largest = 0;
  std::streamsize written = buf->sputn(text.data(), static_cast<std::streamsize>(text.size()));
  std::size_t const largest_new = ku_test::this_thread_news.largest;
  EXPECT_EQ(written, static_cast<std::streamsize>(text.size()));
  EXPECT_EQ(sink->count, 2 * text.size());
  EXPECT_LT(largest_new, 4096u) << "no allocation grows with the write";
}

TEST(UstreambufAdaptor, SyncFlushesTheConverterThenTheBuffer) {
  std::vector<std::string> log;
  auto sink = boost::make_shared<byte_sink>(std::string::npos, &log);
  auto spy = boost::make_shared<spy_converter>();
  spy->log = &log;
  ku::io::ustreambuf_adaptor buf(sink, spy);
  EXPECT_EQ(buf.pubsync(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"converter flush", "byte buffer sync"}));
}

TEST(UstreambufAdaptor, BadArgumentsAreRefused) {
  auto sink = boost::make_shared<byte_sink>();
  EXPECT_THROW(ku::io::make_ustreambuf_adaptor(sink, "no-such-encoding"), std::invalid_argument);
  EXPECT_THROW(ku::io::make_ustreambuf_adaptor(nullptr, "UTF-8"), std::invalid_argument);
  EXPECT_THROW(ku::io::ustreambuf_adaptor(sink, nullptr), std::invalid_argument);
}

// A UTF-16 buffer that stores what it takes, or refuses everything.
struct utf16_sink : ustreambuf {
  explicit utf16_sink(bool f = false) : fails(f) {}
  bool fails;
  ustring text;
  int syncs = 0;
  std::streamsize xsputn(char_type const* s, std::streamsize n) override {
    if (fails) return 0;
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (fails) return traits_type::eof();
    text += traits_type::to_char_type(c);
    return c;
  }
  int sync() override {
    ++syncs;
    return fails ? -1 : 0;
  }
};

TEST(UstreambufAggregator, WritesToEveryBufferAndReportsAnyFailure) {
  auto first = boost::make_shared<utf16_sink>();
  auto broken = boost::make_shared<utf16_sink>(true);
  auto third = boost::make_shared<utf16_sink>();
  auto tee = ku::io::make_ustreambuf_aggregator({first, broken, third});
  ustring const text = us(u"tee");
  open_buffer<ku::io::ustreambuf_aggregator> quiet({first, broken, third});
  EXPECT_EQ(quiet.overflow(traits::eof()), 0u) << "end-of-file writes nothing and is no failure";

  EXPECT_EQ(tee->sputn(text.data(), 3), 0);
  EXPECT_TRUE(traits::eq_int_type(tee->sputc('!'), traits::eof()));
  EXPECT_EQ(tee->pubsync(), -1);
  for (auto const& ok : {first, third}) {
    EXPECT_EQ(ok->text, us(u"tee!")) << "a failing buffer does not stop the others";
    EXPECT_EQ(ok->syncs, 1);
  }
  EXPECT_EQ(broken->syncs, 1);

  auto good = ku::io::make_ustreambuf_aggregator({first, third});
  EXPECT_EQ(good->sputn(text.data(), 3), 3);
  EXPECT_EQ(good->sputc('?'), '?');
  EXPECT_EQ(good->pubsync(), 0);
}

TEST(UstreambufAggregator, OverNoBuffersEverythingSucceeds) {
  auto tee = ku::io::make_ustreambuf_aggregator({});
  ustring const text = us(u"void");
  EXPECT_EQ(tee->sputn(text.data(), 4), 4);
  EXPECT_EQ(tee->sputc('x'), 'x');
  EXPECT_EQ(tee->pubsync(), 0);
  EXPECT_THROW(ku::io::make_ustreambuf_aggregator({nullptr}), std::invalid_argument);
}

}  // namespace
