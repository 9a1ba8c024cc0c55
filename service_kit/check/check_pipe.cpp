#include "check_pipe.h"

#include <string.h>

#include "protocol.h"

namespace tarnwick::check {

namespace proto = tarnwick::protocol;

namespace {

// How long the rest of a reply in pieces may take.
constexpr DWORD kPieceWaitMs = 2000;

// Made on the first call: C++ runs the initialiser of a local static once even when threads arrive
// together, so no caller gets the lock before it is ready.
CRITICAL_SECTION* WaitLock()
{
    static CRITICAL_SECTION lock;
    static const bool made = [] {
        InitializeCriticalSection(&lock);
        return true;
    }();
    (void)made;
    return &lock;
}

// Touched only while WaitLock is held, and handed out as a copy.
std::string g_waitingFor;

}  // namespace

void SetWaitingFor(const std::string& what)
{
    EnterCriticalSection(WaitLock());
    g_waitingFor = what;
    LeaveCriticalSection(WaitLock());
}

std::string WaitingFor()
{
    EnterCriticalSection(WaitLock());
    std::string what = g_waitingFor;
    LeaveCriticalSection(WaitLock());
    return what;
}

CheckPipe CheckPipe::Connect(const char* name, DWORD waitMs)
{
    CheckPipe c;
    SetWaitingFor(Format("a free instance of %s", name));
    const DWORD start = GetTickCount();
    for (;;) {
        if (!WaitNamedPipeA(name, waitMs)) {
            c.error_ = GetLastError();
            if (c.error_ == kInstanceGapError && GetTickCount() - start < waitMs) {
                Sleep(10);
                continue;
            }
            break;
        }
        // The client's own access: a check connects wherever a standard user's client does.
        HANDLE h = CreateFileA(name, tarnwick::protocol::kClientPipeAccess, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            c.pipe_.reset(h);
            c.event_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
            if (!c.event_) {
                c.error_ = GetLastError();
                c.pipe_.reset();
            }
            break;
        }
        c.error_ = GetLastError();
        if (c.error_ != ERROR_PIPE_BUSY || GetTickCount() - start >= 2 * waitMs)
            break;
    }
    c.ms_ = GetTickCount() - start;
    return c;
}

// One transfer at a time per object, since they share event_. CancelIo reaches only operations
// begun by the calling thread, which holds here because start and cancel are in one call.
Io CheckPipe::Transfer(bool write, void* bytes, DWORD count, DWORD boundMs, DWORD* done)
{
    *done = 0;
    if (!pipe_)
        return Io::Failed;
    OVERLAPPED ov = {};
    ov.hEvent = event_.get();
    ResetEvent(ov.hEvent);
    const BOOL started = write ? WriteFile(pipe_.get(), bytes, count, nullptr, &ov)
                               : ReadFile(pipe_.get(), bytes, count, nullptr, &ov);
    // An operation that finishes at once signals the event too, so it takes the same path as a
    // pending one.
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return Io::Failed;
    if (WaitForSingleObject(ov.hEvent, boundMs) != WAIT_OBJECT_0) {
        // The operation is cancelled and waited for before its OVERLAPPED goes away.
        CancelIo(pipe_.get());
        // The operation may finish just before the cancel: *done then holds the bytes moved
        // although the result is TimedOut, and ReadReply still uses them.
        GetOverlappedResult(pipe_.get(), &ov, done, TRUE);
        return Io::TimedOut;
    }
    return GetOverlappedResult(pipe_.get(), &ov, done, FALSE) ? Io::Done : Io::Failed;
}

Io CheckPipe::Write(const void* bytes, DWORD count, DWORD boundMs)
{
    if (count == 0)
        return Io::Done;
    DWORD done = 0;
    const Io io = Transfer(true, const_cast<void*>(bytes), count, boundMs, &done);
    return io == Io::Done && done != count ? Io::Failed : io;
}

Io CheckPipe::WriteRequest(WORD code, const std::vector<std::vector<BYTE>>& parts, DWORD boundMs)
{
    // The length leaves out the header: parts of 20 and 9 bytes give 29. boundMs holds for each
    // write, so a request of three writes may take three times as long.
    DWORD length = 0;
    for (const std::vector<BYTE>& part : parts)
        length += static_cast<DWORD>(part.size());
    BYTE header[proto::kHeaderSize];
    proto::WriteHeader(header, code, length);
    Io io = Write(header, sizeof(header), boundMs);
    for (size_t i = 0; io == Io::Done && i < parts.size(); ++i)
        io = Write(parts[i].data(), static_cast<DWORD>(parts[i].size()), boundMs);
    return io;
}

Io CheckPipe::WriteBytewise(const std::vector<BYTE>& bytes, DWORD gapMs, DWORD boundMs)
{
    for (BYTE b : bytes) {
        const Io io = Write(&b, 1, boundMs);
        if (io != Io::Done)
            return io;
        Sleep(gapMs);
    }
    return Io::Done;
}

ReplyShape CheckPipe::ReadReply(DWORD boundMs, DWORD settleMs)
{
    ReplyShape r;
    DWORD got = 0;
    Io io = Transfer(false, r.bytes, proto::kReplySize, boundMs, &got);
    r.timedOut = io == Io::TimedOut;
    if (io == Io::Failed)
        r.error = GetLastError();
    r.firstRead = got;
    r.total = got;
    r.reads = got ? 1 : 0;
    if (got == 0)
        return r;
    // The rest of a reply in pieces, then whatever follows it, without waiting on a read.
    // Bounded also against a service that never stops sending.
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD waited = GetTickCount() - start;
        // Both limits count from the end of the first read, so settleMs does not start anew when
        // the last piece arrives.
        const DWORD limit = r.Whole() ? settleMs : kPieceWaitMs;
        DWORD available = 0;
        if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr))
            break;   // closed
        // Stops a sender that keeps adding bytes after a whole reply. With settleMs 0 and no tick
        // passed, 0 > 0 is false, so bytes already there are still counted.
        if (available != 0 && r.Whole() && waited > limit)
            break;
        if (available != 0) {
            BYTE scratch[256];
            // After a first read of 6 of the 14 bytes, 8 are missing and go to r.bytes + 6; with 3
            // available, only 3 are asked for. Once none is missing, bytes land in scratch and
            // only their number is kept.
            const DWORD missing = proto::kReplySize - r.total;
            BYTE* into = missing ? r.bytes + r.total : scratch;
            DWORD want = missing ? missing : static_cast<DWORD>(sizeof(scratch));
            if (available < want)
                want = available;
            DWORD n = 0;
            if (Transfer(false, into, want, kPieceWaitMs, &n) != Io::Done || n == 0)
                break;
            ++r.reads;
            if (missing)
                r.total += n;
            else
                r.extra += n;
            continue;
        }
        if (waited >= limit) {
            r.timedOut = !r.Whole();
            break;
        }
        Sleep(r.Whole() ? 5 : 10);
    }
    return r;
}

std::vector<BYTE> RequestBytes(WORD code, const std::vector<std::vector<BYTE>>& parts)
{
    // Room for the header comes first but is filled last, when the length is known.
    std::vector<BYTE> bytes(proto::kHeaderSize);
    DWORD length = 0;
    for (const std::vector<BYTE>& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
        length += static_cast<DWORD>(part.size());
    }
    proto::WriteHeader(bytes.data(), code, length);
    return bytes;
}

namespace {

// A fixed part of the type's size from the protocol's table, its fields set by offset.
std::vector<BYTE> FixedPart(WORD code)
{
    // A code without a shape gives an empty part. The callers below index into the result, so
    // their codes must be in the table.
    const proto::RequestShape* shape = proto::FindShape(code);
    return std::vector<BYTE>(shape ? shape->fixedBytes : 0, 0);
}

}  // namespace

// The name's length counts its NUL here, unlike in PartsOfCall: "abc" gives 4 here and 3 there.
std::vector<std::vector<BYTE>> Parts0106(const std::string& name, DWORD sizeLow)
{
    std::vector<BYTE> fixed = FixedPart(proto::kCode0106);
    proto::PutLe32(&fixed[proto::at0106::kSizeHigh], 0);
    proto::PutLe32(&fixed[proto::at0106::kSizeLow], sizeLow);
    proto::PutLe32(&fixed[proto::at0106::kNameLength], static_cast<DWORD>(name.size() + 1));   // with its NUL
    std::vector<BYTE> data(name.begin(), name.end());
    data.push_back(0);
    return {fixed, data};
}

std::vector<std::vector<BYTE>> PartsOfCall(const CallLayout& l, const CheckOptions& o, const std::string& name)
{
    const std::vector<BYTE> nameBytes(name.begin(), name.end());   // without a NUL
    const DWORD nameLength = static_cast<DWORD>(name.size());
    std::vector<BYTE> fixed = FixedPart(l.code);
    // Any code but 0002 is laid out by the offsets of 0107.
    if (l.code != proto::kCode0002) {
        proto::PutLe32(&fixed[proto::at0107::kValue], 0);
        proto::PutLe32(&fixed[proto::at0107::kSizeHigh], 0);
        proto::PutLe32(&fixed[proto::at0107::kSizeLow], l.size);
        proto::PutLe32(&fixed[proto::at0107::kNameLength], nameLength);
        return {fixed, nameBytes};
    }
    proto::PutLe32(&fixed[proto::at0002::kValue], 0);
    proto::PutLe32(&fixed[proto::at0002::kSizeHigh], 0);
    proto::PutLe32(&fixed[proto::at0002::kSizeLow], l.size);
    proto::PutLe32(&fixed[proto::at0002::kNameLength], nameLength);
    proto::PutLe32(&fixed[proto::at0002::kTextLength], static_cast<DWORD>(o.text.size() + 1));
    proto::PutLe32(&fixed[proto::at0002::kInputOffset], 0);   // the input at the start of the mapping
    proto::PutLe32(&fixed[proto::at0002::kInputLength], l.inputLength);
    // With 5 input and 16 output bytes, the input takes offsets 0 to 4 and the output 5 to 20.
    proto::PutLe32(&fixed[proto::at0002::kOutputOffset], l.inputLength);   // the output right after it
    proto::PutLe32(&fixed[proto::at0002::kOutputLength], l.outputLength);
    std::vector<BYTE> text(o.text.begin(), o.text.end());
    text.push_back(0);
    return {fixed, nameBytes, text};
}

}  // namespace tarnwick::check
