// A hostile service: a seeded, bounded run of exchanges against a stand-in that answers each
// request at random (a short reply, a long one, one in pieces, a close at any byte of the
// request, a delay, a wrong status; and for the mapping set-up a reserved or a one-page
// mapping). The client must never crash, never write beyond the reply record or a caller's
// buffer, never leak a handle, a view or a mapping, and every result must be one that the
// failure table allows. TARNWICK_HOSTILE_SEED picks another seed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "shared_memory_test_support.h"

namespace {

using namespace tarnwick::test;
using tarnwick::test::kStandInReplySize;
using tarnwick::test::OpenHandlesOfType;
using tarnwick::test::kStandInWholeRequest;
using tarnwick::test::StandInAction;
using tarnwick::test::StandInAnswer;
using tarnwick::test::StandInBufferOutput;
using tarnwick::test::StandInMapping;
using tarnwick::test::StandInMappingOptions;
using tarnwick::test::StandInOptions;
using tarnwick::test::StandInRequest;
using tarnwick::test::StandInRequestHook;
using tarnwick::test::StandInService;
using tarnwick::test::StandInTextResult;

constexpr unsigned kDefaultSeed = 20261218;
constexpr int kExchanges = 2000;
constexpr int kWarmUp = 50;   // exchanges before the leak figures are taken
constexpr BYTE kGuard = 0xA5;
constexpr BYTE kUntouched = 0xCD;
constexpr WORD kSetUpCode = 0x0106;

unsigned ExchangeSeed(unsigned seed, unsigned exchange) { return seed * 2654435761u + exchange; }

// How the service answers one request.
enum Kind {
    kNormal,
    kDelay,
    kShortReply,
    kLongReply,
    kPieces,
    kCloseMidRequest,
    kWrongStatus,
    kGeneralKinds,                   // the kinds above apply to every request
    kReservedMapping = kGeneralKinds,   // 0x0106 only: made with SEC_RESERVE
    kOnePageMapping,                 // 0x0106 only: made one page long, whatever was asked
    kKinds
};
const char* const kKindNames[kKinds] = {"normal",          "delay",        "short reply",
                                        "long reply",      "reply in pieces", "close mid-request",
                                        "wrong status",    "reserved mapping", "one-page mapping"};

// What the service did with one request.
struct Served {
    WORD code = 0;
    Kind kind = kNormal;
    Bytes written;   // the bytes of its answer; empty when it closed without one
};

class HostileService {
public:
    explicit HostileService(unsigned seed) : seed_(seed)
    {
        StandInOptions o;
        o.pipeName = tarnwick::kDefaultPipeName;
        duties_.Attach(o);
        const StandInRequestHook duties = o.onRequest;
        o.onHeader = [this](const StandInRequest& r, DWORD length) { return OnHeader(r, length); };
        o.onRequest = [this, duties](const StandInRequest& r) { return OnRequest(r, duties); };
        service_ = std::make_unique<StandInService>(std::move(o));
    }

    bool Start() { return service_->Start(); }

    // Each exchange draws from a generator of its own, so that an outcome that depends on timing
    // (a reply in pieces read whole or not) changes nothing in the exchanges after it.
    void BeginExchange(unsigned exchange)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        random_.seed(ExchangeSeed(seed_, exchange));
    }
    StandInService& Service() { return *service_; }
    StandInMapping& Duties() { return duties_; }

    size_t ServedCount() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return served_.size();
    }
    std::vector<Served> ServedSince(size_t from) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<Served>(served_.begin() + from, served_.end());
    }
    std::vector<long> Counts() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    DWORD Draw(DWORD below) { return std::uniform_int_distribution<DWORD>(0, below - 1)(random_); }

    // The kind is kept per connection: a request the client took as answered by a long reply's
    // extra bytes is read while the client goes on with its next request on another connection.
    DWORD OnHeader(const StandInRequest& r, DWORD length)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Kind kind = static_cast<Kind>(Draw(r.code == kSetUpCode ? kKinds : kGeneralKinds));
        ++counts_[kind];
        pending_[r.connection] = kind;
        if (kind != kCloseMidRequest)
            return kStandInWholeRequest;
        served_.push_back({r.code, kind, {}});
        return Draw(length + 1);   // any byte of the payload, or just after it
    }

    StandInAnswer OnRequest(const StandInRequest& r, const StandInRequestHook& duties)
    {
        Kind kind;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kind = pending_[r.connection];
            pending_.erase(r.connection);
        }
        if (kind == kReservedMapping || kind == kOnePageMapping) {
            StandInMappingOptions made;
            made.reserved = kind == kReservedMapping;
            made.madeSize = kind == kOnePageMapping ? 1 : 0;
            duties_.SetOptions(made);
        }
        StandInAnswer a = duties(r);
        duties_.SetOptions({});

        std::lock_guard<std::mutex> lock(mutex_);
        Bytes written(a.reply, a.reply + kStandInReplySize);
        switch (kind) {
        case kDelay:
            a.delayMs = 1 + Draw(3);
            break;
        case kShortReply:
            a.action = StandInAction::ShortReply;
            a.splitAt = Draw(kStandInReplySize);
            written.resize(a.splitAt);
            break;
        case kLongReply:
            a.action = StandInAction::LongReply;
            a.extra.resize(1 + Draw(40));
            for (BYTE& b : a.extra)
                b = static_cast<BYTE>(Draw(256));
            if (Draw(2))
                a.extra[0] = a.extra.size() > 1 ? (a.extra[1] = 0) : 0;   // looks like status 0
            written.insert(written.end(), a.extra.begin(), a.extra.end());
            break;
        case kPieces:
            a.action = StandInAction::ReplyInPieces;
            a.pieceSize = 1 + Draw(kStandInReplySize - 1);
            a.splitPauseMs = Draw(2);
            break;
        case kWrongStatus: {
            static const WORD kStatuses[] = {1, 3, 0x0E01, PIPE_STATUS_SEND_FAILED, PIPE_STATUS_RECEIVE_FAILED, 0xFFFF};
            const WORD status = kStatuses[Draw(sizeof(kStatuses) / sizeof(kStatuses[0]))];
            a.reply[0] = written[0] = static_cast<BYTE>(status);
            a.reply[1] = written[1] = static_cast<BYTE>(status >> 8);
            for (size_t i = 2; i < kStandInReplySize; ++i)
                a.reply[i] = written[i] = static_cast<BYTE>(Draw(256));
            break;
        }
        default:
            break;
        }
        served_.push_back({r.code, kind, std::move(written)});
        return a;
    }

    StandInMapping duties_;                    // outlives the service, whose hooks use it
    std::unique_ptr<StandInService> service_;
    mutable std::mutex mutex_;
    const unsigned seed_;
    std::mt19937 random_;
    std::map<size_t, Kind> pending_;   // by connection: the kind drawn for its request under way
    std::vector<Served> served_;
    std::vector<long> counts_ = std::vector<long>(kKinds, 0);
};

// A reply record with guard bytes on both sides.
struct GuardedReply {
    BYTE before[32];
    ServiceReply reply;
    BYTE after[32];

    GuardedReply()
    {
        memset(this, kGuard, sizeof(*this));
        memset(&reply, kUntouched, sizeof(reply));
    }
    bool GuardsIntact() const
    {
        for (size_t i = 0; i < sizeof(before); ++i)
            if (before[i] != kGuard || after[i] != kGuard)
                return false;
        return true;
    }
};

// A caller's buffer with guard bytes on both sides.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : bytes_(size + 2 * kSlack, kGuard)
    {
        memset(bytes_.data() + kSlack, kUntouched, size);
    }
    BYTE* data() { return bytes_.data() + kSlack; }
    size_t size() const { return bytes_.size() - 2 * kSlack; }
    bool GuardsIntact() const
    {
        for (size_t i = 0; i < kSlack; ++i)
            if (bytes_[i] != kGuard || bytes_[bytes_.size() - 1 - i] != kGuard)
                return false;
        return true;
    }
    bool Untouched() const
    {
        for (size_t i = 0; i < size(); ++i)
            if (bytes_[kSlack + i] != kUntouched)
                return false;
        return true;
    }

private:
    static constexpr size_t kSlack = 32;
    Bytes bytes_;
};

// Whether a sender's result and reply record are among those the failure table allows, given
// the bytes that stood at the client's read position on the pipe.
bool ReplyAllowed(int result, const ServiceReply& reply, const Bytes& stream, std::string* why)
{
    const BYTE* r = reinterpret_cast<const BYTE*>(&reply);
    if (result == 1) {
        if (stream.size() >= kStandInReplySize && memcmp(r, stream.data(), kStandInReplySize) == 0)
            return true;
        *why = "1 with a reply the service did not send";
        return false;
    }
    if (result != 0) {
        *why = "a result other than 0 and 1";
        return false;
    }
    if (IsSentinel(reply))
        return true;   // a part could not be written
    bool dataUntouched = true;
    for (size_t i = 2; i < kStandInReplySize; ++i)
        dataUntouched = dataUntouched && r[i] == kUntouched;
    if (reply.status == PIPE_STATUS_SEND_FAILED && dataUntouched)
        return true;
    if (reply.status == PIPE_STATUS_RECEIVE_FAILED) {
        // The failed read may have left the bytes it got.
        for (size_t i = 2; i < kStandInReplySize; ++i)
            if (r[i] != kUntouched && !(i < stream.size() && r[i] == stream[i])) {
                *why = "0x8002 with bytes the service did not send";
                return false;
            }
        return true;
    }
    *why = "0 with a reply record written otherwise than the table says";
    return false;
}

std::string RandomText(std::mt19937& random, size_t maxChars)
{
    std::string text(std::uniform_int_distribution<size_t>(0, maxChars)(random), ' ');
    for (char& c : text)
        c = static_cast<char>(std::uniform_int_distribution<int>('!', '~')(random));
    return text;
}

enum ClientKind { kCall, kSenders, kMapped, kClientKinds };
const char* const kClientKindNames[kClientKinds] = {"call", "senders on one connection", "shared-memory call"};

class HostileRun {
public:
    HostileRun(unsigned seed, HostileService& service) : seed_(seed ^ 0x5EEDu), s_(service) {}

    // One exchange; false with the reason when the client did what it must not.
    bool Exchange(unsigned exchange, ClientKind kind, std::string* why)
    {
        random_.seed(ExchangeSeed(seed_, exchange));
        s_.BeginExchange(exchange);
        const size_t from = s_.ServedCount();
        bool ok = false;
        {
            const ReadBound bound("the replies of exchange " + std::to_string(exchange) + " (" +
                                  kClientKindNames[kind] + ")");
            switch (kind) {
            case kCall:
                ok = Call(from, why);
                break;
            case kSenders:
                ok = Senders(from, why);
                break;
            default:
                ok = Mapped(from, why);
                break;
            }
        }
        // Every connection of the exchange ends before the next begins, so what the service
        // held for it (a mapping until the connection ends) is gone, and a request the client
        // took as answered by a long reply's extra bytes is not served in the next exchange.
        // Each connection is waited for: a shared-memory call's own connection, closed unused
        // when the set-up failed, may be accepted only now and end at once, and a count of
        // ended connections would take it for one still serving. Being empty, it changes nothing.
        if (!s_.Service().WaitForEachEnded(s_.Service().ConnectionCount(), kServiceWaitMs)) {
            *why = "a connection stayed open";
            return false;
        }
        return ok;
    }

private:
    DWORD Draw(DWORD below) { return std::uniform_int_distribution<DWORD>(0, below - 1)(random_); }

    static bool AnsweredWhole(Kind k) { return k == kNormal || k == kDelay || k == kLongReply || k == kWrongStatus; }

    bool Call(size_t from, std::string* why)
    {
        const std::string text = RandomText(random_, 300);
        const std::string text2 = RandomText(random_, 20);
        const char* t = text.c_str();
        const bool ownRecord = Draw(5) == 0;
        GuardedReply g;
        ServiceReply* reply = ownRecord ? nullptr : &g.reply;
        int result = -1;
        switch (Draw(8)) {
        case 0: result = CallService0000(nullptr, reply); break;
        case 1: result = CallService0103(nullptr, Draw(4) ? t : nullptr, reply); break;
        case 2: result = CallService0203(nullptr, t, reply); break;
        case 3: result = CallService0104(nullptr, Draw(4) ? t : nullptr, reply); break;
        case 4: result = CallService0204(nullptr, t, reply); break;
        case 5: result = CallService0105(nullptr, t, Draw(1000), 0xFFFFFFFFu, reply); break;
        case 6: result = CallService0205(nullptr, t, reply); break;
        default: result = CallService0305(nullptr, t, text2.c_str(), reply); break;
        }
        const auto served = s_.ServedSince(from);
        if (!g.GuardsIntact())
            return *why = "written beyond the reply record", false;
        if (served.size() != 1)
            return *why = "one request expected, the service saw " + std::to_string(served.size()), false;
        const Kind k = served[0].kind;
        if (AnsweredWhole(k) && result != 1)
            return *why = std::string("0 after a whole reply (") + kKindNames[k] + ")", false;
        if ((k == kShortReply || k == kCloseMidRequest) && result != 0)
            return *why = std::string("1 without a whole reply (") + kKindNames[k] + ")", false;
        if (ownRecord)
            return result == 0 || result == 1 ? true : (*why = "a result other than 0 and 1", false);
        if (IsSentinel(g.reply) && k != kCloseMidRequest)
            return *why = "reply record untouched although every part went out", false;
        return ReplyAllowed(result, g.reply, served[0].written, why);
    }

    bool Senders(size_t from, std::string* why)
    {
        tarnwick::UniqueFile pipe(ConnectServicePipe(nullptr));
        if (!pipe)
            return *why = "no connection", false;
        const DWORD count = 1 + Draw(3);
        Bytes stream;     // what the service wrote on this connection, in order
        size_t read = 0;  // bytes of it the client has taken as replies
        size_t seen = 0;  // requests of this connection the service has served
        for (DWORD i = 0; i < count; ++i) {
            const std::string text = RandomText(random_, 100);
            const Bytes data(Draw(64), static_cast<BYTE>(Draw(256)));
            GuardedReply g;
            int result = -1;
            switch (Draw(3)) {
            case 0:
                result = SendRequest0000(pipe.get(), &g.reply);
                break;
            case 1: {
                Request0103 q = {static_cast<DWORD>(text.size() + 1), text.c_str()};
                result = SendRequest0103(pipe.get(), &q, &g.reply);
                break;
            }
            default: {
                Request0001 q = {Draw(100), Draw(100), static_cast<DWORD>(data.size()), data.data()};
                result = SendRequest0001(pipe.get(), &q, &g.reply);
                break;
            }
            }
            if (!g.GuardsIntact())
                return *why = "written beyond the reply record", false;
            const auto served = s_.ServedSince(from);
            for (; seen < served.size(); ++seen)
                stream.insert(stream.end(), served[seen].written.begin(), served[seen].written.end());
            const Bytes window(stream.begin() + std::min(read, stream.size()), stream.end());
            if (!ReplyAllowed(result, g.reply, window, why))
                return false;
            if (result != 1)
                break;   // what follows on this connection is anybody's guess; a caller closes
            read += kStandInReplySize;
        }
        return true;
    }

    bool Mapped(size_t from, std::string* why)
    {
        const std::string text = RandomText(random_, 200);
        const DWORD textLength = static_cast<DWORD>(text.size() + 1);
        const BYTE* textBytes = reinterpret_cast<const BYTE*>(text.c_str());
        const DWORD choice = Draw(3);
        const WORD code = choice == 0 ? 0x0107 : choice == 1 ? 0x0207 : 0x0002;
        int result = -1;
        DWORD mappingSize = 0;
        bool expectedWritten = false;   // the caller's result or output holds the service's answer
        bool untouched = false;
        bool guards = false;
        if (code != 0x0002) {
            GuardedBuffer out(sizeof(DWORD));
            const bool withResult = Draw(8) != 0;
            result = (code == 0x0107 ? CallServiceMapped0107 : CallServiceMapped0207)(
                nullptr, text.c_str(), withResult ? reinterpret_cast<DWORD*>(out.data()) : nullptr);
            mappingSize = textLength + 8;
            DWORD value;
            memcpy(&value, out.data(), sizeof(value));
            expectedWritten = !withResult || value == StandInTextResult(code, textBytes, textLength);
            untouched = out.Untouched();
            guards = out.GuardsIntact();
        } else {
            // Up to a few pages, so that a one-page mapping is sometimes too small.
            const DWORD inputLength = Draw(6000);
            const DWORD outputLength = Draw(6000);
            Bytes input(inputLength);
            for (BYTE& b : input)
                b = static_cast<BYTE>(Draw(256));
            const DWORD value = Draw(0xFFFF);
            const bool withOutput = Draw(8) != 0;
            GuardedBuffer out(outputLength);
            result = CallServiceMapped0002(nullptr, text.c_str(), value, input.data(), inputLength,
                                           withOutput ? out.data() : nullptr, outputLength);
            mappingSize = inputLength + outputLength ? inputLength + outputLength : 8;
            Bytes expected(outputLength);
            StandInBufferOutput(value, textBytes, textLength, input.data(), inputLength,
                                expected.data(), outputLength);
            expectedWritten = !withOutput || memcmp(out.data(), expected.data(), outputLength) == 0;
            untouched = out.Untouched();
            guards = out.GuardsIntact();
        }
        if (!guards)
            return *why = "written beyond the caller's buffer", false;
        if (result != 0 && result != 1)
            return *why = "a result other than 0 and 1", false;
        if (result == 0 && !untouched)
            return *why = "the caller's buffer was written although the call failed", false;
        if (result == 1 && !expectedWritten)
            return *why = "1 with a result the service did not write", false;

        // What the service did with the set-up, the release and the call's own request.
        const bool fitsOnePage = mappingSize <= 4096;
        bool allWell = true, ownSent = false, unusableMapping = false, ownFailed = false;
        for (const Served& e : s_.ServedSince(from)) {
            ownSent = ownSent || e.code == code;
            unusableMapping = unusableMapping || e.kind == kReservedMapping ||
                              (e.kind == kOnePageMapping && !fitsOnePage);
            ownFailed = ownFailed || (e.code == code && (e.kind == kWrongStatus || e.kind == kShortReply ||
                                                         e.kind == kCloseMidRequest));
            allWell = allWell && (e.kind == kNormal || e.kind == kDelay ||
                                  (e.kind == kOnePageMapping && fitsOnePage));
        }
        if (unusableMapping && (result != 0 || ownSent))
            return *why = "went ahead in a mapping it cannot write (reserved, or too small)", false;
        if (ownFailed && result != 0)
            return *why = "1 although the call's own request got no status-0 reply", false;
        if (allWell && result != 1)
            return *why = "0 although the service did everything right", false;
        return true;
    }

    const unsigned seed_;
    std::mt19937 random_;
    HostileService& s_;
};

unsigned SeedFromEnvironment()
{
    char value[32];
    const DWORD n = GetEnvironmentVariableA("TARNWICK_HOSTILE_SEED", value, sizeof(value));
    if (n == 0 || n >= sizeof(value))
        return kDefaultSeed;
    return static_cast<unsigned>(strtoul(value, nullptr, 0));
}

TEST(Hostile, RandomAnswersGiveOnlyAllowedResultsAndLeaveNothingBehind)
{
    const unsigned seed = SeedFromEnvironment();
    printf("hostile service: seed %u (TARNWICK_HOSTILE_SEED overrides it), %d exchanges\n", seed, kExchanges);
    HostileService s(seed);
    ASSERT_TRUE(s.Start());
    HostileRun run(seed, s);
    std::mt19937 pick(seed);
    long clientCounts[kClientKinds] = {};
    size_t pipes = 0, mappings = 0, views = 0;
    const auto start = std::chrono::steady_clock::now();
    int failures = 0;
    for (int i = 0; i < kExchanges; ++i) {
        if (i == kWarmUp) {
            pipes = OpenHandlesOfType(L"File");
            mappings = OpenHandlesOfType(L"Section");
            views = MappedViewCount();
        }
        const DWORD roll = std::uniform_int_distribution<DWORD>(0, 9)(pick);
        const ClientKind kind = roll < 4 ? kCall : roll < 6 ? kSenders : kMapped;
        ++clientCounts[kind];
        std::string why;
        if (!run.Exchange(i, kind, &why)) {
            ADD_FAILURE() << "exchange " << i << " (" << kClientKindNames[kind] << "): " << why;
            if (++failures == 10)
                break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    printf("exchanges per kind:");
    for (int k = 0; k < kClientKinds; ++k)
        printf(" %s %ld;", kClientKindNames[k], clientCounts[k]);
    printf("\nanswers per kind:");
    const auto counts = s.Counts();
    for (int k = 0; k < kKinds; ++k)
        printf(" %s %ld;", kKindNames[k], counts[k]);
    printf("\n%zu requests on %zu connections in %.1f s\n", s.ServedCount(), s.Service().ConnectionCount(), seconds);

    EXPECT_EQ(s.Duties().HeldMappings(), 0u);
    EXPECT_EQ(OpenHandlesOfType(L"File"), pipes) << "a connection was left open";
    EXPECT_EQ(OpenHandlesOfType(L"Section"), mappings) << "a mapping handle was left open";
    EXPECT_EQ(MappedViewCount(), views) << "a view was left mapped";
    std::set<std::string> names;
    for (const auto& setUp : s.Duties().SetUps())
        names.insert(setUp.name);
    for (const std::string& name : names)
        EXPECT_FALSE(MappingExists(name)) << name << " was left behind";
}

}  // namespace
