/*
 * Checks the parser, the JPEG size reader, the WAV writer, the statistics, the argument parser and
 * the built executable against small byte sequences made in memory. recordStream sends known
 * payloads through the product's frame writer and notes the packets that should come back, so
 * writer and parser are tested against each other. parseCut replays a stream in chosen pieces and
 * gathers packets, error and total. The later tests put the same stream in a temporary directory,
 * run the reader on it and compare files, printed text and exit status.
 */
#include "packet_reader/packet_reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "packet_reader/extractor.h"
#include "packet_reader/jpeg_size.h"
#include "packet_reader/reader_cli.h"
#include "packet_reader/stream_stats.h"
#include "packet_reader/wav_file.h"
#include "stream/frame_writer.h"

namespace vesk::packet_reader {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One JPEG marker segment: FF, marker, big-endian length (counting itself), body.
Bytes segment(std::uint8_t marker, const Bytes& body) {
  // The length field counts its own two bytes but not the marker: a 14-byte body gives 16, stored
  // as 00 10, and a segment of 18 bytes.
  const std::size_t length = body.size() + 2;
  return concat({{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}, body});
}

// A frame header body: precision 8, height, width, one component.
Bytes frameHeader(std::uint16_t width, std::uint16_t height) {
  // Nine bytes, so the finished segment takes 13. Height comes before width in this header:
  // 640x360 is stored as 01 68 02 80, and swapped reads would show up in the tests with unequal
  // sides.
  return {8,
          static_cast<std::uint8_t>(height >> 8),
          static_cast<std::uint8_t>(height),
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(width),
          1,
          1,
          0x11,
          0};
}

// The shape of an encoder's output: SOI, JFIF APP0, a quantisation table, the
// frame header, a Huffman table, the scan and EOI.
Bytes jpeg(std::uint8_t sof, std::uint16_t width, std::uint16_t height) {
  // Fourteen bytes, which makes this segment 18 bytes long; the offsets worked out in the JPEG
  // tests rely on that.
  const Bytes jfif = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  // The image is 75 bytes long whatever the dimensions: the frame header occupies bytes 33 to 45,
  // after 2 + 18 + 13 bytes of earlier segments. The scan data holds a stuffed FF 00 and a restart
  // marker, as real entropy-coded data can.
  return concat({{0xFF, 0xD8},
                 segment(0xE0, jfif),
                 segment(0xDB, Bytes(9, 3)),
                 segment(sof, frameHeader(width, height)),
                 segment(0xC4, Bytes(6, 0)),
                 segment(0xDA, {1, 1, 0, 0, 63, 0}),
                 {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56},
                 {0xFF, 0xD9}});
}

Bytes floats(const std::vector<float>& samples) {
  Bytes b;
  for (float f : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting the bits out puts the low byte first on a host of either byte order: 0.5f is
    // 0x3F000000 and becomes 00 00 00 3F.
    for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return b;
}

// The bytes as written, together with the packets a correct parser must get back from them,
// offsets included.
struct Recorded {
  Bytes stream;
  std::vector<Packet> packets;
};

// A stream as the stream command writes it: the product's frame writer, fed
// through a descriptor that takes at most 7 bytes per call.
Recorded recordStream() {
  Recorded r;
  // The callback ignores the descriptor and appends to memory, so nothing reaches standard output.
  // It accepts at most 7 bytes and returns that count, which forces the writer to carry on after
  // short writes, even within one 75-byte image.
  stream::FrameWriter writer(1, [&r](int, const void* bytes, std::size_t count) -> ssize_t {
    const std::size_t n = std::min<std::size_t>(count, 7);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    r.stream.insert(r.stream.end(), p, p + n);
    return static_cast<ssize_t>(n);
  });
  std::vector<float> samples;
  // Thirty-two samples from -0.5 to 0.46875 make 16 stereo frames, or 128 bytes.
  for (int i = 0; i < 32; ++i) samples.push_back(static_cast<float>(i) / 32.0f - 0.5f);
  // The empty payloads check packets that are complete as soon as their header is. The ten-byte
  // one would yield false packets if the parser searched for headers instead of trusting the
  // length field.
  const std::vector<std::pair<PacketKind, Bytes>> payloads = {
      {PacketKind::video, jpeg(0xC0, 640, 360)},
      {PacketKind::audio, floats(samples)},
      {PacketKind::video, {}},
      {PacketKind::audio, {}},
      {PacketKind::video, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x05, 0x00, 0x00, 0x00}},  // looks like headers
      {PacketKind::video, jpeg(0xC2, 1280, 720)},
  };
  for (const auto& [kind, payload] : payloads) {
    // Must come before the write: the stream's size at this point is where the new header will
    // start. The six packets start at 0, 80, 213, 218, 223 and 238, and the stream ends at 318.
    r.packets.push_back(Packet{kind, payload, r.stream.size()});
    EXPECT_TRUE(writer.writePacket(static_cast<std::uint8_t>(kind), payload));
  }
  return r;
}

// Spells out the fields a case cares about and leaves the rest at zero. The comparisons use whole
// errors, so an unexpected non-zero field fails a test too.
StreamError streamError(StreamError::Code code, std::uint64_t offset, std::uint8_t kind, std::uint64_t length = 0,
                        std::uint64_t received = 0, std::uint64_t limit = 0) {
  return StreamError{code, offset, kind, length, received, limit};
}

ReaderArguments readerArgs(std::string outDir, std::optional<std::uint64_t> maxFrames, std::string input,
                           bool help = false) {
  return ReaderArguments{std::move(outDir), maxFrames, std::move(input), help};
}

struct Parsed {
  std::vector<Packet> packets;
  std::optional<StreamError> error;
  std::uint64_t total = 0;
};

// Feeds the stream cut at the given offsets, then ends it.
Parsed parseCut(const Bytes& stream, std::vector<std::size_t> cuts, std::uint32_t cap = kDefaultMaxPayload) {
  // Adds the tail as a last piece, so the whole stream is fed even without cuts. The given cuts
  // must ascend and stay within the stream, because the piece length below is an unsigned
  // difference. Two equal cuts are fine and feed an empty chunk.
  cuts.push_back(stream.size());
  PacketParser parser(cap);
  Parsed result;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    const auto fed = parser.feed(std::span(stream).subspan(from, to - from), result.packets);
    // Feeding goes on after an error on purpose: pieces that come later must not add packets,
    // which the callers see in the packet list. The first error is the one kept.
    if (!fed && !result.error) result.error = fed.error();
    from = to;
  }
  const auto end = parser.finish();
  // A total is recorded just for a well-formed stream. An error that first appears here is a torn
  // packet, since feed has already reported malformed headers.
  if (end) {
    result.total = *end;
  } else if (!result.error) {
    result.error = end.error();
  } else {
    EXPECT_EQ(end.error(), *result.error) << "finish must repeat the earlier error";
  }
  return result;
}

TEST(PacketParserTest, EveryChunkingGivesTheSamePackets) {
  const Recorded rec = recordStream();
  ASSERT_EQ(rec.packets.size(), 6u);
  const Parsed whole = parseCut(rec.stream, {});
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.total, rec.stream.size());
  EXPECT_EQ(whole.packets, rec.packets);

  const std::size_t n = rec.stream.size();
  // Tries each pair of cuts with a <= b, so three pieces, some of them empty. For 318 bytes that
  // is 319 * 320 / 2 = 51,040 runs, enough to split headers and payloads at each position,
  // including twice within one header.
  for (std::size_t a = 0; a <= n; ++a) {
    for (std::size_t b = a; b <= n; ++b) {
      const Parsed p = parseCut(rec.stream, {a, b});
      // One plain test instead of three expectations, so that the first bad pair ends the test
      // with a short message rather than thousands of packet dumps.
      if (p.error || p.packets != rec.packets || p.total != n) {
        FAIL() << "cut at " << a << " and " << b;
      }
    }
  }

  std::vector<std::size_t> everyByte;
  // Cuts at 1 to n - 1, with the end added by parseCut, give pieces of one byte each.
  for (std::size_t i = 1; i < n; ++i) everyByte.push_back(i);
  const Parsed single = parseCut(rec.stream, everyByte);
  EXPECT_FALSE(single.error);
  EXPECT_EQ(single.packets, rec.packets);
}

TEST(PacketParserTest, EmptyInputIsAWellFormedStreamOfNoPackets) {
  PacketParser parser;
  std::vector<Packet> out;
  // An empty chunk between packets must leave the parser at a packet boundary, otherwise finish
  // below would report a torn packet.
  const auto fed = parser.feed({}, out);
  ASSERT_TRUE(fed);
  EXPECT_EQ(*fed, 0u);
  EXPECT_TRUE(out.empty());
  const auto end = parser.finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(PacketParserTest, ATornLastPacketIsReportedAfterTheWholeOnes) {
  const Recorded rec = recordStream();
  const std::uint64_t lastStart = rec.packets.back().offset;
  const std::uint64_t lastLength = rec.packets.back().payload.size();
  // The packets before the last one, which must be delivered however little of the last one
  // arrives.
  const std::vector<Packet> whole(rec.packets.begin(), rec.packets.end() - 1);
  // Starts one byte into the last packet, because a cut at lastStart itself falls on a packet
  // boundary and is no error.
  for (std::size_t end = lastStart + 1; end < rec.stream.size(); ++end) {
    SCOPED_TRACE("stream cut off at " + std::to_string(end));
    const Bytes cut(rec.stream.begin(), rec.stream.begin() + static_cast<std::ptrdiff_t>(end));
    const std::uint64_t arrived = end - lastStart;
    // Up to 4 bytes is a torn header, with length 0 because the field is not decoded yet. From 5
    // on it is a torn payload: with the last packet at 238, a cut at 250 leaves 12 bytes, so 7 of
    // 75 payload bytes arrived. At exactly 5, the payload is torn with 0 received.
    const StreamError expected =
        arrived < kHeaderSize
            ? StreamError{StreamError::Code::tornHeader, lastStart, 0x01, 0, arrived, 0}
            : StreamError{StreamError::Code::tornPayload, lastStart, 0x01, lastLength, arrived - kHeaderSize, 0};
    // The same torn stream in one piece, with its final byte on its own, and split right where the
    // torn packet begins.
    for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{{}, {end - 1}, {lastStart}}) {
      const Parsed p = parseCut(cut, cuts);
      EXPECT_EQ(p.packets, whole);
      ASSERT_TRUE(p.error);
      EXPECT_EQ(*p.error, expected);
    }
  }
  // Torn in the very first header.
  const Parsed first = parseCut({0x02, 0x08, 0x00}, {});
  EXPECT_TRUE(first.packets.empty());
  // The kind byte is valid and 3 of 5 header bytes arrived, so the partial length 08 00 is not
  // reported.
  EXPECT_EQ(first.error, (StreamError{StreamError::Code::tornHeader, 0, 0x02, 0, 3, 0}));
}

TEST(PacketParserTest, MalformedHeadersAreReportedWhereverTheStreamIsCut) {
  // Valid under the small cap of 2 as well, since its payload is exactly 2 bytes. A header that
  // follows it starts at byte 7, the offset expected in the cases below.
  const Bytes good = {0x01, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};  // 7 bytes
  struct Case {
    const char* name;
    Bytes stream;
    std::uint32_t cap;
    // Packets that must still be handed over when the error comes after them.
    std::size_t packetsBefore;
    std::optional<StreamError> error;
  };
  using C = StreamError::Code;
  // The length cases sit on the edge of the limit: 01 00 00 04 reads as 0x04000001, one more than
  // the default cap of 64 * 2^20. A length equal to the cap passes, as the small-cap case with no
  // error shows. Several cases stop right after the header, so the error must not wait for a
  // payload.
  const std::vector<Case> cases = {
      {"kind 0 first",
       {0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
       kDefaultMaxPayload,
       0,
       streamError(C::unknownKind, 0, 0x00)},
      {"kind 5 after a packet", concat({good, {0x05, 0, 0, 0, 0}}), kDefaultMaxPayload, 1,
       streamError(C::unknownKind, 7, 0x05)},
      // Statistics are exactly 32 bytes.
      {"statistics of 31 bytes", concat({good, {0x04, 31, 0, 0, 0}}), kDefaultMaxPayload, 1,
       streamError(C::statisticsLength, 7, 0x04, 31)},
      {"statistics of 33 bytes", concat({good, {0x04, 33, 0, 0, 0}}), kDefaultMaxPayload, 1,
       streamError(C::statisticsLength, 7, 0x04, 33)},
      // A timestamp is exactly 8 bytes: any other length means a stream out of step.
      {"timestamp of no bytes", concat({good, {0x03, 0, 0, 0, 0}}), kDefaultMaxPayload, 1,
       streamError(C::timestampLength, 7, 0x03, 0)},
      {"timestamp of 9 bytes", concat({good, {0x03, 9, 0, 0, 0}}), kDefaultMaxPayload, 1,
       streamError(C::timestampLength, 7, 0x03, 9)},
      {"kind 0xFF alone after a packet", concat({good, {0xFF}}), kDefaultMaxPayload, 1,
       streamError(C::unknownKind, 7, 0xFF)},
      {"text instead of packets",
       {'h', 'e', 'l', 'l', 'o'},
       kDefaultMaxPayload,
       0,
       streamError(C::unknownKind, 0, 'h')},
      {"length 2^32 - 1", concat({good, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}}), kDefaultMaxPayload, 1,
       streamError(C::lengthTooLarge, 7, 0x01, 0xFFFFFFFF, 0, kDefaultMaxPayload)},
      {"length one above the default cap",
       {0x02, 0x01, 0x00, 0x00, 0x04},
       kDefaultMaxPayload,
       0,
       streamError(C::lengthTooLarge, 0, 0x02, (64u << 20) + 1, 0, kDefaultMaxPayload)},
      {"length one above a small cap", concat({good, {0x01, 0x03, 0, 0, 0, 1, 2, 3}}), 2, 1,
       streamError(C::lengthTooLarge, 7, 0x01, 3, 0, 2)},
      {"length at a small cap", concat({good, {0x02, 0x02, 0, 0, 0, 1, 2}}), 2, 2, std::nullopt},
      {"bytes after the error are not read", concat({{0x07}, good, good}), kDefaultMaxPayload, 0,
       streamError(C::unknownKind, 0, 0x07)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs from 0 to the full size inclusive, so the first and last rounds feed an empty chunk
    // before or after the whole stream. Error and packet count must not depend on where the cut
    // falls.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Parsed p = parseCut(c.stream, {cut}, c.cap);
      EXPECT_EQ(p.packets.size(), c.packetsBefore);
      EXPECT_EQ(p.error, c.error);
    }
  }
}

TEST(PacketParserTest, AFailedParserStaysFailed) {
  PacketParser parser;
  std::vector<Packet> out;
  const Bytes bad = {0x09};
  // A complete empty video packet. A parser that started afresh after the error would deliver it,
  // and the empty output below rules that out.
  const Bytes good = {0x01, 0x00, 0x00, 0x00, 0x00};
  ASSERT_FALSE(parser.feed(bad, out));
  const auto again = parser.feed(good, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, StreamError::Code::unknownKind);
  EXPECT_TRUE(out.empty());
  // Zero because the refused kind byte is not counted, and the second call consumed nothing.
  EXPECT_EQ(parser.bytesConsumed(), 0u);
}

TEST(PacketParserTest, MessagesNameTheFaultAndWhere) {
  using C = StreamError::Code;
  // Looks for the figures and key phrases rather than full sentences, so the wording around them
  // can change. The torn cases must show both numbers, such as 3 of 5 header bytes.
  const std::vector<std::pair<StreamError, std::vector<std::string>>> cases = {
      {streamError(C::unknownKind, 1234, 0x07), {"unknown packet kind 0x07", "byte 1234"}},
      {streamError(C::lengthTooLarge, 20, 1, 4294967295, 0, 67108864), {"byte 20", "4294967295", "67108864"}},
      {streamError(C::tornHeader, 77, 2, 0, 3), {"ended inside the header", "byte 77", "3 of 5"}},
      {streamError(C::tornPayload, 88, 1, 1000, 100), {"ended inside the payload", "byte 88", "100 of 1000"}},
  };
  for (const auto& [error, parts] : cases) {
    const std::string text = describe(error);
    for (const std::string& part : parts) EXPECT_NE(text.find(part), std::string::npos) << text << " / " << part;
  }
}

// --- JPEG sizes ----------------------------------------------------------

TEST(JpegSizeTest, ReadsTheFrameHeaderOrNothing) {
  const Bytes baseline = jpeg(0xC0, 1280, 720);
  // An application segment followed directly by the scan. The reader must stop there, since the
  // scan's data cannot be walked as segments.
  const Bytes noSof = concat({{0xFF, 0xD8}, segment(0xE0, Bytes(14, 0)), segment(0xDA, {1, 1, 0, 0, 63, 0})});
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<ImageSize> expected;
  };
  // The shortened baseline stops 39 bytes in, 6 bytes into the frame header: its length field says
  // 11 while 4 bytes remain. In the too-short case the three-byte body gives a length of 5, under
  // the 7 needed to reach the width. The Huffman case puts a frame header's body behind marker C4,
  // which lies in the same range but must be skipped.
  const std::vector<Case> cases = {
      {"baseline", baseline, ImageSize{1280, 720}},
      {"progressive", jpeg(0xC2, 3024, 1964), ImageSize{3024, 1964}},
      {"largest sides", jpeg(0xC0, 65535, 65535), ImageSize{65535, 65535}},
      {"fill bytes before a marker",
       concat({{0xFF, 0xD8, 0xFF, 0xFF, 0xFF}, {0xE0, 0x00, 0x04, 0, 0}, segment(0xC0, frameHeader(2, 4))}),
       ImageSize{2, 4}},
      {"restart marker before the frame header", concat({{0xFF, 0xD8, 0xFF, 0xD3}, segment(0xC0, frameHeader(8, 6))}),
       ImageSize{8, 6}},
      {"empty", {}, std::nullopt},
      {"no start of image", Bytes(baseline.begin() + 2, baseline.end()), std::nullopt},
      {"scan before any frame header", noSof, std::nullopt},
      {"cut inside the frame header", Bytes(baseline.begin(), baseline.begin() + 2 + 18 + 13 + 6), std::nullopt},
      {"segment longer than the data", {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0x00}, std::nullopt},
      {"segment length below 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xC0}, std::nullopt},
      {"frame header too short", concat({{0xFF, 0xD8}, segment(0xC0, {8, 0, 1})}), std::nullopt},
      {"zero height", concat({{0xFF, 0xD8}, segment(0xC0, frameHeader(640, 0))}), std::nullopt},
      {"garbage between segments", concat({{0xFF, 0xD8, 0x00}, segment(0xC0, frameHeader(8, 8))}), std::nullopt},
      {"Huffman table is no frame header", concat({{0xFF, 0xD8}, segment(0xC4, frameHeader(8, 8))}), std::nullopt},
      {"only fill bytes", {0xFF, 0xD8, 0xFF, 0xFF}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpegSize(c.bytes), c.expected);
  }
  // Every prefix: the size is there exactly once the whole frame header is,
  // and nothing past the prefix is read (the sanitizer build checks that).
  const std::size_t frameHeaderEnd = 2 + 18 + 13 + 13;
  // The frame header ends at byte 46, after 2 + 18 + 13 + 13. With 45 bytes, both dimensions are
  // already present, yet the result is none because the segment as a whole is not.
  for (std::size_t n = 0; n <= baseline.size(); ++n) {
    const std::vector<std::uint8_t> prefix(baseline.begin(), baseline.begin() + static_cast<std::ptrdiff_t>(n));
    const auto size = jpegSize(prefix);
    EXPECT_EQ(size.has_value(), n >= frameHeaderEnd) << n;
    // The fallback makes a missing size pass here, so this line checks just that a size, when
    // given, is the right one.
    EXPECT_EQ(size.value_or(ImageSize{1280, 720}), (ImageSize{1280, 720})) << n;
  }
}

// --- WAV -----------------------------------------------------------------

TEST(WavFileTest, HeaderBytesForAKnownInput) {
  // 480 frames: 3,840 bytes of samples.
  const Bytes expected = {
      'R',  'I',  'F',  'F',  0x32, 0x0F, 0x00, 0x00,  // RIFF size: 50 + 3840
      'W',  'A',  'V',  'E',                           //
      'f',  'm',  't',  ' ',  18,   0,    0,    0,     // fmt chunk of 18 bytes
      3,    0,                                         // IEEE float
      2,    0,                                         // stereo
      0x80, 0xBB, 0x00, 0x00,                          // 48000 Hz
      0x00, 0xDC, 0x05, 0x00,                          // 384000 bytes per second
      8,    0,                                         // 8 bytes per frame
      32,   0,                                         // 32 bits per sample
      0,    0,                                         // no extension
      'f',  'a',  'c',  't',  4,    0,    0,    0,     //
      0xE0, 0x01, 0x00, 0x00,                          // 480 frames
      'd',  'a',  't',  'a',  0x00, 0x0F, 0x00, 0x00,  // 3840 bytes
  };
  // 3840 bytes at 8 per frame are 480 frames, 0x1E0. The header is 58 bytes long and the RIFF size
  // leaves out the first 8, hence 50 + 3840 = 3890, stored as 32 0F 00 00.
  const auto header = wavHeader(3840);
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // A mutable string, because mkdtemp replaces the six X characters in place and the result is
    // the directory's name.
    std::string pattern = (fs::temp_directory_path() / "vesk-packet-reader-XXXXXX").string();
    // On failure the path stays empty. The tests assert that it is not, and the destructor then
    // has nothing to remove.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Raw buffer iterators do not skip white space, which matters for binary data. A file that
  // cannot be opened reads as empty, so tests of mere existence use fs::exists.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  // The stream's destructor flushes and closes the file on return, so the reader can open it
  // straight away.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(WavFileTest, WriterPutsTheFinalSizesInTheHeader) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path path = dir.path() / "a.wav";
  auto created = WavWriter::create(path);
  ASSERT_TRUE(created) << created.error();
  WavWriter wav = std::move(created).value();
  // Four samples are two stereo frames, or 16 bytes; the second block adds one frame of 8 bytes.
  const Bytes first = floats({0.25f, -0.25f, 1.0f, -1.0f});
  const Bytes second = floats({0.5f, 0.0f});
  ASSERT_TRUE(wav.append(first));
  // Twelve bytes are one and a half frames. The total of 24 after the next block shows that
  // nothing of the refused one was counted.
  EXPECT_FALSE(wav.append(Bytes(12, 0))) << "a partial frame must be refused";
  const auto appended = wav.append(second);
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, 24u);
  const auto size = wav.finish();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, kWavHeaderSize + 24);
  // Finishing is a one-time step: a second finish and a later append must both fail, or the sizes
  // in the header would no longer match the data.
  EXPECT_FALSE(wav.finish());
  EXPECT_FALSE(wav.append(second));

  const auto header = wavHeader(24);
  // Comparing the whole file also shows that neither refused block left bytes behind.
  EXPECT_EQ(readFile(path), concat({Bytes(header.begin(), header.end()), first, second}));
}

TEST(WavFileTest, CreateFailsClearlyForAnUnwritablePath) {
  const auto created = WavWriter::create("/nonexistent-dir/for/sure/a.wav");
  ASSERT_FALSE(created);
  // The message must name the path, since that is what a user needs to correct it.
  EXPECT_NE(created.error().find("/nonexistent-dir/for/sure/a.wav"), std::string::npos) << created.error();
}

// --- statistics ----------------------------------------------------------

Bytes timestamp(std::uint64_t micros) {
  Bytes b(8);
  // The reverse of timestampOf, lowest byte first: 42 becomes 2A followed by seven zeros.
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(micros >> (8 * i));
  return b;
}

TEST(PacketParserTest, TimestampPacketsParseByteByByte) {
  Bytes stream;
  std::vector<Packet> expected;
  // Unlike the sink in recordStream, this one takes everything offered, as short writes are not
  // the subject here.
  stream::FrameWriter writer(1, [&stream](int, const void* bytes, std::size_t count) -> ssize_t {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    stream.insert(stream.end(), p, p + count);
    return static_cast<ssize_t>(count);
  });
  const Bytes frame = jpeg(0xC0, 640, 360);
  const Bytes audio = floats({0.25f, -0.25f});
  expected.push_back(Packet{PacketKind::timestamp, timestamp(0x0102030405060708u), stream.size()});
  // The timestamp packet in front takes 5 + 8 = 13 bytes, so the media packet's header starts that
  // far on. Both expected offsets are computed before the write, while the stream still ends where
  // the pair will begin.
  expected.push_back(Packet{PacketKind::video, frame, stream.size() + 13});
  // The third argument makes the writer put a timestamp packet ahead of the frame. Its eight bytes
  // all differ, so a wrong byte order cannot pass unnoticed.
  ASSERT_TRUE(writer.writePacket(1, frame, 0x0102030405060708u));
  expected.push_back(Packet{PacketKind::timestamp, timestamp(42), stream.size()});
  expected.push_back(Packet{PacketKind::audio, audio, stream.size() + 13});
  ASSERT_TRUE(writer.writePacket(2, audio, 42));

  PacketParser parser;
  std::vector<Packet> got;
  // One-byte chunks exercise the exact-length check on timestamps with the header arriving
  // piecemeal.
  for (const std::uint8_t byte : stream) ASSERT_TRUE(parser.feed(std::span(&byte, 1), got));
  ASSERT_TRUE(parser.finish());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(timestampOf(got[0].payload), 0x0102030405060708u);
  EXPECT_EQ(timestampOf(got[2].payload), 42u);
}

TEST(StreamStatsTest, TimestampsGiveTheFirstFramesOffsetAndCountNoMedia) {
  StreamStats stats;
  stats.add(Packet{PacketKind::timestamp, timestamp(1'000'000), 0});
  stats.add(Packet{PacketKind::audio, floats({0.5f, 0.5f}), 0});
  stats.add(Packet{PacketKind::timestamp, timestamp(1'012'345), 0});
  stats.add(Packet{PacketKind::video, jpeg(0xC0, 640, 360), 0});
  // Belongs to the second audio block, so it must raise the timestamp count without replacing the
  // first audio time.
  stats.add(Packet{PacketKind::timestamp, timestamp(1'020'000), 0});
  stats.add(Packet{PacketKind::audio, floats({0.5f, 0.5f}), 0});
  EXPECT_EQ(stats.timestamps(), 3u);
  EXPECT_EQ(stats.videoFrames(), 1u);
  EXPECT_EQ(stats.audioPackets(), 2u);
  // Two floats make one stereo frame per block, and there are two blocks.
  EXPECT_EQ(stats.audioFrames(), 2u);
  EXPECT_EQ(stats.firstAudioTime(), std::optional<std::uint64_t>(1'000'000));
  EXPECT_EQ(stats.firstFrameTime(), std::optional<std::uint64_t>(1'012'345));
  const std::string report = stats.report();
  EXPECT_NE(report.find("timestamps: 3\n"), std::string::npos) << report;
  // 1,012,345 - 1,000,000 = 12,345 microseconds, printed as milliseconds with three decimals.
  EXPECT_NE(report.find("first frame captured 12.345 ms after the first audio block"), std::string::npos) << report;

  // Without timestamp packets the report says nothing of them.
  StreamStats plain;
  plain.add(Packet{PacketKind::video, jpeg(0xC0, 640, 360), 0});
  EXPECT_EQ(plain.report().find("timestamp"), std::string::npos);
  EXPECT_FALSE(plain.firstFrameTime());
}

// Statistics packets are summed field by field and are neither frames nor
// audio (nothing of them reaches the files).
TEST(StreamStatsTest, StatisticsAreSummedAndCountNoMedia) {
  // Eight little-endian counts. The first two have distinct bytes to expose a wrong order: 01 02
  // 03 04 must read as 0x04030201. The last is the largest 32-bit value, for the sum below.
  const Bytes one = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0, 0, 0, 0, 0,    0,    0,    0,
                     0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(statisticsOf(one), (StatisticsCounts{0x04030201, 0x08070605, 0, 0, 0, 0, 0, 0xFFFFFFFF}));
  StreamStats stats;
  stats.add(Packet{PacketKind::statistics, one, 0});
  stats.add(Packet{PacketKind::statistics, one, 37});
  EXPECT_EQ(stats.statisticsPackets(), 2u);
  EXPECT_EQ(stats.statisticsSums()[0], 2u * 0x04030201u);
  // The sum is 8,589,934,590, too large for 32 bits, so the totals must be kept in a wider type
  // than the counts themselves.
  EXPECT_EQ(stats.statisticsSums()[7], 2u * 0xFFFFFFFFull);
  EXPECT_EQ(stats.videoFrames(), 0u);
  EXPECT_EQ(stats.audioPackets(), 0u);
  EXPECT_NE(stats.report().find("statistics: 2 packets"), std::string::npos) << stats.report();
  EXPECT_EQ(StreamStats{}.report().find("statistics"), std::string::npos);
}

TEST(StreamStatsTest, CountsFramesSizesAndLevels) {
  StreamStats stats;
  // No frame has been seen yet, so even the outer optional is empty.
  EXPECT_FALSE(stats.firstFrameSize());
  stats.add(Packet{PacketKind::video, jpeg(0xC0, 640, 360), 0});
  stats.add(Packet{PacketKind::video, {0x00, 0x01}, 0});  // not a JPEG
  // Left: constant 0.5. Right: +1, -1, +1, -1 (RMS 1, peak 1).
  stats.add(Packet{PacketKind::audio, floats({0.5f, 1.0f, 0.5f, -1.0f}), 0});
  // Five samples are two frames and a spare one. The spare sample counts towards the audio bytes
  // but not towards the frames or the levels.
  stats.add(Packet{PacketKind::audio, floats({-0.5f, 1.0f, 0.5f, -1.0f, 0.5f}), 0});  // last sample: partial frame
  stats.add(Packet{PacketKind::video, jpeg(0xC2, 1920, 1080), 0});
  // The NaN on the left is counted as non-finite and must stay out of the left levels, while -0.75
  // on the right still counts.
  stats.add(Packet{PacketKind::audio, floats({std::numeric_limits<float>::quiet_NaN(), -0.75f}), 0});

  EXPECT_EQ(stats.packets(), 6u);
  EXPECT_EQ(stats.videoFrames(), 3u);
  EXPECT_EQ(stats.audioPackets(), 3u);
  // The three blocks hold 2 + 2 + 1 whole frames.
  EXPECT_EQ(stats.audioFrames(), 5u);
  EXPECT_DOUBLE_EQ(stats.audioSeconds(), 5.0 / 48000.0);
  EXPECT_EQ(stats.nonFiniteSamples(), 1u);
  // 75 + 2 + 16 + 20 + 75 + 8 = 196 payload bytes, and six headers of 5 bytes bring the stream to
  // 226. The audio share is 16 + 20 + 8 = 44.
  const std::uint64_t payloads = jpeg(0xC0, 640, 360).size() + 2 + 16 + 20 + jpeg(0xC2, 1920, 1080).size() + 8;
  EXPECT_EQ(stats.streamBytes(), payloads + 6 * kHeaderSize);
  EXPECT_EQ(stats.audioBytes(), 44u);
  EXPECT_EQ(stats.firstFrameSize(), std::optional<std::optional<ImageSize>>(ImageSize{640, 360}));
  EXPECT_EQ(stats.lastFrameSize(), std::optional<std::optional<ImageSize>>(ImageSize{1920, 1080}));

  const ChannelLevels left = stats.levels(0);
  const ChannelLevels right = stats.levels(1);
  // Four finite samples of magnitude 0.5 give exactly 0.5. Had the NaN been taken as a fifth
  // sample of zero, the result would be about 0.447.
  EXPECT_DOUBLE_EQ(left.rms, 0.5);
  EXPECT_DOUBLE_EQ(left.peak, 0.5);
  // Four samples of magnitude 1 and one of 0.75, averaged over five.
  EXPECT_DOUBLE_EQ(right.rms, std::sqrt((4 * 1.0 + 0.75 * 0.75) / 5));
  EXPECT_DOUBLE_EQ(right.peak, 1.0);

  const std::string report = stats.report();
  for (const char* part : {"packets: 6", "video frames: 3", "first frame size: 640x360", "last frame size: 1920x1080",
                           "audio frames: 5", "audio non-finite samples: 1"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
}

// --- the tool ------------------------------------------------------------

struct ToolRun {
  // Stays at -1 when the temporary files cannot be opened, so a check for a real exit status
  // fails.
  int status = -1;
  std::string out;
  std::string err;
};

std::string readAll(std::FILE* f) {
  // The text was written through this same stream, so it must be flushed and the position moved
  // back to the start before reading.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

ToolRun runOn(const ReaderArguments& args) {
  ToolRun run;
  std::unique_ptr<std::FILE, FileCloser> out(std::tmpfile());
  std::unique_ptr<std::FILE, FileCloser> err(std::tmpfile());
  if (!out || !err) return run;
  // Descriptor -1 cannot be read, so these runs depend on the named input file and do not touch
  // the test's own standard input.
  run.status = runReader(args, -1, out.get(), err.get());
  run.out = readAll(out.get());
  run.err = readAll(err.get());
  return run;
}

TEST(ReaderTest, WritesFramesAndAudioAndPrintsFigures) {
  const Recorded rec = recordStream();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  writeFile(dir.path() / "in.bin", rec.stream);

  // Neither directory exists yet, so the reader has to create the parent as well.
  const fs::path outDir = dir.path() / "out" / "nested";
  const ToolRun run = runOn(readerArgs(outDir.string(), std::nullopt, (dir.path() / "in.bin").string()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  int frame = 0;
  Bytes audio;
  for (const Packet& p : rec.packets) {
    if (p.kind == PacketKind::video) {
      // The number goes up for video packets alone, starting at 1, so audio between frames must
      // not leave gaps in the file names.
      EXPECT_EQ(readFile(outDir / frameFileName(++frame)), p.payload) << frame;
    } else {
      audio.insert(audio.end(), p.payload.begin(), p.payload.end());
    }
  }
  EXPECT_FALSE(fs::exists(outDir / frameFileName(frame + 1)));
  // The WAV file must hold the audio payloads joined in stream order, 128 bytes here; the empty
  // block adds nothing.
  const auto header = wavHeader(static_cast<std::uint32_t>(audio.size()));
  EXPECT_EQ(readFile(outDir / kWavFileName), concat({Bytes(header.begin(), header.end()), audio}));
  for (const char* part : {"packets: 6", "video frames: 4", "first frame size: 640x360", "last frame size: 1280x720",
                           "audio frames: 16", "bytes: " /* total follows */}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  }
  // The byte figure covers headers as well as payloads, 318 in total.
  EXPECT_NE(run.out.find("bytes: " + std::to_string(rec.stream.size())), std::string::npos) << run.out;
}

TEST(ReaderTest, MalformedStreamsFailAfterWritingTheWholePackets) {
  const Recorded rec = recordStream();
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<std::uint64_t> maxFrames;
    int framesOnDisk;
    const char* message;
  };
  // Cuts into the last image, leaving 72 of its 75 bytes. That frame must not appear on disk, so 3
  // of the 4 remain.
  const Bytes torn(rec.stream.begin(), rec.stream.end() - 3);
  // The added packet is well formed to the parser, but its 4 bytes are half a stereo frame. The
  // failure comes from the WAV writer and must end the run like a malformed stream.
  const Bytes ragged = concat({rec.stream, {0x02, 0x04, 0, 0, 0, 1, 2, 3, 4}});
  const std::vector<Case> cases = {
      {"torn last packet", torn, std::nullopt, 3, "ended inside the payload"},
      {"unknown kind after the packets", concat({rec.stream, {0x05}}), std::nullopt, 4, "unknown packet kind 0x05"},
      {"audio that is not whole frames", ragged, std::nullopt, 4, "not a whole number of 8-byte frames"},
      {"capped frame files, torn", torn, 1, 1, "ended inside the payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir.path() / "in.bin", c.stream);
    const ToolRun run = runOn(readerArgs(dir.path().string(), c.maxFrames, (dir.path() / "in.bin").string()));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("malformed stream"), std::string::npos) << run.err;
    for (int i = 1; i <= c.framesOnDisk; ++i) EXPECT_TRUE(fs::exists(dir.path() / frameFileName(i))) << i;
    // The next number must be missing: the torn frame is not written in part, and in the last case
    // the cap of 1 holds back later whole frames.
    EXPECT_FALSE(fs::exists(dir.path() / frameFileName(c.framesOnDisk + 1)));
    // The WAV file is complete and holds the one whole audio block.
    const Bytes wav = readFile(dir.path() / kWavFileName);
    // 58 header bytes and 128 bytes of samples, even in the case where a further audio block was
    // refused.
    EXPECT_EQ(wav.size(), kWavHeaderSize + rec.packets[1].payload.size());
    EXPECT_NE(run.out.find("packets: "), std::string::npos) << "figures are printed all the same";
  }
}

TEST(ReaderTest, ArgumentsParseOrFailWithAReason) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<ReaderArguments> expected;  // none: an error
  };
  const ReaderArguments defaults;
  // A cap of 0 is a real value, meaning no frame files, and differs from having no cap. The
  // largest 64-bit number is accepted and one more is refused, so an overflow cannot wrap round to
  // a small cap. Options may stand before or after the input name.
  const std::vector<Case> cases = {
      {{}, defaults},
      {{"-"}, defaults},
      {{"in.bin"}, readerArgs("vesk-packets", std::nullopt, "in.bin")},
      {{"--out", "d", "--max-frames", "0", "x"}, readerArgs("d", 0, "x")},
      {{"x", "--max-frames", "18446744073709551615"}, readerArgs("vesk-packets", UINT64_MAX, "x")},
      {{"--help"}, readerArgs("vesk-packets", std::nullopt, "-", true)},
      {{"--out"}, std::nullopt},
      {{"--out", ""}, std::nullopt},
      {{"--max-frames", "-1"}, std::nullopt},
      {{"--max-frames", "1e3"}, std::nullopt},
      {{"--max-frames", ""}, std::nullopt},
      {{"--max-frames", "18446744073709551616"}, std::nullopt},
      {{"--frames", "3"}, std::nullopt},
      {{"a", "b"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string line;
    // Joins the arguments so that a failure shows the command line it came from.
    for (std::string_view a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    const auto parsed = parseReaderArguments(c.args);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

// The executable itself, reading standard input.
TEST(ReaderTest, ExecutableReadsStandardInputAndReportsUsageErrors) {
  const Recorded rec = recordStream();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // One byte short, so the executable has whole packets to write and an error to report in the
  // same run.
  writeFile(dir.path() / "in.bin", Bytes(rec.stream.begin(), rec.stream.end() - 1));
  struct Case {
    std::string command;
    int status;
  };
  // The path of the built tool, supplied as a macro by the build.
  const std::string bin = VESK_PACKET_READER_BINARY;
  const std::string d = dir.path().string();
  // The paths are in single quotes because a shell runs these lines. In the first case 2>&1
  // follows the redirection to a.txt, so the error message lands in the same file as the figures.
  const std::vector<Case> cases = {
      {"'" + bin + "' --out '" + d + "/a' --max-frames 2 - < '" + d + "/in.bin' > '" + d + "/a.txt' 2>&1", 1},
      {"'" + bin + "' --bogus > /dev/null 2>&1", 2},
      {"'" + bin + "' --help > /dev/null", 0},
      {"'" + bin + "' '" + d + "/missing.bin' > /dev/null 2>&1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const int raw = std::system(c.command.c_str());
    // The value from system is a wait status, and its exit code has a meaning just when the shell
    // ended normally.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
  }
  EXPECT_EQ(readFile(dir.path() / "a" / frameFileName(1)), rec.packets[0].payload);
  // Checked for existence because the second frame's payload is empty. With the cap at 2, the
  // third frame was read but must have no file.
  EXPECT_TRUE(fs::exists(dir.path() / "a" / frameFileName(2)));
  EXPECT_FALSE(fs::exists(dir.path() / "a" / frameFileName(3)));
  const Bytes text = readFile(dir.path() / "a.txt");
  const std::string output(text.begin(), text.end());
  EXPECT_NE(output.find("vesk-packet-reader: malformed stream: the stream ended inside the payload"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace vesk::packet_reader
