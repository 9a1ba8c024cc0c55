// The kit's pure parts, by table: tarnwick-check's command line and the sample service's
// reading of requests and its answers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "check_options.h"
#include "sample_protocol.h"

namespace {

using namespace tarnwick::check;
using namespace tarnwick::sample;

// Args is taken by value, so the program name can be put in front without touching the caller's
// table. Parsing is given a count and an array as main would be. No null entry follows the last
// argument, so the count alone marks the end.
bool Parse(std::vector<const char*> args, CheckOptions* options, std::string* problem)
{
    args.insert(args.begin(), "tarnwick-check");
    return ParseCheckOptions(static_cast<int>(args.size()), args.data(), options, problem);
}

// One accepted command line and the values it must leave in CheckOptions. An exchange of 0 with
// empty text stands for a line that names no exchange.
struct GoodLine {
    std::vector<const char*> args;
    std::string pipe;
    WORD exchange;
    std::string text;
    std::vector<BYTE> input;
    DWORD outputLength;
};

TEST(CheckOptions, Accepted)
{
    // The rows also fix the defaults: an option left out must still give an empty value or
    // kDefaultOutputLength. "--text" with an empty string counts as given, so it satisfies an
    // exchange. "00aBFf" is read as digit pairs in either case and gives the bytes 00, AB, FF.
    // 1048576 is the largest output length taken; the next number up is among the usage errors.
    const GoodLine kCases[] = {
        {{}, "", 0, "", {}, kDefaultOutputLength},
        {{"--pipe", "\\\\.\\pipe\\Other"}, "\\\\.\\pipe\\Other", 0, "", {}, kDefaultOutputLength},
        {{"--exchange", "0107", "--text", "abc"}, "", 0x0107, "abc", {}, kDefaultOutputLength},
        {{"--text", "", "--exchange", "0207"}, "", 0x0207, "", {}, kDefaultOutputLength},
        {{"--exchange", "0002", "--text", "t", "--input", "00aBFf", "--output-length", "3"},
         "", 0x0002, "t", {0x00, 0xAB, 0xFF}, 3},
        {{"--exchange", "0002", "--text", "t", "--input", ""}, "", 0x0002, "t", {}, kDefaultOutputLength},
        {{"--exchange", "0002", "--text", "t", "--output-length", "1048576"}, "", 0x0002, "t", {}, 1048576},
    };
    for (const GoodLine& c : kCases) {
        CheckOptions o;
        std::string problem;
        ASSERT_TRUE(Parse(c.args, &o, &problem)) << problem;
        EXPECT_EQ(o.pipe, c.pipe);
        EXPECT_EQ(o.exchange, c.exchange);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.input, c.input);
        EXPECT_EQ(o.outputLength, c.outputLength);
    }
}

TEST(CheckOptions, UsageErrors)
{
    const std::vector<std::vector<const char*>> kCases = {
        {"extra"},
        {"--help", "extra"},
        {"--pipe", "TarnwickPipe"},                               // a bare name
        {"--pipe"},
        {"--pipe", ""},
        {"--pipe", "a", "--pipe", "b"},
        {"--exchange", "0107"},                                   // no text
        {"--text", "abc"},                                        // no exchange
        {"--exchange", "0103", "--text", "abc"},                  // not a mapped exchange
        {"--exchange", "107", "--text", "abc"},
        {"--exchange", "0107", "--text", "abc", "--input", "00"},  // input is 0002's
        {"--exchange", "0207", "--text", "abc", "--output-length", "4"},
        {"--exchange", "0002", "--text", "t", "--input", "0"},     // odd digits
        {"--exchange", "0002", "--text", "t", "--input", "0g"},
        {"--exchange", "0002", "--text", "t", "--output-length", "0"},
        {"--exchange", "0002", "--text", "t", "--output-length", "1048577"},
        {"--exchange", "0002", "--text", "t", "--output-length", "-1"},
        {"--exchange", "0002", "--text", "t", "--output-length", "4x"},
        {"--exchange", "0002", "--text", "t", "--text", "u"},
    };
    for (const auto& args : kCases) {
        CheckOptions o;
        std::string problem;
        // A refusal has to come with a message as well as false, since the message is what a user
        // would see. EXPECT is used so that one wrongly accepted row does not hide those after it.
        // The label is just the row's first argument, so several rows share one.
        EXPECT_FALSE(Parse(args, &o, &problem)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(problem.empty());
    }
}

// Puts out the low byte first whatever the host's byte order, by shifting: 12 becomes 0C 00 00 00,
// and a list of three values gives twelve bytes.
std::vector<BYTE> Le32(std::initializer_list<DWORD> values)
{
    std::vector<BYTE> bytes;
    for (DWORD v : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
    return bytes;
}

// The text is a std::string so that NULs inside it count. A bare literal passed here is converted
// up to its first NUL, so "nt\0" adds two bytes while std::string("nt\0", 3) adds three. The two
// 0x0002 rows of the layout table turn on that difference.
std::vector<BYTE> Cat(std::vector<BYTE> a, const std::string& text)
{
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

struct LayoutCase {
    const char* name;
    WORD code;
    std::vector<BYTE> payload;
    bool valid;
};

TEST(SampleProtocol, Layouts)
{
    const std::string abc("abc\0", 4);
    // A payload is valid when the lengths in its fixed part account for exactly the bytes that
    // follow. For 0x0205, 1 + 3 matches the four bytes of "abcd". In the row past 32 bits,
    // 0xFFFFFFFF + 9 would wrap to 8, so the sum must not be taken in 32 bits. In the first 0x0002
    // row the lengths 1 and 2 ask for three bytes and two are there.
    const LayoutCase kCases[] = {
        {"0000 empty", 0x0000, {}, true},
        {"0000 with bytes", 0x0000, {1}, false},
        {"0100 empty", 0x0100, {}, true},
        {"0103 text", 0x0103, Cat(Le32({4}), abc), true},
        {"0103 no text", 0x0103, Le32({0}), true},
        {"0103 short", 0x0103, Cat(Le32({5}), abc), false},
        {"0103 no fixed part", 0x0103, {1, 2}, false},
        {"0104", 0x0104, Cat(Le32({4, 0}), abc), true},
        {"0105", 0x0105, Cat(Le32({0, 4, 1, 2}), abc), true},
        {"0205 two parts", 0x0205, Cat(Le32({1, 3}), "abcd"), true},
        {"0205 parts past 32 bits", 0x0205, Le32({0xFFFFFFFF, 9}), false},
        {"0106", 0x0106, Cat(Le32({0, 12, 4}), abc), true},
        {"0107", 0x0107, Cat(Le32({0, 0, 12, 3}), "abc"), true},
        {"0002", 0x0002, Cat(Le32({0, 0, 8, 1, 2, 0, 4, 4, 4}), "nt\0"), false},
        {"0002 name and text", 0x0002, Cat(Le32({0, 0, 8, 1, 2, 0, 4, 4, 4}), std::string("nt\0", 3)), true},
        {"unknown code", 0x0108, {}, false},
    };
    for (const LayoutCase& c : kCases)
        EXPECT_EQ(LayoutValid(c.code, c.payload.data(), static_cast<DWORD>(c.payload.size())), c.valid) << c.name;
    EXPECT_TRUE(IsKnownCode(0x0305));
    EXPECT_FALSE(IsKnownCode(0x0306));
}

TEST(SampleProtocol, Acknowledgements)
{
    const Answer ping = Acknowledge(0x0000, nullptr, 0);
    // Code, length, a four-byte value at offset 6 and the status at offset 10. The value for
    // 0x0000 is fixed here, and is not the FNV-1a of an empty payload.
    const BYTE kPing[12] = {0, 0, 0, 0, 0, 0, 0x00, 0x1E, 0x01, 0x00, 0, 0};
    EXPECT_EQ(ping.status, 0);
    EXPECT_EQ(memcmp(ping.data, kPing, 12), 0);

    const BYTE payload[] = {'a'};
    const Answer a = Acknowledge(0x0203, payload, 1);
    const DWORD sum = Checksum(payload, 1);
    EXPECT_EQ(sum, 0xE40C292Cu);   // FNV-1a of "a"
    // The code goes out low byte first, so 0x0203 is 03 then 02, followed by the payload's length
    // and, from offset 6, its checksum.
    EXPECT_EQ(a.data[0], 0x03);
    EXPECT_EQ(a.data[1], 0x02);
    EXPECT_EQ(a.data[2], 1);
    EXPECT_EQ(memcmp(a.data + 6, &sum, 4), 0);

    // A refusal still echoes the code and the announced length, here 7, although no payload is
    // handed over.
    const Answer refused = Refuse(0x0108, 7, kStatusUnknownCode);
    EXPECT_EQ(refused.status, kStatusUnknownCode);
    EXPECT_EQ(refused.data[0], 0x08);
    EXPECT_EQ(refused.data[2], 7);
}

TEST(SampleProtocol, MappingRequests)
{
    MappingRequest m;
    // The name's length counts its NUL, so "abc" is announced as 4 and comes back without it. The
    // refused variants are a name without a NUL, one with a NUL in the middle and one that is
    // nothing but the NUL.
    const std::vector<BYTE> good = Cat(Le32({0, 12, 4}), std::string("abc\0", 4));
    ASSERT_TRUE(ParseMappingRequest(good.data(), static_cast<DWORD>(good.size()), &m));
    EXPECT_EQ(m.name, "abc");
    EXPECT_EQ(m.sizeLow, 12u);
    const std::vector<BYTE> noNul = Cat(Le32({0, 12, 3}), "abc");
    EXPECT_FALSE(ParseMappingRequest(noNul.data(), static_cast<DWORD>(noNul.size()), &m));
    const std::vector<BYTE> inner = Cat(Le32({0, 12, 4}), std::string("a\0c\0", 4));
    EXPECT_FALSE(ParseMappingRequest(inner.data(), static_cast<DWORD>(inner.size()), &m));
    const std::vector<BYTE> empty = Cat(Le32({0, 12, 1}), std::string("\0", 1));
    EXPECT_FALSE(ParseMappingRequest(empty.data(), static_cast<DWORD>(empty.size()), &m));
}

struct TextCase {
    WORD code;
    std::vector<BYTE> mapping;   // as the client fills it
    DWORD sizeLow;
    WORD status;
    DWORD result;
};

TEST(SampleProtocol, TextExchanges)
{
    const std::vector<BYTE> abc = Cat(Le32({0, 4}), std::string("abc\0", 4));
    // Text starts at offset 8, after the result word and the length, so "abc" with its NUL ends at
    // 12. A size of 11 is refused although the view has 12 bytes. 0x0107 answers the length
    // without the NUL. A length of 0xFFFFFFFF plus 8 would wrap to 7 and seem to fit.
    const TextCase kCases[] = {
        {0x0107, abc, 12, 0, 3},
        {0x0207, abc, 12, 0, Checksum(reinterpret_cast<const BYTE*>("abc"), 3)},
        {0x0107, Cat(Le32({0, 1}), std::string("\0", 1)), 9, 0, 0},
        {0x0107, abc, 11, kStatusNoMapping, 0},                                 // text past the size
        {0x0107, Cat(Le32({0, 4}), "abcd"), 12, kStatusNoMapping, 0},           // no NUL
        {0x0107, Cat(Le32({0, 0}), std::string("\0", 1)), 9, kStatusNoMapping, 0},
        {0x0107, Le32({0, 0xFFFFFFFF}), 8, kStatusNoMapping, 0},
    };
    for (const TextCase& c : kCases) {
        std::vector<BYTE> view = c.mapping;
        ExchangeRequest r;
        r.code = c.code;
        r.sizeLow = c.sizeLow;
        EXPECT_EQ(CarryOutExchange(r, view.data(), view.size()), c.status);
        DWORD result;
        memcpy(&result, view.data(), 4);
        // The result is read from the view's first word, which starts as 0 in these rows and must
        // still be 0 after a refusal.
        EXPECT_EQ(result, c.status == 0 ? c.result : 0u);
    }
}

TEST(SampleProtocol, BufferExchanges)
{
    // The last byte, EE, lies past the size of 5 given below and serves as a guard: the fill must
    // leave it alone.
    std::vector<BYTE> view = {1, 2, 0, 0, 0, 0xEE};
    ExchangeRequest r;
    r.code = 0x0002;
    r.value = 0x100 | 0x0F;
    r.sizeLow = 5;
    r.inputOffset = 0;
    r.inputLength = 2;
    r.outputOffset = 2;
    r.outputLength = 3;
    ASSERT_EQ(CarryOutExchange(r, view.data(), view.size()), 0);
    const BYTE mix = 0x5A ^ 0x0F;
    // Only the low byte of value takes part: 5A ^ 0F is 55. The input repeats when the output is
    // longer, so 1, 2, 1 become 54, 57, 54.
    EXPECT_EQ(view, (std::vector<BYTE>{1, 2, static_cast<BYTE>(1 ^ mix), static_cast<BYTE>(2 ^ mix),
                                       static_cast<BYTE>(1 ^ mix), 0xEE}));

    r.outputLength = 4;   // past the client's size of 5, though the view holds it
    EXPECT_EQ(CarryOutExchange(r, view.data(), view.size()), kStatusNoMapping);
    r.inputLength = 0;
    r.outputLength = 3;
    ASSERT_EQ(CarryOutExchange(r, view.data(), view.size()), 0);
    // With no input there is nothing to mix, and the output bytes are the mix value itself, 55.
    EXPECT_EQ(view[2], mix);
    // 0xFFFFFFFF + 3 would come to 2 in 32 bits, which is below the size of 5.
    r.outputOffset = 0xFFFFFFFF;   // wraps in 32 bits
    EXPECT_EQ(CarryOutExchange(r, view.data(), view.size()), kStatusNoMapping);
}

}  // namespace
