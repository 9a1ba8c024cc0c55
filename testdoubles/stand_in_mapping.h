// The Tarnwick Service's shared-memory duties, as hooks for the stand-in service, carried out
// with the sample service's own parsing, view check and answers (sample_protocol.h, serving.h),
// with knobs for hostile runs:
//  - 0x0106 makes a mapping of the requested name and size with the shared-object attributes
//    and keeps it until 0x0100 arrives on the same connection, or that connection ends;
//  - 0x0107, 0x0207 and 0x0002 open the named mapping, read the inputs, write the result or
//    the output into it and let go of it before the reply goes out.
// One StandInMapping may serve several stand-in services at once (the mapping set-up always
// comes on the default pipe, the exchange itself on the caller's). It must outlive them.
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol.h"
#include "stand_in_service.h"

namespace tarnwick::test {

// Status of a mapping that could not be made, found or used (the protocol's kStatusNoMapping);
// a malformed request gets the protocol's kStatusMalformed.
constexpr WORD kStandInMappingFailed = protocol::kStatusNoMapping;

struct StandInMappingOptions {
    WORD setUpStatus = 0;              // answer to 0x0106; non-zero: no mapping is made
    bool setUpWithoutMapping = false;  // answer 0x0106 with status 0 but make nothing
    // Answer to the exchange's own request. The result or output is written all the same, so a
    // client that reads it back after a failure shows.
    WORD callStatus = 0;
    bool recordBytes = true;           // keep the mapping's bytes as each exchange found them
    // How 0x0106 makes the mapping, for hostile runs: with this size instead of the one asked for
    // (0: as asked), and reserved with SEC_RESERVE so that no page is committed.
    DWORD madeSize = 0;
    bool reserved = false;
};

// A 0x0106 as the service carried it out.
struct StandInSetUp {
    size_t service = 0;       // the tag the hooks were attached with
    size_t connection = 0;
    std::string name;
    DWORD sizeHigh = 0;
    DWORD sizeLow = 0;
    bool created = false;        // a mapping is held for the connection
    bool existed = false;        // CreateFileMappingA found one of that name already
};

// A 0x0107, 0x0207 or 0x0002 as the service found it.
struct StandInMappedCall {
    size_t service = 0;
    size_t connection = 0;
    WORD code = 0;
    std::string name;
    bool opened = false;          // the mapping was found by its name
    DWORD sizeLow = 0;            // as the request said
    SIZE_T viewSize = 0;          // VirtualQuery's (page-rounded) size of the service's view
    std::vector<BYTE> bytes;      // the first sizeLow bytes when the request arrived
};

// What the service writes: the sample service's answers (0x0107 the text's length, 0x0207 its
// checksum), so tests can tell the exchanges apart. length: the text's, with its NUL.
DWORD StandInTextResult(WORD code, const BYTE* text, DWORD length);
// Output byte i: input byte (i mod input length), or 0, mixed with the low byte of the value
// (the sample service's answer; the text does not take part).
void StandInBufferOutput(DWORD value, const BYTE* text, DWORD textLength, const BYTE* input,
                         DWORD inputLength, BYTE* output, DWORD outputLength);

class StandInMapping {
public:
    explicit StandInMapping(StandInMappingOptions options = {});
    ~StandInMapping();   // lets go of mappings still held
    StandInMapping(const StandInMapping&) = delete;
    StandInMapping& operator=(const StandInMapping&) = delete;

    // Installs the duties into a service's options. `others` answers every other request
    // (DefaultAnswer when empty); a connection-end hook already set is still called.
    void Attach(StandInOptions& options, size_t service = 0, StandInRequestHook others = {});
    void SetOptions(const StandInMappingOptions& options);

    std::vector<StandInSetUp> SetUps() const;
    std::vector<StandInMappedCall> Calls() const;
    size_t HeldMappings() const;

    StandInAnswer Answer(size_t service, const StandInRequest& request);
    void ConnectionEnded(size_t service, size_t connection);

private:
    using Key = std::pair<size_t, size_t>;   // service, connection
    StandInAnswer SetUp(size_t service, const StandInRequest& request);
    StandInAnswer Release(size_t service, const StandInRequest& request);
    StandInAnswer Exchange(size_t service, const StandInRequest& request);
    void Drop(const Key& key);

    mutable std::mutex mutex_;
    StandInMappingOptions options_;
    std::map<Key, HANDLE> held_;
    std::vector<StandInSetUp> setUps_;
    std::vector<StandInMappedCall> calls_;
};

}  // namespace tarnwick::test
