/* tarnwick-call: makes one call to the running Tarnwick Service and prints its answer.
 *
 *   tarnwick-call [--pipe NAME] <code> [arguments...]
 *
 * Exit codes: 0 the service answered with status 0; 1 it answered with another status;
 * 2 wrong arguments; 3 no answer (no service, or the exchange broke). */
#include <tarnwick/service_client.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DEFAULT_PIPE "\\\\.\\pipe\\TarnwickPipe"
#define MAX_OUTPUT 4096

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
    {"0107", 1, 0, 0, "TEXT            (through shared memory)"},
    {"0207", 1, 0, 0, "TEXT            (through shared memory)"},
    {"0002", 2, 0, 2, "TEXT INPUT VALUE OUTPUT-LENGTH (through shared memory)"},
};
#define COMMAND_COUNT (sizeof(kCommands) / sizeof(kCommands[0]))

static void PrintUsage(FILE* to)
{
    size_t i;
    fputs("usage: tarnwick-call [--pipe NAME] <code> [arguments...]\n"
          "Makes one call to the Tarnwick Service and prints the status and the twelve data\n"
          "bytes of its reply (for shared-memory exchanges, the result). NAME defaults to\n"
          DEFAULT_PIPE "; numbers are decimal or 0x-hexadecimal.\n"
          "codes (0x0103 and 0103 are the same):\n", to);
    for (i = 0; i < COMMAND_COUNT; ++i)
        fprintf(to, "  %s %s\n", kCommands[i].code, kCommands[i].synopsis);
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

static void PrintBytes(const char* label, const BYTE* bytes, DWORD count)
{
    DWORD i;
    printf("%s:", label);
    for (i = 0; i < count; ++i)
        printf(" %02x", bytes[i]);
    printf("\n");
}

/* The service answered: print what it said; 0 only for status 0. */
static int ReportReply(const ServiceReply* reply)
{
    printf("status: 0x%04x\n", reply->status);
    PrintBytes("data", reply->data, sizeof(reply->data));
    if (reply->status != 0) {
        fprintf(stderr, "tarnwick-call: the service refused the request (status 0x%04x)\n",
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

/* The call returned 0: say why, as far as the reply record tells. */
static int ReportNoAnswer(const char* pipe, const ServiceReply* reply)
{
    if (reply->status == PIPE_STATUS_SEND_FAILED)
        fprintf(stderr, "tarnwick-call: the service on %s closed the connection before the "
                        "request was sent\n", pipe);
    else if (reply->status == PIPE_STATUS_RECEIVE_FAILED)
        fprintf(stderr, "tarnwick-call: no complete reply from the service on %s\n", pipe);
    else
        fprintf(stderr, "tarnwick-call: no service answers on %s\n", pipe);
    HintPipeForm(pipe);
    return EXIT_NO_ANSWER;
}

/* The mapping is always set up over the default pipe, whichever pipe the call itself uses. */
static int ReportMappedFailure(const char* pipe)
{
    if (strcmp(pipe, DEFAULT_PIPE) == 0)
        fprintf(stderr, "tarnwick-call: the shared-memory exchange failed: no service answers on "
                        "%s, or it refused the request\n", pipe);
    else
        fprintf(stderr, "tarnwick-call: the shared-memory exchange failed: no service answers on "
                        "%s or on " DEFAULT_PIPE " (where the mapping is set up), or it refused "
                        "the request\n", pipe);
    HintPipeForm(pipe);
    return EXIT_NO_ANSWER;
}

static int Run(const char* pipe, const char* code, char** texts, const DWORD* numbers)
{
    const char* pipeArg = strcmp(pipe, DEFAULT_PIPE) == 0 ? NULL : pipe;
    ServiceReply reply;
    int answered;
    memset(&reply, 0, sizeof(reply));

    if (strcmp(code, "0107") == 0 || strcmp(code, "0207") == 0) {
        DWORD result = 0;
        const int ok = code[1] == '1' ? CallServiceMapped0107(pipeArg, texts[0], &result)
                                      : CallServiceMapped0207(pipeArg, texts[0], &result);
        if (!ok)
            return ReportMappedFailure(pipe);
        printf("status: 0x0000\nresult: 0x%08lx\n", (unsigned long)result);
        return EXIT_ANSWERED_OK;
    }
    if (strcmp(code, "0002") == 0) {
        static BYTE output[MAX_OUTPUT];
        const DWORD value = numbers[0], outputLength = numbers[1];
        if (outputLength > MAX_OUTPUT) {
            fprintf(stderr, "tarnwick-call: OUTPUT-LENGTH above %d\n", MAX_OUTPUT);
            return EXIT_USAGE;
        }
        if (!CallServiceMapped0002(pipeArg, texts[0], value, texts[1], (DWORD)strlen(texts[1]),
                                   output, outputLength))
            return ReportMappedFailure(pipe);
        printf("status: 0x0000\n");
        PrintBytes("output", output, outputLength);
        return EXIT_ANSWERED_OK;
    }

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
    return answered ? ReportReply(&reply) : ReportNoAnswer(pipe, &reply);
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
