// Internals of the process helpers, open to their tests: the pure pieces of text handling.
#pragma once

#include <windows.h>

#include <cstddef>

#include "dbcs.h"

namespace tarnwick {
namespace process {

// HKEY_LOCAL_MACHINE key that the service's installer writes.
extern const char kServiceParametersKey[];

// The command line RunProcess passes: "program", then a blank and the arguments when they
// are given (an empty text still adds the blank). Nothing is escaped, doubled or trimmed.
// Returns the line's length without its NUL; writes it, terminated, only when capacity is
// larger than that length.
size_t BuildRunCommandLine(const char* program, const char* arguments, char* line, size_t capacity);

// Position of the last backslash in text, or kNotFound. A lead byte and the byte after it
// are one character, so a trail byte 0x5C is never taken for a backslash.
size_t FindLastSeparator(const char* text, bool (*isLeadByte)(unsigned char));

// The start of a module's path as the absolute path it names, or null: a drive path (X:\...)
// or a UNC path (\\server\share\...) as it stands; Wine's UNC\server\share\... form as the
// UNC path it names (rewritten in place; *length then counts two units fewer); the forms
// Windows reports for a program started through a device prefix, \\?\X:\..., \\?\UNC\... and
// \\.\UNC\..., as the plain path (4 or 6 units fewer), only when every part reads the same there:
// no trailing dot or blank, no . or .., no empty part, no / or :, no device name (CON, NUL.txt,
// COM1). Any other form (relative, root-relative \x, drive-relative X:x, \\.\X:\, other device
// paths, forward slashes) gives null, its text untouched. length: units of path, without a NUL.
wchar_t* AbsoluteModulePath(wchar_t* path, int* length);

// The folder of an executable whose full path is the wide text `path` (`length` units), as
// a terminated text of code page `codePage` in buffer, without a trailing backslash. Only
// a path whose every character has an exact equivalent in that code page (no best-fit, no
// default character) and whose whole form, with its NUL, fits in `size` bytes gives a
// folder; any other leaves an empty text and gives 0, as a cut or look-alike path names
// some other folder. isLeadByte tells the code page's lead bytes. Returns the folder's
// length in bytes; size must be at least 1.
int ExactModuleFolder(const wchar_t* path, int length, UINT codePage, bool (*isLeadByte)(unsigned char),
                      char* buffer, int size);

// Bytes a value of `size` stored bytes occupies as a terminated text: size when its last
// byte is already NUL, else one more.
DWORD SizeWithTerminator(const BYTE* data, DWORD size);

}  // namespace process
}  // namespace tarnwick
