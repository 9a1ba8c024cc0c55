// The client against the stand-in service: bytes on the pipe, replies, and every way an
// exchange can fail.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "pipe_exchange.h"
#include "test_support.h"

namespace {

using namespace tarnwick::test;
using tarnwick::test::DefaultAnswer;
using tarnwick::test::StandInAction;
using tarnwick::test::StandInAnswer;
using tarnwick::test::StandInOptions;
using tarnwick::test::StandInRequest;
using tarnwick::test::StandInService;
using Bytes = std::vector<BYTE>;

constexpr DWORD kWaitMs = 10000;   // for the service to see what has already happened

// Joins the header, the fixed part and the data of an expected request into one byte string, so a
// table row can keep them visibly apart. An empty part adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Text and Chars differ by one byte: "abc" becomes 4 bytes here and 3 there. Which one a request
// needs depends on whether its length field counts the NUL. Both call strlen, so neither takes a
// null pointer.
Bytes Text(const char* s) { return Bytes(s, s + strlen(s) + 1); }   // with its NUL
Bytes Chars(const char* s) { return Bytes(s, s + strlen(s)); }      // without

// Sets the pipe name and leaves the other options at their defaults. Tests that need more change
// the returned copy before they build the service from it.
StandInOptions Options(const std::string& pipe)
{
    StandInOptions o;
    o.pipeName = pipe;
    return o;
}

// A sender on a connection of its own, closed afterwards.
int OnOwnConnection(const char* pipe, const std::function<int(HANDLE)>& send)
{
    // The connection lives until this function returns, so it closes after the sender has read its
    // reply or failed. Tests that then wait for the service to see the end of the connection
    // depend on that. A failed connect also returns 0, so a test that expects 0 has to look at the
    // service's record to know how far the send got.
    tarnwick::UniqueFile connection(ConnectServicePipe(pipe));
    if (!connection)
        return 0;
    return send(connection.get());
}

// The mapping names of the shared-memory exchanges, 41 characters.
constexpr char kMappingName[] = "Global\\000007C45F3A2B10-LIBTARNWICK_SHARE";
// Ten different values, so a byte that is dropped, doubled or moved shows in the comparison.
const BYTE kLeading[10] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
// No NUL here: the array is exactly the two bytes that length1 = 2 announces.
const char kTwoBytes[] = {'x', 'y'};
const BYTE kBlock[5] = {1, 2, 3, 4, 5};

// One request and the exact bytes it must put on the pipe. The name also becomes part of the pipe
// name and of the test's name, so it must be unique in the table and hold letters, digits and
// underscores, as GoogleTest demands of parameter names.
struct WireCase {
    const char* name;
    std::function<int(const char* pipe, ServiceReply* reply)> send;
    Bytes expected;   // everything the service receives on the connection
};

// Each expected string starts with a 2-byte code and a 4-byte payload length, both low byte first;
// the length leaves out these six bytes. For 0x0103 with "abc" it is 4 for the length field plus 4
// for the text, so 8. A null text, where the call takes one, goes out as length 0 with no text
// bytes. For 0x0205 with "abc" the sum is 8 + 4 + 14 = 26, or 0x1A.
const WireCase kWireCases[] = {
    {"CallService0000", [](const char* p, ServiceReply* r) { return CallService0000(p, r); },
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"CallService0103_abc", [](const char* p, ServiceReply* r) { return CallService0103(p, "abc", r); },
     Cat({{0x03, 0x01, 0x08, 0x00, 0x00, 0x00}, {0x04, 0x00, 0x00, 0x00}, Text("abc")})},
    {"CallService0103_null", [](const char* p, ServiceReply* r) { return CallService0103(p, nullptr, r); },
     {0x03, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"CallService0203_abc", [](const char* p, ServiceReply* r) { return CallService0203(p, "abc", r); },
     Cat({{0x03, 0x02, 0x08, 0x00, 0x00, 0x00}, {0x04, 0x00, 0x00, 0x00}, Text("abc")})},
    {"CallService0203_null", [](const char* p, ServiceReply* r) { return CallService0203(p, nullptr, r); },
     {0x03, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"CallService0104_abc", [](const char* p, ServiceReply* r) { return CallService0104(p, "abc", r); },
     Cat({{0x04, 0x01, 0x0C, 0x00, 0x00, 0x00}, {0x04, 0, 0, 0, 0, 0, 0, 0}, Text("abc")})},
    {"CallService0104_null", [](const char* p, ServiceReply* r) { return CallService0104(p, nullptr, r); },
     {0x04, 0x01, 0x08, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"CallService0204_abc", [](const char* p, ServiceReply* r) { return CallService0204(p, "abc", r); },
     Cat({{0x04, 0x02, 0x0C, 0x00, 0x00, 0x00}, {0x04, 0, 0, 0, 0, 0, 0, 0}, Text("abc")})},
    {"CallService0204_null", [](const char* p, ServiceReply* r) { return CallService0204(p, nullptr, r); },
     {0x04, 0x02, 0x08, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"CallService0105_ab_7_max",
     [](const char* p, ServiceReply* r) { return CallService0105(p, "ab", 7, 0xFFFFFFFF, r); },
     Cat({{0x05, 0x01, 0x13, 0x00, 0x00, 0x00},
          {0, 0, 0, 0, 0x03, 0, 0, 0, 0x07, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
          Text("ab")})},
    {"CallService0205_abc", [](const char* p, ServiceReply* r) { return CallService0205(p, "abc", r); },
     Cat({{0x05, 0x02, 0x1A, 0x00, 0x00, 0x00}, {0x04, 0, 0, 0, 0x0E, 0, 0, 0}, Text("abc"),
          Text("*** DUMMY ***")})},
    {"CallService0305_a_empty", [](const char* p, ServiceReply* r) { return CallService0305(p, "a", "", r); },
     Cat({{0x05, 0x03, 0x0B, 0x00, 0x00, 0x00}, {0x02, 0, 0, 0, 0x01, 0, 0, 0}, {0x61, 0x00}, {0x00}})},
    {"SendRequest0102_n2_m0",
     [](const char* p, ServiceReply* r) {
         // The payload is 10 leading bytes, two 4-byte lengths and 2 data bytes: 20, or 0x14. A
         // null data2 is accepted here because its length is 0.
         Request0102 q;
         memcpy(q.leading, kLeading, sizeof(kLeading));
         q.length1 = 2;
         q.length2 = 0;
         q.data1 = kTwoBytes;
         q.data2 = nullptr;
         return OnOwnConnection(p, [&](HANDLE h) { return SendRequest0102(h, &q, r); });
     },
     Cat({{0x02, 0x01, 0x14, 0x00, 0x00, 0x00}, Bytes(kLeading, kLeading + 10),
          {0x02, 0, 0, 0}, {0, 0, 0, 0}, {'x', 'y'}})},
    {"SendRequest0001",
     [](const char* p, ServiceReply* r) {
         // Values with four different bytes make the byte order visible: 0x11223344 must arrive as
         // 44 33 22 11. The payload is 12 + 5 = 17 bytes, 0x11.
         Request0001 q;
         q.valueA = 0x11223344;
         q.valueB = 0xCAFEBABE;
         q.dataLength = sizeof(kBlock);
         q.data = kBlock;
         return OnOwnConnection(p, [&](HANDLE h) { return SendRequest0001(h, &q, r); });
     },
     Cat({{0x01, 0x00, 0x11, 0x00, 0x00, 0x00}, {0x44, 0x33, 0x22, 0x11, 0xBE, 0xBA, 0xFE, 0xCA},
          {0x05, 0, 0, 0}, {1, 2, 3, 4, 5}})},
    {"SendRequest0002",
     [](const char* p, ServiceReply* r) {
         // The two length conventions meet in this request: nameLength 41 leaves the NUL out and
         // the name goes out without it, while textLength 3 counts the NUL of "hi". The input
         // range covers bytes 0 to 2 and the output range bytes 3 to 7, which together fill the 8
         // bytes given by sizeLow.
         Request0002 q;
         q.value = 9;
         q.sizeHigh = 0;
         q.sizeLow = 8;
         q.nameLength = 41;
         q.textLength = 3;
         q.inputOffset = 0;
         q.inputLength = 3;
         q.outputOffset = 3;
         q.outputLength = 5;
         q.name = kMappingName;
         q.text = "hi";
         return OnOwnConnection(p, [&](HANDLE h) { return SendRequest0002(h, &q, r); });
     },
     Cat({{0x02, 0x00, 0x50, 0x00, 0x00, 0x00},   // 36 + 41 + 3 = 80
          {9, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 41, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,
           3, 0, 0, 0, 5, 0, 0, 0},
          Chars(kMappingName), Text("hi")})},
    {"SendRequest0100",
     [](const char* p, ServiceReply* r) {
         return OnOwnConnection(p, [&](HANDLE h) { return SendRequest0100(h, r); });
     },
     {0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {"SendRequest0106",
     [](const char* p, ServiceReply* r) {
         // The name length is 42 because this request carries the name with its NUL, unlike 0x0107
         // and 0x0207, which send 41 characters without it. The payload is 12 + 42 = 54 bytes,
         // 0x36.
         Request0106 q;
         q.sizeHigh = 0;
         q.sizeLow = 12;
         q.nameLength = 42;
         q.name = kMappingName;
         return OnOwnConnection(p, [&](HANDLE h) { return SendRequest0106(h, &q, r); });
     },
     Cat({{0x06, 0x01, 0x36, 0x00, 0x00, 0x00}, {0, 0, 0, 0, 0x0C, 0, 0, 0, 0x2A, 0, 0, 0},
          Text(kMappingName)})},
    {"SendRequest0107",
     [](const char* p, ServiceReply* r) {
         // The payload is 16 + 41 = 57 bytes, 0x39; the name ends where the length says, with no
         // NUL after it.
         Request0107 q;
         q.value = 0;
         q.sizeHigh = 0;
         q.sizeLow = 12;
         q.nameLength = 41;
         q.name = kMappingName;
         return OnOwnConnection(p, [&](HANDLE h) { return SendRequest0107(h, &q, r); });
     },
     Cat({{0x07, 0x01, 0x39, 0x00, 0x00, 0x00},
          {0, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0, 0x29, 0, 0, 0}, Chars(kMappingName)})},
    {"SendRequest0207",
     [](const char* p, ServiceReply* r) {
         // A nonzero sizeHigh shows that the high half of the size goes out before the low half,
         // and 0x01020304 shows where the value stands and its byte order.
         Request0207 q;
         q.value = 0x01020304;
         q.sizeHigh = 1;
         q.sizeLow = 12;
         q.nameLength = 41;
         q.name = kMappingName;
         return OnOwnConnection(p, [&](HANDLE h) { return SendRequest0207(h, &q, r); });
     },
     Cat({{0x07, 0x02, 0x39, 0x00, 0x00, 0x00},
          {4, 3, 2, 1, 1, 0, 0, 0, 0x0C, 0, 0, 0, 0x29, 0, 0, 0}, Chars(kMappingName)})},
    {"SendRequest0205_empty_parts",
     [](const char* p, ServiceReply* r) {
         // Null pointers are fine as long as their lengths are 0: the request goes out as the 8
         // bytes of its two length fields and nothing else.
         Request0205 q;
         q.length1 = 0;
         q.length2 = 0;
         q.data1 = nullptr;
         q.data2 = nullptr;
         return OnOwnConnection(p, [&](HANDLE h) { return SendRequest0205(h, &q, r); });
     },
     {0x05, 0x02, 0x08, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// Has no state of its own; it exists so that each row of kWireCases runs as a separate test with
// its own pipe and service.
class WireBytes : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireBytes, ServiceReceivesExactlyTheseBytesAndTheReplyComesBack)
{
    const ReadBound bound("the reply to the " + std::string(GetParam().name) + " request");
    const WireCase& c = GetParam();
    const std::string pipe = UniquePipeName(c.name);
    StandInService service(Options(pipe));
    ASSERT_TRUE(service.Start());

    // Filled with a known pattern first, so that a reply the client never wrote cannot pass for
    // the service's answer.
    ServiceReply reply = SentinelReply();
    ASSERT_EQ(c.send(pipe.c_str(), &reply), 1);
    ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));   // the client closed: nothing more follows

    ASSERT_EQ(service.ConnectionCount(), 1u);
    const auto seen = service.Connection(0);
    // Compares the whole stream of the connection rather than the parsed request, so surplus bytes
    // after the payload fail the test too.
    EXPECT_EQ(seen.bytes, c.expected);
    ASSERT_EQ(seen.requests.size(), 1u);
    // The expected reply is worked out again from the request as the service recorded it, then
    // compared byte for byte with what the caller got.
    EXPECT_EQ(ReplyBytes(reply), AnswerBytes(DefaultAnswer(seen.requests[0])));
}

INSTANTIATE_TEST_SUITE_P(Requests, WireBytes, ::testing::ValuesIn(kWireCases),
                         [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

TEST(Framing, HeaderOf0103WithEightBytePayload)
{
    const ReadBound bound("the reply to 0x0103");
    const std::string pipe = UniquePipeName("header");
    StandInService service(Options(pipe));
    ASSERT_TRUE(service.Start());
    {
        // The inner block closes the connection before the wait below. The header announces 8
        // payload bytes that never come, so the service has to see the close to finish with this
        // connection.
        tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
        ASSERT_TRUE(connection);
        ServiceRequestHeader header;
        header.code = 0x0103;
        header.length = 8;
        ASSERT_EQ(SendRequestHeader(connection.get(), &header), 1);
    }
    ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));
    EXPECT_EQ(service.Connection(0).bytes, (Bytes{0x03, 0x01, 0x08, 0x00, 0x00, 0x00}));
}

// Every call, given a pipe that nobody serves.
struct CallCase {
    // Goes into failure messages, to tell which call of a loop went wrong.
    const char* name;
    std::function<int(const char* pipe, ServiceReply* reply)> call;
};

// The texts are all non-null, so a 0 from one of these calls comes from the missing pipe and not
// from a refused argument.
const CallCase kEveryCall[] = {
    {"0000", [](const char* p, ServiceReply* r) { return CallService0000(p, r); }},
    {"0103", [](const char* p, ServiceReply* r) { return CallService0103(p, "abc", r); }},
    {"0203", [](const char* p, ServiceReply* r) { return CallService0203(p, "abc", r); }},
    {"0104", [](const char* p, ServiceReply* r) { return CallService0104(p, "abc", r); }},
    {"0204", [](const char* p, ServiceReply* r) { return CallService0204(p, "abc", r); }},
    {"0105", [](const char* p, ServiceReply* r) { return CallService0105(p, "abc", 1, 2, r); }},
    {"0205", [](const char* p, ServiceReply* r) { return CallService0205(p, "abc", r); }},
    {"0305", [](const char* p, ServiceReply* r) { return CallService0305(p, "a", "b", r); }},
};

TEST(NoService, ConnectFailsAtOnceAndEveryCallReturnsZeroWithoutTouchingTheReply)
{
    const std::string pipe = UniquePipeName("missing");
    // Tick counts are unsigned, so the difference below stays right even if the counter wraps to 0
    // between the two readings.
    const DWORD start = GetTickCount();
    EXPECT_EQ(ConnectServicePipe(pipe.c_str()), INVALID_HANDLE_VALUE);
    // Far below the 10 s wait for a busy pipe: a missing pipe is not waited for.
    EXPECT_LT(GetTickCount() - start, 5000u);
    for (const CallCase& c : kEveryCall) {
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(c.call(pipe.c_str(), &reply), 0) << c.name;
        // With no connection there is no exchange to report on: the return value alone tells of
        // the failure, and the record, status included, keeps its old contents.
        EXPECT_TRUE(IsSentinel(reply)) << c.name;
    }
}

TEST(Busy, EveryInstanceHeldLongerThanTheWaitGivesInvalidHandleAfterOneWait)
{
    const std::string pipe = UniquePipeName("busy");
    StandInOptions o = Options(pipe);
    // With a single instance, one connected client is enough to make the pipe busy for everyone
    // else.
    o.maxInstances = 1;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());
    // The only instance, held by a client of our own for the whole test.
    ASSERT_TRUE(WaitNamedPipeA(pipe.c_str(), 1000));
    // Opened directly, without the library, and kept until the end of the test. Were it closed
    // earlier, the instance could become free and the connect below could succeed.
    tarnwick::UniqueFile holder(CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);

    const DWORD start = GetTickCount();
    EXPECT_EQ(ConnectServicePipe(pipe.c_str()), INVALID_HANDLE_VALUE);
    const DWORD waited = GetTickCount() - start;
    // One wait of 10 s: neither given up early nor repeated.
    EXPECT_GE(waited, 9500u);
    // The limits bracket one 10 s wait: 9.5 s leaves room for coarse ticks, and 19 s stays below
    // the 20 s that two waits would take.
    EXPECT_LT(waited, 19000u);
    // The holder is the one connection counted; the attempt that timed out never reached the
    // service.
    EXPECT_EQ(service.ConnectionCount(), 1u);
}

TEST(DefaultPipe, NullNameAndTheDefaultNameReachTheSamePipe)
{
    const ReadBound bound("the replies on the default pipe");
    // This test needs the fixed default name where others here take a unique one, so another
    // process serving that name at the same time could receive the calls instead.
    StandInService service(Options(tarnwick::kDefaultPipeName));
    ASSERT_TRUE(service.Start());
    ServiceReply reply = SentinelReply();
    EXPECT_EQ(CallService0103(nullptr, "one", &reply), 1);
    EXPECT_EQ(CallService0103("\\\\.\\pipe\\TarnwickPipe", "two", &reply), 1);
    ASSERT_TRUE(service.WaitForEnded(2, kWaitMs));
    ASSERT_EQ(service.ConnectionCount(), 2u);
    std::vector<Bytes> texts;
    for (size_t i = 0; i < 2; ++i) {
        const auto c = service.Connection(i);
        ASSERT_EQ(c.requests.size(), 1u);
        // Skips the 4-byte text length at the start of the payload, which leaves the text and its
        // NUL. The calls run one after the other, so connection 0 carries "one" and connection 1
        // carries "two".
        texts.emplace_back(c.requests[0].payload.begin() + 4, c.requests[0].payload.end());
    }
    EXPECT_EQ(texts, (std::vector<Bytes>{Text("one"), Text("two")}));
}

// The service's own failure values pass through, with the data untouched.
TEST(Reply, ServiceStatusAndDataArePassedThrough)
{
    const ReadBound bound("the replies with status 5");
    for (WORD status : {WORD{3}, WORD{5}}) {
        const std::string pipe = UniquePipeName("status");
        // Holds 0xFF, 0 and 0x80, bytes that would come out changed if the data were handled as
        // text anywhere on the way.
        const BYTE data[12] = {0xFF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80};
        const StandInAnswer answer = StandInAnswer::WithStatus(status, data);
        StandInOptions o = Options(pipe);
        // The answer is captured by value, so the handler has its own copy for as long as the
        // service runs.
        o.onRequest = [answer](const StandInRequest&) { return answer; };
        StandInService service(std::move(o));
        ASSERT_TRUE(service.Start());

        ServiceReply reply = SentinelReply();
        // The call returns 1 although the status is not 0. The return value says that a whole
        // reply came back; whether the service did the work is told by the status alone, so
        // callers have to check both.
        EXPECT_EQ(CallService0204(pipe.c_str(), "abc", &reply), 1);
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(ReplyBytes(reply), AnswerBytes(answer));
    }
}

// How the service fails to answer, and what the caller finds in status.
struct BrokenReplyCase {
    const char* name;
    StandInAction action;
};

// Both cases take the request and then fail to deliver a whole reply. A reply in two pieces counts
// as a failure like a missing one: the client does not wait for the rest and join it.
const BrokenReplyCase kBrokenReplies[] = {
    {"ClosedWithoutReply", StandInAction::CloseWithoutReply},
    {"ReplyInTwoPieces", StandInAction::SplitReply},
};

TEST(Reply, NoWholeReplyGivesZeroAndReceiveFailed)
{
    const ReadBound bound("the end of each broken reply");
    for (const BrokenReplyCase& c : kBrokenReplies) {
        // Runs each failure with the caller's record and with a null one. In the second case there
        // is no status to look at, so the return value is the sole sign of the failure.
        for (bool ownRecord : {false, true}) {
            const std::string pipe = UniquePipeName(c.name);
            StandInOptions o = Options(pipe);
            o.onRequest = [&c](const StandInRequest& r) {
                // Starts from the normal answer and changes nothing but the way it is delivered,
                // so the failure cannot come from its contents.
                StandInAnswer a = DefaultAnswer(r);
                a.action = c.action;
                return a;
            };
            StandInService service(std::move(o));
            ASSERT_TRUE(service.Start());

            ServiceReply reply = SentinelReply();
            EXPECT_EQ(CallService0103(pipe.c_str(), "abc", ownRecord ? nullptr : &reply), 0) << c.name;
            if (!ownRecord) {
                EXPECT_EQ(reply.status, PIPE_STATUS_RECEIVE_FAILED) << c.name;
            }
            ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));
            // The request did arrive whole, which places the failure in the reading of the reply.
            EXPECT_EQ(service.Connection(0).requests.size(), 1u) << c.name;
        }
    }
}

TEST(Reply, NullReplyPointerStillMakesTheExchange)
{
    const ReadBound bound("the replies read into the calls' own records");
    const std::string pipe = UniquePipeName("nullreply");
    StandInService service(Options(pipe));
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(CallService0000(pipe.c_str(), nullptr), 1);
    EXPECT_EQ(CallService0305(pipe.c_str(), "a", "b", nullptr), 1);
    ASSERT_TRUE(service.WaitForEnded(2, kWaitMs));
    // Connection 1 belongs to the second call, as each call opens its own. The payload is 8 + 2 +
    // 2 = 12 bytes, 0x0C, the same as with a record supplied.
    EXPECT_EQ(service.Connection(1).bytes,
              Cat({{0x05, 0x03, 0x0C, 0, 0, 0}, {2, 0, 0, 0, 2, 0, 0, 0}, Text("a"), Text("b")}));
}

// Without a record to read into, ReceiveReply refuses and leaves the reply on the pipe: the
// next read with a record gets it whole.
TEST(Reply, ReceiveWithoutARecordReadsNothing)
{
    const ReadBound bound("the reply to 0x0203, read after ReceiveReply(NULL)");
    const std::string pipe = UniquePipeName("receivenull");
    StandInService service(Options(pipe));
    ASSERT_TRUE(service.Start());
    tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
    ASSERT_TRUE(connection);
    ServiceRequestHeader header;
    header.code = 0x0203;
    // With a payload length of 0 the header is already a complete request, so the service answers
    // without waiting for more.
    header.length = 0;
    ASSERT_EQ(SendRequestHeader(connection.get(), &header), 1);
    ASSERT_TRUE(service.WaitForRequests(1, kWaitMs));

    // If this call read the reply and threw it away, the next ReceiveReply would find nothing on
    // the pipe and wait for a reply that never comes.
    EXPECT_EQ(ReceiveReply(connection.get(), nullptr), 0);
    ServiceReply reply = SentinelReply();
    ASSERT_EQ(ReceiveReply(connection.get(), &reply), 1);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.data[0], 0x03);   // the default answer begins with the request's code
    EXPECT_EQ(reply.data[1], 0x02);
}

TEST(Send, HeaderNotWrittenBecauseTheServiceClosedGivesSendFailed)
{
    const ReadBound bound("the failed send to a closed connection");
    const std::string pipe = UniquePipeName("closed");
    StandInOptions o = Options(pipe);
    // The service drops the client as soon as it connects. The wait below must come before the
    // send, or the header could still be written to an open pipe.
    o.closeOnConnect = true;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));   // closed before a byte was written

    Request0103 request;
    request.textLength = 4;
    request.text = "abc";
    ServiceReply reply = SentinelReply();
    EXPECT_EQ(SendRequest0103(connection.get(), &request, &reply), 0);
    // A header that cannot be written sets the status, unlike a data part that fails later, which
    // leaves the whole record alone, as the next test shows.
    EXPECT_EQ(reply.status, PIPE_STATUS_SEND_FAILED);
    // Only the status is the client's to set.
    EXPECT_EQ(Bytes(reply.data, reply.data + 12), Bytes(12, 0xCD));
}

TEST(Send, DataPartThatCannotBeWrittenGivesZeroAndLeavesTheReply)
{
    const ReadBound bound("the failed data part's end");
    const std::string pipe = UniquePipeName("badpart");
    StandInService service(Options(pipe));
    ASSERT_TRUE(service.Start());

    // A page the pipe cannot read from: the header and the fixed part go out, the text fails.
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    Request0103 request;
    // The length is honest about the 16 bytes wanted, so the header says 4 + 16 = 20, or 0x14,
    // before the text is touched.
    request.textLength = 16;
    request.text = static_cast<const char*>(page);
    ServiceReply reply = SentinelReply();
    // The service is left waiting for 16 bytes of text when the send fails. Closing the connection
    // ends that wait; on a connection kept open, the next request's bytes would be taken for the
    // missing text.
    EXPECT_EQ(OnOwnConnection(pipe.c_str(), [&](HANDLE h) { return SendRequest0103(h, &request, &reply); }), 0);
    EXPECT_TRUE(IsSentinel(reply));
    VirtualFree(page, 0, MEM_RELEASE);

    ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));
    // These are the six header bytes and the 4-byte text length: ten bytes out, none of the text.
    EXPECT_EQ(service.Connection(0).bytes, (Bytes{0x03, 0x01, 0x14, 0, 0, 0, 0x10, 0, 0, 0}));
}

TEST(Send, MissingDataOrReplyRecordSendsNothing)
{
    const ReadBound bound("the refused sends and the reply after them");
    const std::string pipe = UniquePipeName("refused");
    StandInService service(Options(pipe));
    ASSERT_TRUE(service.Start());
    {
        tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
        ASSERT_TRUE(connection);
        // A length of 4 with no text to back it is refused before the header goes out, so the
        // service is never promised bytes that cannot follow.
        Request0103 noText;
        noText.textLength = 4;
        noText.text = nullptr;
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(SendRequest0103(connection.get(), &noText, &reply), 0);
        EXPECT_TRUE(IsSentinel(reply));
        // A null text of length 0 is a valid request, so the refusal below can be due to nothing
        // but the missing reply record.
        Request0103 fine;
        fine.textLength = 0;
        fine.text = nullptr;
        EXPECT_EQ(SendRequest0103(connection.get(), &fine, nullptr), 0);
        EXPECT_EQ(SendRequest0000(connection.get(), nullptr), 0);
        // The connection is still usable: nothing half-sent is in the way.
        EXPECT_EQ(SendRequest0000(connection.get(), &reply), 1);
    }
    ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));
    // Six zero bytes are the header of the one 0x0000 request that was accepted. Any byte from the
    // three refused sends would stand in front of them.
    EXPECT_EQ(service.Connection(0).bytes, (Bytes{0, 0, 0, 0, 0, 0}));
}

// Lengths that the caller sets and that add up past 32 bits: the header would carry the
// wrapped sum, and the service would read fewer bytes than follow and take the rest for
// further requests. Nothing goes out, the reply stays as it was, the connection stays usable.
TEST(Send, LengthsThatWrapPast32BitsSendNothing)
{
    const ReadBound bound("the refused sends and the reply after them");
    const std::string pipe = UniquePipeName("wrap");
    StandInService service(Options(pipe));
    ASSERT_TRUE(service.Start());
    // Just 16 bytes stand behind lengths of up to 4 GiB, so the refusal has to come from the
    // lengths alone, before any data is read.
    static const char kData[16] = "0123456789abcde";
    // The largest 32-bit value, 2^32 - 1. A length of 2^32 - n is therefore written kMax - (n -
    // 1): kMax - 11 is 2^32 - 12, and 12 more bytes make 2^32, which wraps to 0.
    const DWORD kMax = 0xFFFFFFFFu;
    const struct {
        const char* name;
        std::function<int(HANDLE, ServiceReply*)> send;
    } cases[] = {
        {"0001 12 + (2^32 - 12)", [&](HANDLE h, ServiceReply* r) {
             Request0001 q = {1, 2, kMax - 11, kData};
             return SendRequest0001(h, &q, r);
         }},
        {"0002 36 + 41 + (2^32 - 77)", [&](HANDLE h, ServiceReply* r) {
             Request0002 q = {0, 0, 8, 41, kMax - 76, 0, 0, 0, 0, kMappingName, kData};
             return SendRequest0002(h, &q, r);
         }},
        {"0102 18 + 2^31 + (2^31 - 18)", [&](HANDLE h, ServiceReply* r) {
             // Neither length is too large by itself; it takes 18 + 2^31 + (2^31 - 18) = 2^32 to
             // pass the limit by one byte.
             Request0102 q = {};
             q.length1 = 0x80000000u;
             q.length2 = 0x80000000u - 18;
             q.data1 = kData;
             q.data2 = kData;
             return SendRequest0102(h, &q, r);
         }},
        {"0103 4 + (2^32 - 4)", [&](HANDLE h, ServiceReply* r) {
             Request0103 q = {kMax - 3, kData};
             return SendRequest0103(h, &q, r);
         }},
        {"0104 8 + (2^32 - 8)", [&](HANDLE h, ServiceReply* r) {
             Request0104 q = {kMax - 7, 0, kData};
             return SendRequest0104(h, &q, r);
         }},
        {"0105 16 + max", [&](HANDLE h, ServiceReply* r) {
             Request0105 q = {0, kMax, 1, 2, kData};
             return SendRequest0105(h, &q, r);
         }},
        {"0106 12 + (2^32 - 12)", [&](HANDLE h, ServiceReply* r) {
             Request0106 q = {0, 8, kMax - 11, kData};
             return SendRequest0106(h, &q, r);
         }},
        {"0107 16 + (2^32 - 16)", [&](HANDLE h, ServiceReply* r) {
             Request0107 q = {0, 0, 8, kMax - 15, kData};
             return SendRequest0107(h, &q, r);
         }},
        {"0203 4 + max", [&](HANDLE h, ServiceReply* r) {
             // The sum 4 + (2^32 - 1) wraps to 3, less than the fixed part alone.
             Request0203 q = {kMax, kData};
             return SendRequest0203(h, &q, r);
         }},
        {"0204 8 + (2^32 - 8)", [&](HANDLE h, ServiceReply* r) {
             Request0204 q = {kMax - 7, 0, kData};
             return SendRequest0204(h, &q, r);
         }},
        {"0205 8 + 1 + max", [&](HANDLE h, ServiceReply* r) {
             // The sum 8 + 1 + (2^32 - 1) wraps to 8, which is exactly the length of a valid
             // request with two empty parts, so the wrapped value by itself gives nothing away.
             Request0205 q = {1, kMax, kData, kData};
             return SendRequest0205(h, &q, r);
         }},
        {"0207 16 + max", [&](HANDLE h, ServiceReply* r) {
             Request0207 q = {0, 0, 8, kMax, kData};
             return SendRequest0207(h, &q, r);
         }},
        {"0305 8 + 2^31 + 2^31", [&](HANDLE h, ServiceReply* r) {
             // The two lengths already make 2^32 between them and wrap to 0 before the fixed part
             // is added. Checking the final 32-bit sum is not enough; the addition needs a wider
             // type.
             Request0305 q = {0x80000000u, 0x80000000u, kData, kData};
             return SendRequest0305(h, &q, r);
         }},
    };
    {
        tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
        ASSERT_TRUE(connection);
        // All cases share one connection, so a stray byte from any of them would precede the final
        // 0x0000 request in the service's record.
        for (const auto& c : cases) {
            ServiceReply reply = SentinelReply();
            EXPECT_EQ(c.send(connection.get(), &reply), 0) << c.name;
            EXPECT_TRUE(IsSentinel(reply)) << c.name;
        }
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(SendRequest0000(connection.get(), &reply), 1);
    }
    ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));
    EXPECT_EQ(service.Connection(0).bytes, (Bytes{0, 0, 0, 0, 0, 0}));
}

// Required texts that are null: no connection, nothing sent, no reply written.
TEST(Call, NullRequiredTextMakesNoConnection)
{
    const ReadBound bound("the reply after the refused calls");
    const std::string pipe = UniquePipeName("nulltext");
    StandInService service(Options(pipe));
    ASSERT_TRUE(service.Start());
    const char* p = pipe.c_str();
    // These calls require their texts, whereas 0x0103, 0x0203, 0x0104 and 0x0204 accept null and
    // send a length of 0. For 0x0305 either text missing is enough to refuse.
    const CallCase refused[] = {
        {"0105", [](const char* q, ServiceReply* r) { return CallService0105(q, nullptr, 1, 2, r); }},
        {"0205", [](const char* q, ServiceReply* r) { return CallService0205(q, nullptr, r); }},
        {"0305_first", [](const char* q, ServiceReply* r) { return CallService0305(q, nullptr, "b", r); }},
        {"0305_second", [](const char* q, ServiceReply* r) { return CallService0305(q, "a", nullptr, r); }},
        {"0305_both", [](const char* q, ServiceReply* r) { return CallService0305(q, nullptr, nullptr, r); }},
    };
    for (const CallCase& c : refused) {
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(c.call(p, &reply), 0) << c.name;
        EXPECT_TRUE(IsSentinel(reply)) << c.name;
    }
    // A call that does connect comes first in the service's record.
    ServiceReply reply = SentinelReply();
    ASSERT_EQ(CallService0000(p, &reply), 1);
    ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));
    EXPECT_EQ(service.ConnectionCount(), 1u);
    EXPECT_EQ(service.Connection(0).bytes, (Bytes{0, 0, 0, 0, 0, 0}));
}

TEST(Connection, TwoRequestsInStrictAlternation)
{
    const ReadBound bound("the two replies on one connection");
    const std::string pipe = UniquePipeName("alternate");
    StandInOptions o = Options(pipe);
    o.onRequest = [](const StandInRequest& r) {
        StandInAnswer a = DefaultAnswer(r);
        // Byte 13 of the reply is data[11] in the caller's record, since the 2-byte status comes
        // first. It carries the request's index, which ties each reply to its request: 0 for the
        // first, 1 for the second.
        a.reply[13] = static_cast<BYTE>(r.index);
        // Long enough for an early second request to be on the pipe before this reply.
        a.delayMs = r.index == 0 ? 200 : 0;
        return a;
    };
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    ServiceReply first = SentinelReply();
    ServiceReply second = SentinelReply();
    {
        tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
        ASSERT_TRUE(connection);
        Request0103 a;
        a.textLength = 4;
        a.text = "abc";
        ASSERT_EQ(SendRequest0103(connection.get(), &a, &first), 1);
        Request0204 b;
        b.textLength = 3;
        b.value = 0x77;
        b.text = "de";
        ASSERT_EQ(SendRequest0204(connection.get(), &b, &second), 1);
    }
    ASSERT_TRUE(service.WaitForEnded(1, kWaitMs));
    const auto seen = service.Connection(0);
    ASSERT_EQ(seen.requests.size(), 2u);
    // The first reply is held back for 200 ms. A client that sent its second request without
    // reading that reply would have bytes on the pipe by then and set this flag.
    EXPECT_FALSE(seen.bytesBeforeReply);
    EXPECT_EQ(seen.requests[0].code, 0x0103);
    EXPECT_EQ(seen.requests[1].code, 0x0204);
    EXPECT_EQ(seen.requests[1].payload, Cat({{3, 0, 0, 0, 0x77, 0, 0, 0}, Text("de")}));
    EXPECT_EQ(first.data[0], 0x03);
    EXPECT_EQ(first.data[11], 0);
    EXPECT_EQ(second.data[0], 0x04);
    EXPECT_EQ(second.data[11], 1);
}

// The service acts as its caller (mappings the caller may open, the administrator check), so
// the library's connection hands the server a token of impersonation level, as a plain open
// does.
// Wine grants that level whatever a client asks for, so this cannot tell the flags apart here;
// PlatformCalls checks the flags the open passes.
TEST(Security, ServerMayActAsTheCaller)
{
    const ReadBound bound("the replies to the library's and the plain caller's requests");
    const std::string pipe = UniquePipeName("impersonate");
    StandInOptions o = Options(pipe);
    o.probeImpersonation = true;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    ASSERT_EQ(CallService0000(pipe.c_str(), nullptr), 1);
    // The plain open below fails at once if no instance is free, and the service may not have one
    // ready right after the first client. This waits up to a second for it.
    ASSERT_TRUE(WaitNamedPipeA(pipe.c_str(), 1000));
    {
        // Passes no security flags, and Windows then gives the server impersonation level. That
        // makes this connection the yardstick for the library's.
        tarnwick::UniqueFile bare(CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(bare);
        ServiceReply reply;
        ASSERT_EQ(SendRequest0000(bare.get(), &reply), 1);
    }
    ASSERT_TRUE(service.WaitForEnded(2, kWaitMs));
    const auto library = service.Connection(0);
    const auto plain = service.Connection(1);
    printf("impersonation level: library %d, plain open %d\n", library.impersonationLevel,
           plain.impersonationLevel);
    // Rules out -1 first, so that two failed probes cannot pass as equal levels, and prints the
    // error that goes with it.
    ASSERT_NE(library.impersonationLevel, -1) << "error " << library.impersonationError;
    EXPECT_EQ(library.impersonationLevel, SecurityImpersonation);
    EXPECT_EQ(library.impersonationLevel, plain.impersonationLevel);
}

TEST(Service, HeldAnswerKeepsTheCallerUntilReleased)
{
    const std::string pipe = UniquePipeName("held");
    StandInOptions o = Options(pipe);
    o.onRequest = [](const StandInRequest& r) {
        StandInAnswer a = DefaultAnswer(r);
        a.action = StandInAction::HoldThenReply;
        return a;
    };
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    // Written by the caller's thread while this one reads it, hence atomic. The start value -1 is
    // neither of the results 0 and 1, so it means that the call has not returned.
    std::atomic<int> result{-1};
    ServiceReply reply = SentinelReply();
    std::thread caller([&] {
        // Made inside the thread, next to the call that blocks on the reply.
        const ReadBound bound("the held reply once released");
        result = CallService0000(pipe.c_str(), &reply);
    });
    ASSERT_TRUE(service.WaitForRequests(1, kWaitMs));
    // The request has arrived by now, so the caller can do nothing but wait for its reply. The
    // pause gives a call that returns too early time to show itself.
    Sleep(300);
    EXPECT_EQ(result.load(), -1);   // still reading
    service.Release();
    // The reply record is not atomic; it may be read here only after the join, when the other
    // thread has finished writing it.
    caller.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(reply.status, 0);
}

}  // namespace
