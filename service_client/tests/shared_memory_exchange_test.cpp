// The shared-memory exchanges against the stand-in service and its mapping duties: bytes on
// both connections, bytes in the mapping, failures, and calls refused before anything is sent.
#include <gtest/gtest.h>

#include <functional>

#include "shared_memory_test_support.h"

namespace {

using namespace tarnwick::test;
using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueView;
using tarnwick::test::StandInBufferOutput;
using tarnwick::test::StandInConnection;
using tarnwick::test::StandInMapping;
using tarnwick::test::StandInMappingOptions;
using tarnwick::test::StandInOptions;
using tarnwick::test::StandInService;
using tarnwick::test::StandInTextResult;

// Goes into results and output buffers before a call, so that a call which left them alone can be
// told from one which wrote zeros.
constexpr DWORD kUntouched = 0xCDCDCDCD;
constexpr BYTE kUntouchedByte = 0xCD;

// Gives the request codes in the order they came over one connection, so a test can compare a
// whole conversation at once, for example 0x0106 followed by 0x0100.
std::vector<WORD> Codes(const StandInConnection& c)
{
    std::vector<WORD> codes;
    for (const auto& r : c.requests)
        codes.push_back(r.code);
    return codes;
}

// The service's connections, once the client has closed all it opened.
std::vector<StandInConnection> Connections(const StandInService& s, size_t expected)
{
    // Waiting for the ends first means the recorded requests are complete when they are copied.
    // The loop then takes every connection there is, which can be more than expected, so callers
    // check the size to catch an extra one. The check does not stop the function, because the
    // fatal gtest assertions need a function returning void.
    EXPECT_TRUE(s.WaitForEnded(expected, kServiceWaitMs));
    std::vector<StandInConnection> all;
    for (size_t i = 0; i < s.ConnectionCount(); ++i)
        all.push_back(s.Connection(i));
    return all;
}

// The connection whose first request has this code.
const StandInConnection* Carrying(const std::vector<StandInConnection>& all, WORD code)
{
    for (const auto& c : all)
        if (!c.requests.empty() && c.requests[0].code == code)
            return &c;
    return nullptr;
}

// The length counts the terminating NUL, as the service sees it: "abc" is hashed out of 4 bytes,
// the empty text out of 1.
DWORD ExpectedTextResult(WORD code, const char* text)
{
    return StandInTextResult(code, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(strlen(text) + 1));
}

// --- the two text exchanges --------------------------------------------------------------

struct TextKind {
    const char* name;
    WORD code;
    int (*call)(const char*, const char*, DWORD*);
};
const TextKind kTextKinds[] = {
    {"Mapped0107", 0x0107, CallServiceMapped0107},
    {"Mapped0207", 0x0207, CallServiceMapped0207},
};

class ExchangeText : public ::testing::TestWithParam<TextKind> {};

TEST_P(ExchangeText, AbcGoesThroughTheMappingAndTheNameThroughBothConnections)
{
    const ReadBound bound;
    const TextKind& k = GetParam();
    MappingService s;
    ASSERT_TRUE(s.service.Start());

    DWORD result = kUntouched;
    ASSERT_EQ(k.call(nullptr, "abc", &result), 1);
    EXPECT_EQ(result, ExpectedTextResult(k.code, "abc"));

    const auto all = Connections(s.service, 2);
    ASSERT_EQ(all.size(), 2u);
    const auto setUps = s.duties.SetUps();
    ASSERT_EQ(setUps.size(), 1u);
    const std::string name = setUps[0].name;
    EXPECT_TRUE(IsCallNameOfThread(name, GetCurrentThreadId())) << name;

    const StandInConnection* a = Carrying(all, k.code);
    const StandInConnection* b = Carrying(all, 0x0106);
    ASSERT_TRUE(a && b);
    // After the code comes a little-endian payload length: 0x39 is 57, made of 16 bytes of fields
    // and the 41 characters of the name. The name travels here without its NUL, so its length
    // field is 0x29. The 0x0C is the mapping size, 8 bytes ahead of the text plus the 4 of "abc"
    // and its NUL.
    EXPECT_EQ(a->bytes, Cat({{static_cast<BYTE>(k.code), static_cast<BYTE>(k.code >> 8), 0x39, 0, 0, 0},
                             {0, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0, 0x29, 0, 0, 0},
                             Chars(name)}));
    // Here the name does carry its NUL, so its length is 0x2A and the payload is 12 + 42 = 54, or
    // 0x36. The 0x0100 that lets the mapping go follows on the same connection with an empty
    // payload.
    EXPECT_EQ(b->bytes, Cat({{0x06, 0x01, 0x36, 0, 0, 0},
                             {0, 0, 0, 0, 0x0C, 0, 0, 0, 0x2A, 0, 0, 0},
                             WithNul(name),
                             {0x00, 0x01, 0, 0, 0, 0}}));

    const auto calls = s.duties.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, name);
    // Four zero bytes, the text length with its NUL as a DWORD, then the text: 4 + 4 + 4 = 12
    // bytes, the size asked for in both requests.
    EXPECT_EQ(calls[0].bytes, Bytes({0, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}));

    // The two checks differ: the first shows that the service let go, the second that no handle of
    // the client keeps the name alive either.
    EXPECT_EQ(s.duties.HeldMappings(), 0u);
    EXPECT_FALSE(MappingExists(name));
}

TEST_P(ExchangeText, NullResultPointerStillMakesTheExchange)
{
    const ReadBound bound;
    MappingService s;
    ASSERT_TRUE(s.service.Start());
    // The empty text still sends its NUL, so the length field is 1 and the mapping holds 9 bytes.
    // A null result pointer only drops the answer; the request is sent all the same.
    EXPECT_EQ(GetParam().call(nullptr, "", nullptr), 1);
    const auto calls = s.duties.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, Bytes({0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeText, ::testing::ValuesIn(kTextKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the buffer exchange ---------------------------------------------------------------

struct BufferCase {
    const char* name;
    DWORD inputLength;
    bool nullInput;
    DWORD outputLength;
    // The input and output lengths added, 3 + 5 = 8 or 2 + 1 = 3. Only a sum of zero is replaced,
    // by 8, so that there is still a mapping to make.
    DWORD mappingSize;
};
const BufferCase kBufferCases[] = {
    {"In3Out5", 3, false, 5, 8},
    {"In0Out0", 0, false, 0, 8},   // four zero offset and length fields, size low 8
    {"In2Out1", 2, false, 1, 3},   // no rounding up to 8
    {"NullIn4Out2", 4, true, 2, 6},   // the service finds four zero bytes
    {"In0Out6", 0, false, 6, 6},
};

class ExchangeBuffer : public ::testing::TestWithParam<BufferCase> {};

// Runs one buffer call and checks it from four sides: the caller's output, the mapping as the
// service found it, the call's own request, and the set-up request with its release.
TEST_P(ExchangeBuffer, InputOutputAndRequestFieldsAsLaidOut)
{
    const ReadBound bound;
    const BufferCase& c = GetParam();
    MappingService s;
    ASSERT_TRUE(s.service.Start());

    const char* text = "tx";
    const DWORD value = 0x11223344;
    Bytes input(c.inputLength);
    // The bytes run 0xA0, 0xA1, 0xA2 and so on, so a swapped, shifted or missing input byte shows,
    // and none can be mistaken for the zeros of the cleared mapping.
    for (DWORD i = 0; i < c.inputLength; ++i)
        input[i] = static_cast<BYTE>(0xA0 + i);
    Bytes output(c.outputLength + 8, kUntouchedByte);   // room to see a write past the end

    ASSERT_EQ(CallServiceMapped0002(nullptr, text, value, c.nullInput ? nullptr : input.data(),
                                    c.inputLength, output.data(), c.outputLength),
              1);

    // With a null input the length still counts, and that many zero bytes must stand in the
    // mapping; the expected output is worked out from the same zeros.
    const Bytes seenInput = c.nullInput ? Bytes(c.inputLength, 0) : input;
    Bytes expected(c.outputLength);
    StandInBufferOutput(value, reinterpret_cast<const BYTE*>(text), 3, seenInput.data(), c.inputLength,
                        expected.data(), c.outputLength);
    // Extends the expected bytes with the same guard of 8 as the real buffer, so one comparison
    // covers the output and anything written past its end.
    expected.resize(c.outputLength + 8, kUntouchedByte);
    EXPECT_EQ(output, expected);

    const auto calls = s.duties.Calls();
    ASSERT_EQ(calls.size(), 1u);
    Bytes mapping = seenInput;
    // The input lies at the start and the rest must be zero when the request comes: for In3Out5
    // three input bytes and then five zeros, for In0Out0 eight zeros.
    mapping.resize(c.mappingSize, 0);
    EXPECT_EQ(calls[0].bytes, mapping) << "what the service found when the request came";

    const auto all = Connections(s.service, 2);
    const StandInConnection* a = Carrying(all, 0x0002);
    ASSERT_TRUE(a);
    const std::string name = calls[0].name;
    EXPECT_TRUE(IsCallNameOfThread(name, GetCurrentThreadId())) << name;
    // The payload is nine DWORDs (36 bytes), the 41 characters of the name without NUL, and "tx"
    // with its NUL (3), 80 in all. The last four DWORDs are two offset and length pairs: input at
    // 0, output straight after the input. For In3Out5 they read 0, 3, 3, 5.
    EXPECT_EQ(a->bytes, Cat({{0x02, 0x00}, Le32(36 + 41 + 3),
                             Le32(value), Le32(0), Le32(c.mappingSize), Le32(41), Le32(3),
                             Le32(0), Le32(c.inputLength), Le32(c.inputLength), Le32(c.outputLength),
                             Chars(name), WithNul(text)}));
    const StandInConnection* b = Carrying(all, 0x0106);
    ASSERT_TRUE(b);
    EXPECT_EQ(Codes(*b), std::vector<WORD>({0x0106, 0x0100}));
    EXPECT_EQ(b->requests[0].payload, Cat({Le32(0), Le32(c.mappingSize), Le32(42), WithNul(name)}));
    EXPECT_FALSE(MappingExists(name));
}

INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeBuffer, ::testing::ValuesIn(kBufferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Exchange, NullOutputStillMakesTheExchange)
{
    const ReadBound bound;
    MappingService s;
    ASSERT_TRUE(s.service.Start());
    const BYTE in[2] = {1, 2};
    // An output length of 4 goes with the null pointer: the length still counts for the request
    // and the mapping, and the bytes that come back have nowhere to go.
    EXPECT_EQ(CallServiceMapped0002(nullptr, "", 0, in, 2, nullptr, 4), 1);
    EXPECT_EQ(s.duties.Calls().size(), 1u);
}

// --- failures ------------------------------------------------------------------------

// One call of each kind, with result and output filled with the sentinel.
struct Kind {
    const char* name;
    WORD code;
    // One signature for the three kinds, so the same test body can run any of them. The text calls
    // leave output alone and the buffer call leaves result alone, so a check on the unused one
    // holds trivially.
    std::function<int(const char* pipe, DWORD* result, Bytes* output)> call;
};
const Kind kKinds[] = {
    {"Mapped0107", 0x0107, [](const char* p, DWORD* r, Bytes*) { return CallServiceMapped0107(p, "abc", r); }},
    {"Mapped0207", 0x0207, [](const char* p, DWORD* r, Bytes*) { return CallServiceMapped0207(p, "abc", r); }},
    {"Mapped0002", 0x0002,
     [](const char* p, DWORD*, Bytes* out) {
         const BYTE in[3] = {7, 8, 9};
         return CallServiceMapped0002(p, "t", 5, in, 3, out->data(), static_cast<DWORD>(out->size()));
     }},
};

struct Failure {
    const char* name;
    StandInMappingOptions options;
    std::vector<WORD> onB;   // what the set-up connection carries
    // False when the set-up fails: the call's own request must wait until the mapping is there, so
    // its connection is opened and closed without carrying anything.
    bool ownRequestSent;
};
// The arguments are the status answered to the set-up request, whether the set-up reports success
// without making a mapping, and the status answered to the call's own request. Zero is success in
// each status.
StandInMappingOptions With(WORD setUp, bool noMapping, WORD call)
{
    StandInMappingOptions o;
    o.setUpStatus = setUp;
    o.setUpWithoutMapping = noMapping;
    o.callStatus = call;
    return o;
}
const Failure kFailures[] = {
    {"SetUpStatus", With(5, false, 0), {0x0106}, false},
    // The client opens the mapping in vain, and still lets the service go of it.
    {"SetUpWithoutMapping", With(0, true, 0), {0x0106, 0x0100}, false},
    // The service writes its result all the same: the client must not read it.
    {"CallStatus", With(0, false, 7), {0x0106, 0x0100}, true},
};

class ExchangeFailure : public ::testing::TestWithParam<std::tuple<Kind, Failure>> {};

TEST_P(ExchangeFailure, GivesZeroAndLeavesResultAndOutputUntouched)
{
    const ReadBound bound;
    const Kind& k = std::get<0>(GetParam());
    const Failure& f = std::get<1>(GetParam());
    MappingService s(tarnwick::kDefaultPipeName, f.options);
    ASSERT_TRUE(s.service.Start());

    // Twice: the second call must find everything of the first released. The connections'
    // ends show that the client closed both; the view count, that it unmapped its view.
    const size_t viewsBefore = MappedViewCount();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        DWORD result = kUntouched;
        Bytes output(5, kUntouchedByte);
        EXPECT_EQ(k.call(nullptr, &result, &output), 0);
        EXPECT_EQ(result, kUntouched);
        EXPECT_EQ(output, Bytes(5, kUntouchedByte));
        // The count of ended connections runs on over both rounds, so it is 2 after the first call
        // and 4 after the second.
        ASSERT_TRUE(s.service.WaitForEnded(2 * (round + 1), kServiceWaitMs));
        EXPECT_EQ(MappedViewCount(), viewsBefore);
    }

    auto all = Connections(s.service, 4);
    ASSERT_EQ(all.size(), 4u);
    // Leaves the second call's pair, the one made after a failure had already been cleaned up.
    all.erase(all.begin(), all.begin() + 2);   // the first call's
    const StandInConnection* b = Carrying(all, 0x0106);
    ASSERT_TRUE(b);
    EXPECT_EQ(Codes(*b), f.onB);
    // Found by elimination, because after a failed set-up this connection has no request and
    // Carrying would pass over it.
    const StandInConnection* a = b == &all[0] ? &all[1] : &all[0];
    EXPECT_EQ(Codes(*a), f.ownRequestSent ? std::vector<WORD>{k.code} : std::vector<WORD>{});
    EXPECT_EQ(s.duties.Calls().size(), f.ownRequestSent ? 2u : 0u);
    EXPECT_EQ(s.duties.HeldMappings(), 0u);
    EXPECT_FALSE(MappingExists(s.duties.SetUps().at(1).name));
}

INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeFailure,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kFailures)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// --- another pipe for the exchange itself ---------------------------------------------------

class ExchangeOtherPipe : public ::testing::TestWithParam<Kind> {};

TEST_P(ExchangeOtherPipe, OwnRequestThereAndTheSetUpOnTheDefaultPipe)
{
    const ReadBound bound;
    const Kind& k = GetParam();
    const std::string pipe = UniquePipeName("shm-other");
    StandInMapping duties;
    StandInOptions onDefault, onOther;
    onDefault.pipeName = tarnwick::kDefaultPipeName;
    onOther.pipeName = pipe;
    // The number given here comes back as the service field of each record. Attaching has to come
    // before the options are moved into the services below.
    duties.Attach(onDefault, 0);
    duties.Attach(onOther, 1);
    StandInService defaultService(std::move(onDefault));
    StandInService otherService(std::move(onOther));
    ASSERT_TRUE(defaultService.Start());
    ASSERT_TRUE(otherService.Start());

    DWORD result = kUntouched;
    Bytes output(5, kUntouchedByte);
    ASSERT_EQ(k.call(pipe.c_str(), &result, &output), 1);
    if (k.code != 0x0002) {
        EXPECT_EQ(result, ExpectedTextResult(k.code, "abc"));
    } else {
        // Only shows that an answer was copied out; ExchangeBuffer checks the exact bytes.
        EXPECT_NE(output, Bytes(5, kUntouchedByte));
    }

    const auto other = Connections(otherService, 1);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(Codes(other[0]), std::vector<WORD>{k.code});
    const auto dflt = Connections(defaultService, 1);
    ASSERT_EQ(dflt.size(), 1u);
    EXPECT_EQ(Codes(dflt[0]), std::vector<WORD>({0x0106, 0x0100}));
    ASSERT_EQ(duties.SetUps().size(), 1u);
    EXPECT_EQ(duties.SetUps()[0].service, 0u);
    ASSERT_EQ(duties.Calls().size(), 1u);
    EXPECT_EQ(duties.Calls()[0].service, 1u);
    EXPECT_EQ(duties.Calls()[0].name, duties.SetUps()[0].name);
}

TEST_P(ExchangeOtherPipe, NobodyOnTheDefaultPipeFailsTheCallAfterConnectingA)
{
    const ReadBound bound;
    const Kind& k = GetParam();
    MappingService other(UniquePipeName("shm-alone"));
    ASSERT_TRUE(other.service.Start());
    DWORD result = kUntouched;
    Bytes output(5, kUntouchedByte);
    EXPECT_EQ(k.call(UniquePipeName("shm-alone").c_str(), &result, &output), 0) << "no such pipe";
    EXPECT_EQ(other.service.ConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeOtherPipe, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// --- set-up functions on their own ----------------------------------------------------------

TEST(Exchange, ServiceKeepsTheMappingUntil0100OrTheConnectionEnds)
{
    const ReadBound bound;
    MappingService s;
    ASSERT_TRUE(s.service.Start());
    const std::string name = CallNameNow() + "-keep";
    // The first round releases by request while the connection stays open; the second sends no
    // 0x0100 and lets the end of the block close the connection. The client never opens the
    // mapping itself for longer than a look, so its existence shows what the service holds.
    for (bool release : {true, false}) {
        {
            UniqueFile b(ConnectServicePipe(nullptr));
            ASSERT_TRUE(b);
            ServiceReply reply = SentinelReply();
            ASSERT_EQ(RequestServiceMapping(b.get(), name.c_str(), 0, 20, &reply), 1);
            EXPECT_EQ(reply.status, 0);
            EXPECT_TRUE(MappingExists(name));
            if (release) {
                ASSERT_EQ(SendRequest0100(b.get(), &reply), 1);
                EXPECT_EQ(reply.status, 0);
                EXPECT_FALSE(MappingExists(name));
            }
        }
        // The service lets go only once it notices the closed connection, so the look below has to
        // wait for that. The count includes the first round's connection.
        ASSERT_TRUE(s.service.WaitForEnded(release ? 1 : 2, kServiceWaitMs));
        EXPECT_FALSE(MappingExists(name));
    }
    EXPECT_EQ(s.duties.HeldMappings(), 0u);
}

TEST(Exchange, RequestServiceMappingWithNullNameSendsNothing)
{
    const ReadBound bound;
    MappingService s;
    ASSERT_TRUE(s.service.Start());
    UniqueFile b(ConnectServicePipe(nullptr));
    ASSERT_TRUE(b);
    ServiceReply reply = SentinelReply();
    // A null name is refused before writing: the reply keeps its sentinel. The call after it, with
    // a null reply, does send, so the single 0x0106 recorded at the end belongs to that one.
    EXPECT_EQ(RequestServiceMapping(b.get(), nullptr, 0, 8, &reply), 0);
    EXPECT_TRUE(IsSentinel(reply));
    EXPECT_EQ(RequestServiceMapping(b.get(), "Global\\tarnwick-null-reply", 0, 8, nullptr), 1);
    // Closes the connection, without which the wait for its end would run out.
    b.reset();
    const auto all = Connections(s.service, 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(Codes(all[0]), std::vector<WORD>{0x0106});
}

TEST(Exchange, OpenServiceSharedMemoryHandsBackTheOnlyHandle)
{
    const ReadBound bound;
    MappingService s;
    ASSERT_TRUE(s.service.Start());
    const std::string name = CallNameNow() + "-open";
    UniqueHandle mapping(OpenServiceSharedMemory(name.c_str(), 0, 3 * 4096));
    ASSERT_TRUE(mapping);
    // The service has let go by the time the function returns, so the handle given back is what
    // keeps the mapping alive, and the caller must close it.
    EXPECT_EQ(s.duties.HeldMappings(), 0u);
    UniqueView view(MapSharedMemory(mapping.get()));
    ASSERT_TRUE(view);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(view.get(), &info, sizeof(info)), sizeof(info));
    // VirtualQuery reports whole pages, so the size is a multiple of the page size to make this
    // exact: 3 x 4096 = 12288.
    EXPECT_EQ(info.RegionSize, 3u * 4096);
    // A mapped view holds a reference to the mapping as a handle does, so both go before the name
    // is looked up.
    view.reset();
    mapping.reset();
    EXPECT_FALSE(MappingExists(name));
    EXPECT_EQ(OpenServiceSharedMemory(nullptr, 0, 8), nullptr);
}

// --- refused before anything is sent ---------------------------------------------------------

TEST(Refused, NullTextOrSizesThatWrapMakeNoConnection)
{
    const ReadBound bound;
    MappingService s;
    ASSERT_TRUE(s.service.Start());
    DWORD result = kUntouched;
    BYTE out[8];
    memset(out, kUntouchedByte, sizeof(out));
    // The other two wrapping sums: 0xFFFFFFFF + 1 gives 0, and 4 + 0xFFFFFFFF gives 3, less than
    // the input alone. Each must be refused from the lengths, before a connection is opened.
    const struct {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"0107 null text", [&] { return CallServiceMapped0107(nullptr, nullptr, &result); }},
        {"0207 null text", [&] { return CallServiceMapped0207(nullptr, nullptr, &result); }},
        {"0002 null text", [&] { return CallServiceMapped0002(nullptr, nullptr, 0, out, 4, out, 4); }},
        // 2^31 + 2^31 wraps to 0 and would make an 8-byte mapping.
        {"0002 2^31 + 2^31", [&] { return CallServiceMapped0002(nullptr, "t", 0, nullptr, 0x80000000u, out, 0x80000000u); }},
        {"0002 max + 1", [&] { return CallServiceMapped0002(nullptr, "t", 0, nullptr, 0xFFFFFFFFu, out, 1); }},
        {"0002 4 + max", [&] { return CallServiceMapped0002(nullptr, "t", 0, out, 4, out, 0xFFFFFFFFu); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(result, kUntouched);
    for (BYTE b : out)
        EXPECT_EQ(b, kUntouchedByte);

    // A connection of the calls above would be numbered before this one.
    ASSERT_EQ(CallService0000(nullptr, nullptr), 1);
    const auto all = Connections(s.service, 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(Codes(all[0]), std::vector<WORD>{0x0000});
    EXPECT_TRUE(s.duties.SetUps().empty());
}

// --- a mapping of the call's name that exists already -----------------------------------------

struct SmallCase {
    const char* name;
    DWORD existingSize;
    WORD code;
    DWORD bytes;       // input length for 0x0002, text characters for the text exchanges
    bool succeeds;
    // Made with SEC_RESERVE, and this many bytes committed through the test's view; writing
    // into the rest faults on Windows (Wine lets it through, so the refusal is what shows).
    bool reserved = false;
    DWORD committed = 0;
};
// The buffer calls have a 16-byte output, so 8192 bytes of input need 8208: too many for one page
// of 4096, few enough for three (12288). In the reserved cases the size would do, 24 bytes out of
// 65536 for instance, but the pages the call needs are not all committed.
const SmallCase kSmallCases[] = {
    {"Buffer8KiBInOnePage", 4096, 0x0002, 8192, false},
    {"Text8KiBInOnePage", 4096, 0x0107, 8192, false},
    {"Buffer8KiBInThreePages", 3 * 4096, 0x0002, 8192, true},   // big enough: the call goes ahead
    {"BufferInReservedPages", 16 * 4096, 0x0002, 8, false, true},
    {"TextInReservedPages", 16 * 4096, 0x0207, 3, false, true},
    {"Buffer8KiBPastTheCommittedPage", 16 * 4096, 0x0002, 8192, false, true, 4096},
};

class SmallMapping : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SmallMapping, TooSmallForTheCallFailsItWritingNothing)
{
    const ReadBound bound;
    const SmallCase& c = GetParam();
    MappingService s;
    ASSERT_TRUE(s.service.Start());
    const Bytes input(c.bytes, 0x42);
    const std::string text(c.bytes, 'q');

    // The call's name is this thread's and this second's: make it first, and try again when the
    // second ticked over in between. A missed attempt's call went through with a mapping of its
    // own and wrote its results, so each attempt starts from untouched ones.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5);
        Bytes output(16, kUntouchedByte);
        DWORD result = kUntouched;
        const std::string name = CallNameNow();
        UniqueHandle existing(c.reserved ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                                              PAGE_READWRITE | SEC_RESERVE, 0,
                                                              c.existingSize, name.c_str())
                                         : CreateSharedMemory(name.c_str(), 0, c.existingSize));
        ASSERT_TRUE(existing);
        UniqueView view(MapSharedMemory(existing.get()));
        ASSERT_TRUE(view);
        // How many bytes the test may touch: the whole of an ordinary mapping, but only the
        // committed part of a reserved one, which is none when nothing was committed.
        const DWORD filled = c.reserved ? c.committed : c.existingSize;
        if (c.committed) {
            ASSERT_TRUE(VirtualAlloc(view.get(), c.committed, MEM_COMMIT, PAGE_READWRITE));
        }
        // Marks the old contents, so that a refused call can be shown to have written nothing and
        // a successful one to have cleared them.
        memset(view.get(), 0xEE, filled);

        const size_t setUpsBefore = s.duties.SetUps().size();
        const size_t callsBefore = s.duties.Calls().size();
        const int called = c.code == 0x0002
                               ? CallServiceMapped0002(nullptr, "t", 1, input.data(), c.bytes, output.data(),
                                                       static_cast<DWORD>(output.size()))
                               : CallServiceMapped0107(nullptr, text.c_str(), &result);
        const auto setUps = s.duties.SetUps();
        // Even a refused call makes its set-up request, since the mapping's real size can only be
        // seen once it is open.
        ASSERT_EQ(setUps.size(), setUpsBefore + 1);
        // A different name means the second ticked over and the call never met the prepared
        // mapping, so the attempt proves nothing. Leaving the loop body closes this attempt's view
        // and handle before the next one.
        if (setUps.back().name != name)
            continue;
        EXPECT_TRUE(setUps.back().existed);
        EXPECT_EQ(called, c.succeeds ? 1 : 0);
        if (c.succeeds) {
            const auto calls = s.duties.Calls();
            ASSERT_EQ(calls.size(), callsBefore + 1);
            // The old bytes are cleared: the input, then an output area of zeros.
            Bytes seen = input;
            seen.resize(input.size() + output.size(), 0);
            EXPECT_EQ(calls.back().bytes, seen);
            EXPECT_NE(output, Bytes(16, kUntouchedByte));
            break;
        }
        EXPECT_EQ(output, Bytes(16, kUntouchedByte));
        EXPECT_EQ(result, kUntouched);
        EXPECT_EQ(s.duties.Calls().size(), callsBefore) << "the call's own request was sent";
        const BYTE* bytes = static_cast<const BYTE*>(view.get());
        // Stops at the filled part, because reading on into reserved pages would fault.
        for (DWORD i = 0; i < filled; ++i)
            ASSERT_EQ(bytes[i], 0xEE) << "the mapping was written at " << i;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(SmallMapping, SmallMapping, ::testing::ValuesIn(kSmallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
