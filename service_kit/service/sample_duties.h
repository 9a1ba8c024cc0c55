// The sample service's duties, as a handler of the pipe server: every request answered as
// sample_protocol.h says, and the shared-memory duties (0x0106 makes a caller's mapping and
// holds it, 0x0100 lets go of it, 0x0107, 0x0207 and 0x0002 carry an exchange out on a mapping
// the caller may open). Each step is a virtual function so that a test program can break one
// duty and keep the rest (the service itself overrides nothing).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "critical_section.h"
#include "pipe_server.h"
#include "sample_protocol.h"
#include "unique.h"

namespace tarnwick::serving {

// What the mappings held for callers may add up to. A mapping is backed by the paging file,
// which every user of the machine shares: one caller must not take it from the rest, and a
// 32-bit service must not promise more than it could ever hold.
struct MappingLimits {
    size_t perProcess = 256;                                // a busy caller's mapped calls at once
    unsigned long long bytesPerProcess = 128ull << 20;      // two mappings of the largest size
    size_t perUser = 512;
    unsigned long long bytesPerUser = 256ull << 20;
};

class SampleDuties : public Handler {
public:
    SampleDuties() = default;
    explicit SampleDuties(MappingLimits limits) : limits_(limits) {}
    bool Serve(Connection& connection, Request& request) override;
    void Ended(size_t connection) override;

    size_t HeldMappings() const;
    unsigned long long HeldBytes() const;

protected:
    // The answer to a request, carried out.
    virtual sample::Answer CarryOut(Connection& connection, const Request& request);
    // The fourteen reply bytes in one write.
    virtual bool SendReply(Connection& connection, const Request& request, const sample::Answer& answer);
    // 0x0106: checks the name and the caller's share, makes the mapping and holds it for the
    // connection. Refused (kStatusRefused) when the name is not of the client's form or names a
    // thread of another process; kStatusNoMapping when the size is 0 or too large, the caller
    // holds its share of mappings already, or it could not be made.
    virtual sample::Answer MakeMapping(Connection& connection, const Request& request);
    // Creates the requested mapping (its name already checked) with an access list for the
    // caller alone; a status other than 0 says why not.
    virtual WORD CreateMapping(Connection& connection, const sample::MappingRequest& request, UniqueHandle* mapping);
    // 0x0100: lets go of the connection's mapping.
    virtual sample::Answer ReleaseMapping(Connection& connection, const Request& request);
    // 0x0107, 0x0207, 0x0002: opens the named mapping as the caller, checks the view and
    // carries the exchange out on it. OpenMapping: kStatusRefused when the caller may not open
    // it for reading and writing (or cannot be impersonated), kStatusNoMapping when there is none.
    virtual sample::Answer Exchange(Connection& connection, const Request& request);
    virtual WORD OpenMapping(Connection& connection, const sample::ExchangeRequest& request,
                             UniqueHandle* mapping);
    virtual WORD CarryOutOnView(const sample::ExchangeRequest& request, BYTE* view, SIZE_T size);

    // Lets go of the connection's mapping.
    void Drop(size_t connection);

private:
    struct Held {
        size_t connection = 0;
        DWORD process = 0;
        std::string user;
        unsigned long long size = 0;
        UniqueHandle mapping;   // null while it is being made
    };
    // Takes the connection's place in the shares for a mapping of size bytes (letting go of the
    // one it held); false when its process or user holds its share already.
    bool Reserve(const Connection& connection, unsigned long long size);

    MappingLimits limits_;
    mutable CriticalSection lock_;
    std::vector<Held> held_;
};

// How many bytes from view on are committed pages of that view that may be read and written:
// the view's usable size for an exchange (0 when none).
SIZE_T UsableViewSize(const void* view);

}  // namespace tarnwick::serving
