// The protocol's one description and the serving code's pure parts, by table: request shapes,
// the framing's reading of a request in any pieces and the bound on what it allocates ahead of
// the bytes, and the form of mapping name a service makes for a caller; and the server's stop
// with a client connected that it has not taken in yet.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <atomic>
#include <string>
#include <vector>

#include "protocol.h"
#include "serving.h"
#include "unique.h"

namespace {

namespace protocol = tarnwick::protocol;
namespace serving = tarnwick::serving;
using Bytes = std::vector<BYTE>;

Bytes Le32(DWORD v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Protocol, EveryCodeHasOneShape)
{
    for (size_t i = 0; i < protocol::kRequestTypeCount; ++i) {
        for (size_t j = i + 1; j < protocol::kRequestTypeCount; ++j)
            EXPECT_NE(protocol::kRequestShapes[i].code, protocol::kRequestShapes[j].code);
        EXPECT_EQ(protocol::FindShape(protocol::kRequestShapes[i].code), &protocol::kRequestShapes[i]);
    }
    for (WORD unknown : {0x0003, 0x0101, 0x0108, 0x0206, 0x0306, 0xFFFF})
        EXPECT_EQ(protocol::FindShape(unknown), nullptr) << unknown;
}

TEST(Protocol, PayloadMatchesItsShape)
{
    struct Case {
        const char* what;
        WORD code;
        Bytes payload;
        bool matches;
    };
    const Case kCases[] = {
        {"0x0000 empty", 0x0000, {}, true},
        {"0x0000 with a byte", 0x0000, {1}, false},
        {"0x0103 abc", 0x0103, Cat({Le32(4), {'a', 'b', 'c', 0}}), true},
        {"0x0103 short of its text", 0x0103, Cat({Le32(4), {'a'}}), false},
        {"0x0103 shorter than its fixed part", 0x0103, {4, 0}, false},
        {"0x0102 lengths at 10 and 14", 0x0102, Cat({Bytes(10, 0xEE), Le32(2), Le32(0), {7, 8}}), true},
        {"0x0205 two parts", 0x0205, Cat({Le32(1), Le32(2), {1, 2, 3}}), true},
        {"0x0205 lengths that wrap 32 bits", 0x0205, Cat({Le32(0xFFFFFFFF), Le32(2), {1}}), false},
        {"0x0106", 0x0106, Cat({Le32(0), Le32(12), Le32(2), {'n', 0}}), true},
        {"0x0002 name and text", 0x0002, Cat({Le32(0), Le32(0), Le32(8), Le32(1), Le32(2), Le32(0), Le32(4),
                                              Le32(4), Le32(4), {'n', 't', 0}}), true},
        {"unknown code", 0x0108, {}, false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(protocol::PayloadMatchesShape(c.code, c.payload.data(), static_cast<DWORD>(c.payload.size())),
                  c.matches)
            << c.what;
}

TEST(Protocol, ClientMappingNames)
{
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case kCases[] = {
        {"Global\\0000012A5F3C9D01-LIBTARNWICK_SHARE", true},
        {"Global\\0000012A5F3C9D01-L", true},                   // a cut base name
        {"Global\\0000012A5F3C9D01-", false},                   // no base name
        {"Global\\0000012a5f3c9d01-LIBTARNWICK_SHARE", false},  // the client writes upper case
        {"Global\\0000012A5F3C9D0-LIBTARNWICK_SHARE", false},   // fifteen digits
        {"Global\\0000012A5F3C9D01XLIBTARNWICK_SHARE", false},
        {"Local\\0000012A5F3C9D01-LIBTARNWICK_SHARE", false},
        {"Global\\OtherVendorSection", false},
        {"Global\\0000012A5F3C9D01-a\\b", false},
        {"0000012A5F3C9D01-LIBTARNWICK_SHARE", false},
        {"Global\\0000012A5F3C9D01-" + std::string(300, 'x'), false},
        {"", false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(protocol::IsClientMappingName(c.name.c_str(), c.name.size()), c.accepted) << c.name;
}

// Feeds bytes to a framing in pieces of the given sizes; the requests it gave.
struct Fed {
    std::vector<serving::Request> requests;
    bool ended = false;
    bool tooLong = false;   // ended for announcing more than the framing takes
    size_t mostRoom = 0;   // the largest read it asked for
};

Fed Feed(serving::Framing& framing, const Bytes& bytes, size_t piece)
{
    Fed fed;
    size_t at = 0;
    while (at < bytes.size() && !fed.ended) {
        DWORD room = 0;
        BYTE* space = framing.Space(&room);
        fed.mostRoom = room > fed.mostRoom ? room : fed.mostRoom;
        const size_t n = std::min<size_t>({room, piece, bytes.size() - at});
        memcpy(space, bytes.data() + at, n);
        at += n;
        switch (framing.Arrived(static_cast<DWORD>(n))) {
        case serving::Framing::kMore:
            break;
        case serving::Framing::kEnd:
            fed.ended = true;
            break;
        case serving::Framing::kTooLong:
            fed.ended = fed.tooLong = true;
            break;
        case serving::Framing::kRequest:
            fed.requests.push_back(framing.Take());
            break;
        }
    }
    return fed;
}

TEST(Framing, ReadsEachRequestWholeInAnyPieces)
{
    const Bytes first = Cat({{0x03, 0x01}, Le32(8), Le32(4), {'a', 'b', 'c', 0}});
    const Bytes second = {0x00, 0x01, 0, 0, 0, 0};
    for (size_t piece : {1, 2, 5, 6, 7, 100}) {
        serving::RequestFraming framing(nullptr, 3, 1u << 20, 4096);
        const Fed fed = Feed(framing, Cat({first, second}), piece);
        ASSERT_EQ(fed.requests.size(), 2u) << piece;
        EXPECT_EQ(fed.requests[0].code, 0x0103);
        EXPECT_EQ(fed.requests[0].connection, 3u);
        EXPECT_EQ(fed.requests[0].payload, Bytes(first.begin() + 6, first.end()));
        EXPECT_EQ(fed.requests[1].code, 0x0100);
        EXPECT_EQ(fed.requests[1].index, 1u);
        EXPECT_TRUE(fed.requests[1].payload.empty());
    }
}

TEST(Framing, HoldsNoMoreThanAChunkAheadOfTheBytes)
{
    // A header that announces 1 MiB and then sends 10 bytes.
    serving::RequestFraming framing(nullptr, 0, 1u << 20, 4096);
    const Fed fed = Feed(framing, Cat({{0x03, 0x01}, Le32(1u << 20), Bytes(10, 1)}), 4096);
    EXPECT_TRUE(fed.requests.empty());
    EXPECT_LE(fed.mostRoom, 4096u);
    DWORD room = 0;
    framing.Space(&room);
    EXPECT_LE(room, 4096u);

    // More than the limit ends the connection on the header alone.
    serving::RequestFraming limited(nullptr, 0, 1u << 20, 4096);
    EXPECT_TRUE(Feed(limited, Cat({{0x03, 0x01}, Le32((1u << 20) + 1)}), 6).tooLong);
}

// Holds the reading thread in the first connection's Connected until released, so that a
// second client connects while nobody takes it in.
class HeldAtFirstConnection : public serving::Handler {
public:
    HeldAtFirstConnection() : entered_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
                              release_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    bool Connected(size_t connection) override
    {
        ++connected;
        if (connection == 0) {
            SetEvent(entered_.get());
            WaitForSingleObject(release_.get(), 20000);
        }
        return true;
    }
    bool Serve(serving::Connection&, serving::Request&) override { return false; }
    void Ended(size_t) override { ++ended; }
    bool WaitEntered() { return WaitForSingleObject(entered_.get(), 20000) == WAIT_OBJECT_0; }
    void Release() { SetEvent(release_.get()); }

    std::atomic<int> connected{0}, ended{0};

private:
    tarnwick::UniqueHandle entered_, release_;
};

TEST(Server, AClientConnectedBeforeTheStopIsTakenInAndEnded)
{
    HeldAtFirstConnection handler;
    serving::ServerOptions options;
    options.pipeName = "\\\\.\\pipe\\tarnwick-serving-stop-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(GetTickCount());
    options.spareInstances = 2;
    serving::Server server(options, &handler);
    ASSERT_TRUE(server.Start());
    auto connect = [&] {
        return tarnwick::UniqueFile(CreateFileA(options.pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    };
    tarnwick::UniqueFile first = connect();
    ASSERT_TRUE(first) << GetLastError();
    ASSERT_TRUE(handler.WaitEntered()) << "the first connection was not taken in";
    tarnwick::UniqueFile second = connect();   // the other spare instance
    ASSERT_TRUE(second) << GetLastError();

    // The stop comes while the reading thread is still busy with the first client.
    SetEvent(server.StopEvent());
    handler.Release();
    server.Stop();
    EXPECT_EQ(handler.connected.load(), 2) << "the second client was dropped unseen";
    EXPECT_EQ(handler.ended.load(), 2);
}

}  // namespace
