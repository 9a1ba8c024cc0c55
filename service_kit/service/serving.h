// The sample Tarnwick Service's serving code, in four parts: the general overlapped pipe server
// and its bounds (pipe_server.h), the protocol's framing of requests (request_framing.h), the
// sample's duties as the server's handler (sample_duties.h), and who the client is and what
// access the service gives (serving_security.h). TarnwickService.exe runs the server with the
// sample's duties; the test programs run the same server with handlers of their own (the
// stand-in records and answers as a test says, the broken server breaks one duty).
#pragma once

#include "pipe_server.h"
#include "request_framing.h"
#include "sample_duties.h"
#include "serving_security.h"
