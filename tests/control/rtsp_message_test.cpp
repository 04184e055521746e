// Request heads byte for byte, and the response reader over every way a
// receiver may deliver (or mangle) a response.
#include "control/rtsp_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/hkp_client.h"
#include "control/rtsp_reader.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Fixed identifiers let the expected heads be written out as constants. The dacp_id shows up twice
// in a head, as Client-Instance and as DACP-ID.
void fix_identity(HkpClient& client) {
  client.device_id = "0A:1B:2C:3D:4E:5F";
  client.dacp_id = "0A1B2C3D4E5F";
}

// extras are headers given for one request, while session_id is the session the client already
// knows; either can produce the Session header. An empty content_type leaves Content-Type out.
struct HeadCase {
  const char* name;
  const char* method;
  const char* uri;
  const char* content_type;
  size_t body_length;
  RtspHeaderList extras;
  const char* session_id;
  std::string expected;
};
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// Two runs of headers that stay together in the sorted head. Content-Type, DACP-ID, RTP-Info,
// Range and Session fall between them, so the cases splice those in by hand.
const std::string kId = "Active-Remote: 5902418637\r\nClient-Instance: 0A1B2C3D4E5F\r\n";
const std::string kTail =
    "User-Agent: AirPlay/745.83\r\nX-Apple-Client-Name: Tarn AirPlay Sender\r\nX-Apple-Device-ID: "
    "0A:1B:2C:3D:4E:5F\r\n";

// CSeq and Content-Length lead, then the rest follows in byte order. RTP-Info precedes Range
// because 'T' sorts before 'a', and a lower-case "accept" lands after the X-Apple headers. An
// empty body is announced as length 0 except for the exact method "GET"; "get" still carries the
// zero. The expected text stops after the last header line, so the blank line that ends a head is
// not part of the result.
std::vector<HeadCase> head_cases() {
  return {
      {"GetInfoHasNoContentLength",
       "GET",
       "/info",
       "application/x-apple-binary-plist",
       0,
       {},
       "",
       "GET /info RTSP/1.0\r\nCSeq: 1\r\n" + kId +
           "Content-Type: application/x-apple-binary-plist\r\n"
           "DACP-ID: 0A1B2C3D4E5F\r\n" +
           kTail},
      {"LowerCaseGetCarriesZeroLength",
       "get",
       "/info",
       "",
       0,
       {},
       "",
       "get /info RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 0\r\n" + kId + "DACP-ID: 0A1B2C3D4E5F\r\n" + kTail},
      {"PairSetupWithHkpExtra",
       "POST",
       "/pair-setup",
       "application/octet-stream",
       12,
       {{"X-Apple-HKP", "4"}},
       "",
       "POST /pair-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 12\r\n" + kId +
           "Content-Type: application/octet-stream\r\nDACP-ID: 0A1B2C3D4E5F\r\n" + kTail + "X-Apple-HKP: 4\r\n"},
      {"EmptyPostSaysZero",
       "POST",
       "/feedback",
       "",
       0,
       {},
       "",
       "POST /feedback RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 0\r\n" + kId + "DACP-ID: 0A1B2C3D4E5F\r\n" + kTail},
      {"Setup2WithSessionExtra",
       "SETUP",
       "rtsp://h/1",
       "application/x-apple-binary-plist",
       300,
       {{"Session", "1"}},
       "",
       "SETUP rtsp://h/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 300\r\n" + kId +
           "Content-Type: application/x-apple-binary-plist\r\nDACP-ID: 0A1B2C3D4E5F\r\nSession: 1\r\n" + kTail},
      {"KnownSessionSortsBetweenDacpAndUserAgent",
       "SETUP",
       "rtsp://h/1",
       "",
       0,
       {},
       "ABC",
       "SETUP rtsp://h/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 0\r\n" + kId +
           "DACP-ID: 0A1B2C3D4E5F\r\nSession: ABC\r\n" + kTail},
      {"RecordExtrasInByteOrder",
       "RECORD",
       "rtsp://h/1",
       "",
       0,
       {{"Range", "npt=0-"}, {"RTP-Info", "seq=1;rtptime=2"}, {"X-Apple-ProtocolVersion", "1"}, {"Session", "1"}},
       "",
       "RECORD rtsp://h/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 0\r\n" + kId +
           "DACP-ID: 0A1B2C3D4E5F\r\nRTP-Info: seq=1;rtptime=2\r\nRange: npt=0-\r\nSession: 1\r\n" + kTail +
           "X-Apple-ProtocolVersion: 1\r\n"},
      {"UpperAcceptFirstLowerAcceptLast",
       "GET",
       "/x",
       "",
       0,
       {{"accept", "b"}, {"Accept", "a"}},
       "",
       "GET /x RTSP/1.0\r\nCSeq: 1\r\nAccept: a\r\n" + kId + "DACP-ID: 0A1B2C3D4E5F\r\n" + kTail + "accept: b\r\n"},
  };
}

class RequestHead : public testing::TestWithParam<HeadCase> {};

TEST_P(RequestHead, IsExactBytesInHeaderOrder) {
  const HeadCase& c = GetParam();
  HkpClient client;
  fix_identity(client);
  client.session_id = c.session_id;
  // The number is passed in as an argument, and the check below holds the client's own counter
  // still. Advancing it is left to the code that sends.
  EXPECT_EQ(build_rtsp_request_head(client, c.method, c.uri, 1, c.content_type, c.body_length, c.extras), c.expected);
  EXPECT_EQ(client.cseq, 1) << "the writer does not number requests";
}

// GoogleTest builds test names from this string, so a case name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, RequestHead, testing::ValuesIn(head_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- response reader -------------------------------------------------------

const std::string kResponse =
    "RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 5\r\nsession: 1A2B;timeout=60\r\n\r\nhello";

// Feeds text in pieces of the given size; returns progress of the last feed.
RtspReadProgress feed_in_pieces(PlainResponseReader& reader, const std::string& text, size_t piece, std::string& error,
                                size_t* feeds = nullptr) {
  // The spans handed to the reader point into this vector, so it has to outlive the loop.
  const auto bytes = bytes_of(text);
  RtspReadProgress progress = RtspReadProgress::NeedMore;
  size_t count = 0;
  // Ends at the first Done or Failed, so later bytes are not offered to a finished reader. Empty
  // text feeds nothing and returns NeedMore.
  for (size_t pos = 0; pos < bytes.size() && progress == RtspReadProgress::NeedMore; pos += piece) {
    // The last piece may be short; a subspan reaching past the end would be undefined.
    const size_t n = std::min(piece, bytes.size() - pos);
    progress = feed_plain_response(reader, std::span<const uint8_t>(bytes).subspan(pos, n), error);
    ++count;
  }
  if (feeds) *feeds = count;
  return progress;
}

// piece is the number of bytes handed over per feed; 4096 delivers these responses in one go.
struct DeliveryCase {
  const char* name;
  std::string wire;
  size_t piece;
};
void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class ResponseDelivery : public testing::TestWithParam<DeliveryCase> {};

TEST_P(ResponseDelivery, AssemblesTheSameResponse) {
  PlainResponseReader reader;
  std::string error;
  ASSERT_EQ(feed_in_pieces(reader, GetParam().wire, GetParam().piece, error), RtspReadProgress::Done) << error;
  EXPECT_EQ(reader.response.status, 200);
  EXPECT_EQ(reader.response.status_text, "OK");
  EXPECT_EQ(std::string(reader.response.body.begin(), reader.response.body.end()), "hello");
  // Sent as "session" and looked up as "SESSION": the lookup ignores case.
  EXPECT_EQ(find_header(reader.response.headers, "SESSION"), "1A2B;timeout=60");
}

// The pieces must not influence the result. Single bytes split the blank line at each possible
// place, and the trailing cases check that bytes after the five of the body do not end up in it,
// whether they arrive in the same feed or would come later.
INSTANTIATE_TEST_SUITE_P(Pieces, ResponseDelivery,
                         testing::Values(DeliveryCase{"Whole", kResponse, 4096},
                                         DeliveryCase{"ByteByByte", kResponse, 1},
                                         DeliveryCase{"SplitInsideTerminator", kResponse, 61},
                                         DeliveryCase{"TrailingBytesDropped", kResponse + "RTSP/1.0 200", 4096},
                                         DeliveryCase{"TrailingBytesDroppedByteWise", kResponse + "XYZ", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseReader, StopsAtTheDeclaredBodyWhenFedByteWise) {
  PlainResponseReader reader;
  std::string error;
  size_t feeds = 0;
  ASSERT_EQ(feed_in_pieces(reader, kResponse + "EXTRA", 1, error, &feeds), RtspReadProgress::Done);
  // The head is 73 bytes and the body 5, so the 78th feed must report Done and the "EXTRA" bytes
  // stay unread.
  EXPECT_EQ(feeds, kResponse.size()) << "no byte past the body is asked for";
}

struct RefusalCase {
  const char* name;
  std::string wire;
  std::string error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ResponseRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ResponseRefusal, FailsWithAClearText) {
  // The same refusal is expected from single bytes and from large reads, so the error may not
  // depend on where the data was cut.
  for (size_t piece : {size_t{1}, size_t{2048}}) {
    PlainResponseReader reader;
    std::string error;
    EXPECT_EQ(feed_in_pieces(reader, GetParam().wire, piece, error), RtspReadProgress::Failed);
    EXPECT_EQ(error, GetParam().error);
    // The limit is checked after a read has been stored, which lets the buffer exceed it by at
    // most one read, here 2048 bytes.
    EXPECT_LE(reader.buffer.size(), kMaxRtspHeaderBytes + 2048) << "bounded memory";
  }
}

// The twenty nines overflow 64 bits and must still be called too large, not "not a number".
// 1048577 is one above the body limit. In the last case the head is 20 + 65515 + 4 = 65539 bytes:
// after 32 reads of 2048 the buffer ends with the terminator's first byte, and the next read
// completes it. A complete terminator does not excuse a head that is too long.
INSTANTIATE_TEST_SUITE_P(
    Bad, ResponseRefusal,
    testing::Values(RefusalCase{"NonNumericLength", "RTSP/1.0 200 OK\r\nContent-Length: abc\r\n\r\n",
                                "RTSP Content-Length is not a number"},
                    RefusalCase{"NegativeLength", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n",
                                "RTSP Content-Length is negative"},
                    RefusalCase{"HugeLength", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                                "RTSP Content-Length too large; limit=1048576"},
                    RefusalCase{"LengthJustOverLimit", "RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n",
                                "RTSP Content-Length too large; limit=1048576"},
                    RefusalCase{"HeadWithoutTerminatorPastLimit", "RTSP/1.0 200 OK\r\nX: " + std::string(65536, 'a'),
                                "oversized RTSP header"},
                    RefusalCase{"TerminatorInTheReadThatPassesLimit",
                                "RTSP/1.0 200 OK\r\nX: " + std::string(65536 - 21, 'a') + "\r\n\r\n",
                                "oversized RTSP header"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseReader, HeadOfExactlyTheLimitIsAccepted) {
  const std::string head = "RTSP/1.0 200 OK\r\nX: ";
  // The 4 leaves room for the closing blank line, so the terminator counts toward the limit. With
  // no Content-Length the body is empty and the reader is done at the end of the head.
  const std::string wire = head + std::string(kMaxRtspHeaderBytes - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(wire.size(), kMaxRtspHeaderBytes);
  PlainResponseReader reader;
  std::string error;
  EXPECT_EQ(feed_in_pieces(reader, wire, 2048, error), RtspReadProgress::Done) << error;
}

// An empty text means that the header is absent, not that it is present and blank.
struct LengthCase {
  const char* text;
  bool ok;
  uint32_t length;
};

// A missing header means length 0, and digits are read up to the first other character, so "5abc"
// is 5. A minus sign is refused even before zero. 4294967301 is 2^32 + 5 and would turn into 5 if
// it were cut to 32 bits before the limit check. A refused value reports length 0.
TEST(ContentLength, ReadsDigitsAndRefusesTheRest) {
  const LengthCase cases[] = {
      {"", true, 0},     {"0", true, 0},   {"+12", true, 12}, {"5abc", true, 5},       {"1048576", true, 1048576},
      {"abc", false, 0}, {"-0", false, 0}, {"+", false, 0},   {"4294967301", false, 0}};
  for (const auto& c : cases) {
    RtspHeaderMap headers;
    if (*c.text) headers["Content-Length"] = c.text;
    const ContentLength got = read_content_length(headers);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.length, c.length) << c.text;
  }
}

// The map keeps both spellings as separate keys. 'C' sorts before 'c', so 3 is taken and 5 is
// ignored.
TEST(ContentLength, FirstNameInByteOrderWins) {
  RtspHeaderMap headers{{"Content-Length", "3"}, {"content-length", "5"}};
  EXPECT_EQ(read_content_length(headers).length, 3u);
}

TEST(ResponseHead, StatusLineAndHeaderLines) {
  RtspResponse response;
  // Covers the loose forms at once: the space after the status text is trimmed, the line without a
  // colon is skipped, the second A replaces the first, and blanks around a name or value go while
  // the one inside "x y" stays. That leaves two headers.
  parse_rtsp_head("RTSP/1.0 453 Not Enough Bandwidth \r\nA: 1\r\nno colon here\r\nA: 2\r\n B :  x y \r\n", response);
  EXPECT_EQ(response.status, 453);
  EXPECT_EQ(response.status_text, "Not Enough Bandwidth");
  EXPECT_FALSE(is_success_status(response.status));
  EXPECT_EQ(response.headers.at("A"), "2");
  EXPECT_EQ(response.headers.at("B"), "x y");
  EXPECT_EQ(response.headers.size(), 2u);
  RtspResponse garbled;
  parse_rtsp_head("RTSP/1.0 OK\r\n", garbled);
  // Without a number in the status line the status is 0, which callers can tell from a real
  // answer.
  EXPECT_EQ(garbled.status, 0);
}

TEST(SessionHeader, AdoptedUpToSemicolonAndKeptWhenAbsent) {
  HkpClient client;
  RtspResponse with;
  with.headers["session"] = "1A2B;timeout=60";
  adopt_session_header(client, with);
  EXPECT_EQ(client.session_id, "1A2B");
  // A response without the header must not clear the known session, or later requests would go out
  // without their Session line.
  adopt_session_header(client, RtspResponse{});
  EXPECT_EQ(client.session_id, "1A2B");
}

// body_or_error is the expected body when ok is true and the expected error text otherwise.
struct FramedCase {
  const char* name;
  std::string plaintext;
  bool ok;
  std::string body_or_error;
};
void PrintTo(const FramedCase& c, std::ostream* os) { *os << c.name; }

class FramedResponse : public testing::TestWithParam<FramedCase> {};

TEST_P(FramedResponse, ReadsOrRefuses) {
  RtspResponse response;
  std::string error;
  // Kept in a named variable so that the bytes stay alive while they are parsed.
  const auto bytes = bytes_of(GetParam().plaintext);
  ASSERT_EQ(parse_framed_response(bytes, response, error), GetParam().ok);
  if (GetParam().ok)
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), GetParam().body_or_error);
  else
    EXPECT_EQ(error, GetParam().body_or_error);
}

// Unlike the stream reader, this parser gets the whole plaintext at once and cannot ask for more:
// nine declared bytes with two present is an error, not a wait. Surplus bytes are dropped, so a
// length of 2 turns "hiXX" into "hi", and a missing length means an empty body even when text
// follows the head.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramedResponse,
    testing::Values(FramedCase{"BodyAndExtraBytes", "RTSP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhiXX", true, "hi"},
                    FramedCase{"NoLength", "RTSP/1.0 200 OK\r\n\r\nignored", true, ""},
                    FramedCase{"Empty", "", false, "encrypted RTSP response missing header terminator"},
                    FramedCase{"BodyLongerThanFrame", "RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nhi", false,
                               "encrypted RTSP response body longer than its frame: content_length=9 frame_body_len=2"},
                    FramedCase{"NonNumericLength", "RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", false,
                               "RTSP Content-Length is not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
