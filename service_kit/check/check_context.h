// What the checks of one run share: the run's options, the connections and mapping that one
// check leaves to the next, and the exchanges of the run as they went (for the lines of a
// failed check and for refusals).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "check_list.h"
#include "check_options.h"
#include "check_pipe.h"
#include "judgements.h"
#include "protocol.h"
#include "unique.h"

namespace tarnwick::check {

// A reply to a request of the protocol's own (the mapping set-up) that takes longer than this
// counts as none: the service holds the connection.
inline constexpr DWORD kReplyWaitMs = 5000;
// The call's own request does the service's work, which may take its time.
inline constexpr DWORD kCallWaitMs = 30000;

struct Context {
    explicit Context(const CheckOptions& o);
    const CheckOptions& options;
    const char* pipe;
    // The mapped calls the run sends, one for each kind: the one of --exchange, or with --all
    // one of each kind with inputs of its own. Empty in a plain run.
    std::vector<CheckOptions> calls;
    CallLayout layout;            // of the first call (or of none)
    bool noPipe = false;
    DWORD server = 0;             // the process that served the first connection, 0 when unknown

    CheckPipe replies;            // one-reply's connection, which further-request goes on with
    bool firstAnswered = false;

    // The client's exchange, from mapping-made to mapping-released.
    CheckPipe call;               // A: the call's connection, made first
    CheckPipe setUp;              // B: the set-up, held open until mapping-released has looked
    std::string name;
    bool made = false;            // Request0106 answered with status 0
    bool openedAfterReply = false;   // and the name opened right after the reply
    UniqueHandle mapping;         // the client's handle, from just before Request0100
    bool handedBack = false;      // Request0100 answered with status 0
    std::vector<std::string> againNames;   // mapping-filled's further exchanges
};

// "Request0106", or "a request of code 0x1234".
std::string RequestName(WORD code);

// A name of the client's form; each use in a run has a base name of its own, so that no check
// meets a mapping another check left to the service.
std::string NameFor(const char* suffix);

// A connection that could not be made: a wait that ran out is a hang of its own.
Outcome NotConnected(const CheckPipe& p, const char* pipe, const char* what);

// One request written as the client writes it and its reply read, noted for the run.
ReplyShape Exchange(CheckPipe& p, WORD code, const std::vector<std::vector<BYTE>>& parts, DWORD boundMs,
                    DWORD settleMs = 0);
bool NoReplyInTime(const ReplyShape& r);

// The process that serves the pipe's end of a connection; 0 when the system does not tell.
DWORD ServerProcessOf(HANDLE pipe);

// Every exchange of the run, in order; the last one a check made is shown under its FAIL line.
void NoteExchange(const std::vector<BYTE>& request, const ReplyShape* reply);
const std::vector<SeenReply>& RunReplies();
void ForgetLastExchange();
bool LastExchange(std::vector<BYTE>* request, ReplyShape* reply, bool* answered);

}  // namespace tarnwick::check
