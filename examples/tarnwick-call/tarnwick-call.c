/* tarnwick-call: makes one call to the running Tarnwick Service and prints its answer.
 *
 *   tarnwick-call [--pipe NAME] <code> [arguments...]
 *
 * Exit codes: 0 the service carried the call out (status 0); 1 the service answered but did
 * not: a status other than 0, which is printed, or shared memory it made that cannot be used;
 * 2 wrong arguments; 3 no service answers (on the call's pipe, or on the default pipe where
 * shared memory is set up), or the exchange broke off.
 *
 * The plain requests go through the library's calls (CallService0103 and the like). The
 * shared-memory exchanges are made here step by step with the library's pieces, in the order
 * and with the bytes of CallServiceMapped0107, 0207 and 0002, because those calls answer only
 * 1 or 0 and this tool shows which step the service refused, and with which status. */
#include <tarnwick/service_client.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DEFAULT_PIPE "\\\\.\\pipe\\TarnwickPipe"
#define SHARE_BASE_NAME "LIBTARNWICK_SHARE"   /* the base name of the client's mapping names */
#define NAME_CAPACITY 64
#define MAX_INPUT 16384                       /* more than a command line can carry */
#define MAX_OUTPUT 4096
/* A text exchange's mapping: the 32-bit result, the text's length with its NUL, the text. */
#define TEXT_RESULT_OFFSET 0
#define TEXT_LENGTH_OFFSET 4
#define TEXT_OFFSET 8
#define EMPTY_BUFFER_MAPPING_SIZE 8           /* 0002 with neither input nor output */

enum { EXIT_ANSWERED_OK = 0, EXIT_REFUSED = 1, EXIT_USAGE = 2, EXIT_NO_ANSWER = 3 };

/* What a code takes after it: texts, then numbers. */
typedef struct Command {
    const char* code;
    int texts;              /* texts required */
    int optionalText;       /* one text that may be left out (sent as none) */
    int numbers;            /* unsigned 32-bit numbers after the texts */
    const char* synopsis;
} Command;

static const Command kCommands[] = {
    {"0000", 0, 0, 0, ""},
    {"0103", 0, 1, 0, "[TEXT]"},
    {"0203", 0, 1, 0, "[TEXT]"},
    {"0104", 0, 1, 0, "[TEXT]"},
    {"0204", 0, 1, 0, "[TEXT]"},
    {"0105", 1, 0, 2, "TEXT VALUE1 VALUE2"},
    {"0205", 1, 0, 0, "TEXT"},
    {"0305", 2, 0, 0, "TEXT1 TEXT2"},
    {"0107", 1, 0, 0, "TEXT                       (through shared memory)"},
    {"0207", 1, 0, 0, "TEXT                       (through shared memory)"},
    {"0002", 2, 0, 2, "TEXT HEX VALUE OUTPUT-LENGTH (through shared memory)"},
};
#define COMMAND_COUNT (sizeof(kCommands) / sizeof(kCommands[0]))

static void PrintUsage(FILE* to)
{
    size_t i;
    fputs("usage: tarnwick-call [--pipe NAME] <code> [arguments...]\n"
          "Makes one call to the Tarnwick Service and prints the status and the twelve data\n"
          "bytes of its reply (for shared-memory exchanges, the result). NAME defaults to\n"
          DEFAULT_PIPE "; shared memory is always set up on that pipe.\n"
          "Numbers are decimal or 0x-hexadecimal; HEX is 0002's input as pairs of hexadecimal\n"
          "digits (0a1B2c), '' for none, as tarnwick-check's --input.\n"
          "codes (0x0103 and 0103 are the same):\n", to);
    for (i = 0; i < COMMAND_COUNT; ++i)
        fprintf(to, "  %s %s\n", kCommands[i].code, kCommands[i].synopsis);
    fputs("exit codes: 0 the service carried the call out (status 0); 1 it answered but did\n"
          "not: another status (printed), or shared memory that cannot be used; 2 wrong\n"
          "arguments; 3 no service answers, or the exchange broke off\n", to);
}

static int ParseNumber(const char* text, DWORD* value)
{
    char* end = NULL;
    unsigned long long parsed;
    if (text[0] == '\0' || text[0] == '-' || text[0] == '+')
        return 0;
    errno = 0;   /* 0x: hexadecimal; anything else decimal, a leading 0 too */
    parsed = strtoull(text, &end, text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10);
    if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull)
        return 0;
    *value = (DWORD)parsed;
    return 1;
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Pairs of hexadecimal digits into bytes; 0 for an odd count, another character, or more
 * than capacity bytes. */
static int ParseHex(const char* text, BYTE* bytes, DWORD capacity, DWORD* count)
{
    const size_t digits = strlen(text);
    size_t i;
    if (digits % 2 != 0 || digits / 2 > capacity)
        return 0;
    for (i = 0; i < digits; i += 2) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        bytes[i / 2] = (BYTE)(hi << 4 | lo);
    }
    *count = (DWORD)(digits / 2);
    return 1;
}

static void PrintBytes(const char* label, const BYTE* bytes, DWORD count)
{
    DWORD i;
    printf("%s:", label);
    for (i = 0; i < count; ++i)
        printf(" %02x", bytes[i]);
    printf("\n");
}

/* The service answered: print what it said; 0 only for status 0. */
static int ReportReply(const char* what, const ServiceReply* reply)
{
    printf("status: 0x%04x\n", reply->status);
    PrintBytes("data", reply->data, sizeof(reply->data));
    if (reply->status != 0) {
        fprintf(stderr, "tarnwick-call: the service refused %s (status 0x%04x)\n", what,
                reply->status);
        return EXIT_REFUSED;
    }
    return EXIT_ANSWERED_OK;
}

/* A bare name is not a pipe: pipes are named \\.\pipe\NAME on this machine. */
static void HintPipeForm(const char* pipe)
{
    if (strncmp(pipe, "\\\\", 2) != 0)
        fprintf(stderr, "tarnwick-call: hint: pipe names have the form \\\\.\\pipe\\NAME; "
                        "did you mean \\\\.\\pipe\\%s?\n", pipe);
}

static int ReportNoService(const char* pipe, const char* role)
{
    fprintf(stderr, "tarnwick-call: no service answers on %s%s\n", pipe, role);
    HintPipeForm(pipe);
    return EXIT_NO_ANSWER;
}

/* A sender or call returned 0 after connecting: say why, as far as the reply record tells. */
static int ReportBroken(const char* pipe, const char* what, const ServiceReply* reply)
{
    if (reply->status == PIPE_STATUS_SEND_FAILED)
        fprintf(stderr, "tarnwick-call: the service on %s closed the connection before %s was "
                        "sent\n", pipe, what);
    else if (reply->status == PIPE_STATUS_RECEIVE_FAILED)
        fprintf(stderr, "tarnwick-call: no complete reply to %s from the service on %s\n", what,
                pipe);
    else
        fprintf(stderr, "tarnwick-call: %s did not go out in full to %s\n", what, pipe);
    return EXIT_NO_ANSWER;
}

/* One shared-memory exchange: connection A to the call's pipe, the mapping and its view. */
typedef struct MappedExchange {
    HANDLE pipe;
    HANDLE mapping;
    BYTE* view;
    char name[NAME_CAPACITY];
    DWORD nameLength;
} MappedExchange;

/* Released in the client's order: the view, connection A, the mapping. */
static void CloseMapped(MappedExchange* x)
{
    if (x->view)
        UnmapViewOfFile(x->view);
    if (x->pipe != INVALID_HANDLE_VALUE)
        CloseHandle(x->pipe);
    if (x->mapping)
        CloseHandle(x->mapping);
}

/* Every byte of the view lies in committed pages that may be written: a mapping of the same
 * name left from before, smaller or only reserved, is refused instead of written past. */
static int ViewWritable(const BYTE* view, DWORD size)
{
    const BYTE* at = view;
    while ((DWORD)(at - view) < size) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at, &info, sizeof(info)) != sizeof(info) ||
            info.AllocationBase != (void*)view || info.State != MEM_COMMIT ||
            (info.Protect & 0xFF) != PAGE_READWRITE)
            return 0;
        at = (const BYTE*)info.BaseAddress + info.RegionSize;
    }
    return 1;
}

/* As CallServiceMapped* does it: A first, then the mapping of size bytes made by the service
 * on its own connection B to the default pipe (0106, the opening, 0100 even when the opening
 * failed, then B closed), mapped and cleared. EXIT_ANSWERED_OK when the view is ready. */
static int OpenMapped(const char* pipe, DWORD size, MappedExchange* x)
{
    ServiceReply reply;
    HANDLE setUp;
    DWORD openError;
    int released;
    memset(x, 0, sizeof(*x));
    x->pipe = ConnectServicePipe(strcmp(pipe, DEFAULT_PIPE) == 0 ? NULL : pipe);
    if (x->pipe == INVALID_HANDLE_VALUE)
        return ReportNoService(pipe, "");
    x->nameLength = MakeSharedMemoryName(x->name, SHARE_BASE_NAME, sizeof(x->name));

    setUp = ConnectServicePipe(NULL);
    if (setUp == INVALID_HANDLE_VALUE)
        return ReportNoService(DEFAULT_PIPE, " (where shared memory is set up)");
    memset(&reply, 0, sizeof(reply));
    if (!RequestServiceMapping(setUp, x->name, 0, size, &reply)) {
        CloseHandle(setUp);
        return ReportBroken(DEFAULT_PIPE, "0106 (make shared memory)", &reply);
    }
    if (reply.status != 0) {
        CloseHandle(setUp);
        return ReportReply("0106 (make shared memory)", &reply);
    }
    x->mapping = OpenSharedMemory(x->name);
    openError = GetLastError();
    released = SendRequest0100(setUp, &reply);
    CloseHandle(setUp);
    if (!released)
        return ReportBroken(DEFAULT_PIPE, "0100 (shared memory opened)", &reply);
    if (reply.status != 0)
        return ReportReply("0100 (shared memory opened)", &reply);
    if (!x->mapping) {
        fprintf(stderr, "tarnwick-call: the service made %s with status 0, but it does not open "
                        "for reading and writing (error %lu)\n", x->name, (unsigned long)openError);
        return EXIT_REFUSED;
    }
    x->view = (BYTE*)MapSharedMemory(x->mapping);
    if (!x->view || !ViewWritable(x->view, size)) {
        fprintf(stderr, "tarnwick-call: the shared memory %s is not %lu bytes of committed, "
                        "writable memory\n", x->name, (unsigned long)size);
        return EXIT_REFUSED;
    }
    memset(x->view, 0, size);
    return EXIT_ANSWERED_OK;
}

/* 0107 or 0207: the text into the mapping, the 32-bit result out of it. */
static int RunTextExchange(const char* pipe, const char* code, const char* text)
{
    const DWORD textLength = (DWORD)strlen(text) + 1;
    const DWORD size = TEXT_OFFSET + textLength;
    MappedExchange x;
    ServiceReply reply;
    int rc = OpenMapped(pipe, size, &x);
    if (rc == EXIT_ANSWERED_OK) {
        int sent;
        memcpy(x.view + TEXT_LENGTH_OFFSET, &textLength, sizeof(textLength));
        memcpy(x.view + TEXT_OFFSET, text, textLength);
        memset(&reply, 0, sizeof(reply));
        /* The two requests carry the same fields. */
        if (code[1] == '1') {
            const Request0107 r = {.value = 0, .sizeHigh = 0, .sizeLow = size,
                                   .nameLength = x.nameLength, .name = x.name};
            sent = SendRequest0107(x.pipe, &r, &reply);
        } else {
            const Request0207 r = {.value = 0, .sizeHigh = 0, .sizeLow = size,
                                   .nameLength = x.nameLength, .name = x.name};
            sent = SendRequest0207(x.pipe, &r, &reply);
        }
        if (!sent) {
            rc = ReportBroken(pipe, code, &reply);
        } else if (reply.status != 0) {
            rc = ReportReply(code, &reply);
        } else {
            DWORD result;
            memcpy(&result, x.view + TEXT_RESULT_OFFSET, sizeof(result));
            printf("status: 0x0000\nresult: 0x%08lx\n", (unsigned long)result);
        }
    }
    CloseMapped(&x);
    return rc;
}

/* 0002: the input at offset 0 of the mapping, the output behind it. */
static int RunBufferExchange(const char* pipe, const char* text, const char* hex, DWORD value,
                             DWORD outputLength)
{
    static BYTE input[MAX_INPUT];
    DWORD inputLength = 0, size;
    MappedExchange x;
    ServiceReply reply;
    int rc;
    if (!ParseHex(hex, input, MAX_INPUT, &inputLength)) {
        fprintf(stderr, "tarnwick-call: the input takes pairs of hexadecimal digits, not '%s'\n",
                hex);
        return EXIT_USAGE;
    }
    if (outputLength > MAX_OUTPUT) {
        fprintf(stderr, "tarnwick-call: OUTPUT-LENGTH above %d\n", MAX_OUTPUT);
        return EXIT_USAGE;
    }
    size = inputLength + outputLength;
    if (size == 0)
        size = EMPTY_BUFFER_MAPPING_SIZE;
    rc = OpenMapped(pipe, size, &x);
    if (rc == EXIT_ANSWERED_OK) {
        Request0002 r;
        memcpy(x.view, input, inputLength);
        r.value = value;
        r.sizeHigh = 0;
        r.sizeLow = size;
        r.nameLength = x.nameLength;
        r.textLength = (DWORD)strlen(text) + 1;
        r.inputOffset = 0;
        r.inputLength = inputLength;
        r.outputOffset = inputLength;
        r.outputLength = outputLength;
        r.name = x.name;
        r.text = text;
        memset(&reply, 0, sizeof(reply));
        if (!SendRequest0002(x.pipe, &r, &reply)) {
            rc = ReportBroken(pipe, "0002", &reply);
        } else if (reply.status != 0) {
            rc = ReportReply("0002", &reply);
        } else {
            printf("status: 0x0000\n");
            PrintBytes("output", x.view + inputLength, outputLength);
        }
    }
    CloseMapped(&x);
    return rc;
}

static int Run(const char* pipe, const char* code, char** texts, const DWORD* numbers)
{
    const char* pipeArg = strcmp(pipe, DEFAULT_PIPE) == 0 ? NULL : pipe;
    ServiceReply reply;
    int answered;
    memset(&reply, 0, sizeof(reply));

    if (strcmp(code, "0107") == 0 || strcmp(code, "0207") == 0)
        return RunTextExchange(pipe, code, texts[0]);
    if (strcmp(code, "0002") == 0)
        return RunBufferExchange(pipe, texts[0], texts[1], numbers[0], numbers[1]);

    if (strcmp(code, "0000") == 0)
        answered = CallService0000(pipeArg, &reply);
    else if (strcmp(code, "0103") == 0)
        answered = CallService0103(pipeArg, texts[0], &reply);
    else if (strcmp(code, "0203") == 0)
        answered = CallService0203(pipeArg, texts[0], &reply);
    else if (strcmp(code, "0104") == 0)
        answered = CallService0104(pipeArg, texts[0], &reply);
    else if (strcmp(code, "0204") == 0)
        answered = CallService0204(pipeArg, texts[0], &reply);
    else if (strcmp(code, "0105") == 0)
        answered = CallService0105(pipeArg, texts[0], numbers[0], numbers[1], &reply);
    else if (strcmp(code, "0205") == 0)
        answered = CallService0205(pipeArg, texts[0], &reply);
    else
        answered = CallService0305(pipeArg, texts[0], texts[1], &reply);
    if (answered)
        return ReportReply("the request", &reply);
    /* The calls leave the reply untouched when they could not connect. */
    if (reply.status == PIPE_STATUS_SEND_FAILED || reply.status == PIPE_STATUS_RECEIVE_FAILED)
        return ReportBroken(pipe, "the request", &reply);
    return ReportNoService(pipe, "");
}

/* The code as the usage lists it, or with a 0x in front. */
static const Command* FindCommand(const char* arg)
{
    const char* digits = arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X') ? arg + 2 : arg;
    size_t c;
    for (c = 0; c < COMMAND_COUNT; ++c)
        if (strcmp(digits, kCommands[c].code) == 0)
            return &kCommands[c];
    return NULL;
}

int main(int argc, char** argv)
{
    const char* pipe = DEFAULT_PIPE;
    const Command* command = NULL;
    char* texts[2] = {NULL, NULL};
    DWORD numbers[2] = {0, 0};
    int next = 1, rest, i;

    if (next < argc && (strcmp(argv[next], "--help") == 0 || strcmp(argv[next], "-h") == 0)) {
        PrintUsage(stdout);
        return 0;
    }
    if (next + 1 < argc && strcmp(argv[next], "--pipe") == 0) {
        pipe = argv[next + 1];
        next += 2;
    }
    if (next < argc)
        command = FindCommand(argv[next]);
    if (command == NULL || pipe[0] == '\0') {
        if (next < argc && command == NULL)
            fprintf(stderr, "tarnwick-call: unknown code or option '%s'\n", argv[next]);
        PrintUsage(stderr);
        return EXIT_USAGE;
    }
    ++next;
    rest = argc - next;
    if (rest < command->texts + command->numbers ||
        rest > command->texts + command->optionalText + command->numbers) {
        fprintf(stderr, "tarnwick-call: %s takes %s\n", command->code,
                command->synopsis[0] ? command->synopsis : "no arguments");
        PrintUsage(stderr);
        return EXIT_USAGE;
    }
    for (i = 0; i < rest - command->numbers; ++i)
        texts[i] = argv[next + i];
    for (i = 0; i < command->numbers; ++i) {
        const char* arg = argv[argc - command->numbers + i];
        if (!ParseNumber(arg, &numbers[i])) {
            fprintf(stderr, "tarnwick-call: '%s' is not an unsigned 32-bit number\n", arg);
            PrintUsage(stderr);
            return EXIT_USAGE;
        }
    }
    return Run(pipe, command->code, texts, numbers);
}
