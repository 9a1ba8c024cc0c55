// A string-table text longer than any first buffer (generated once, kept in git).
#pragma once
#define FW_LONG_TEXT "000-abcdefghijklmnopqrstuvwxyz;001-abcdefghijklmnopqrstuvwxyz;002-abcdefghijklmnopqrstuvwxyz;003-abcdefghijklmnopqrstuvwxyz;004-abcdefghijklmnopqrstuvwxyz;005-abcdefghijklmnopqrstuvwxyz;006-abcdefghijklmnopqrstuvwxyz;007-abcdefghijklmnopqrstuvwxyz;008-abcdefghijklmnopqrstuvwxyz;009-abcdefghijklmnopqrstuvwxyz;010-abcdefghijklmnopqrstuvwxyz;011-abcdefghijklmnopqrstuvwxyz;012-abcdefghijklmnopqrstuvwxyz;013-abcdefghijklmnopqrstuvwxyz;014-abcdefghijklmnopqrstuvwxyz;015-abcdefghijklmnopqrstuvwxyz;016-abcdefghijklmnopqrstuvwxyz;017-abcdefghijklmnopqrstuvwxyz;018-abcdefghijklmnopqrstuvwxyz;019-abcdefghijklmnopqrstuvwxyz;"
// 147 Japanese characters, 294 bytes in code page 932: longer than a first buffer of 256
// bytes, whose end falls inside a double-byte character.
#define FW_LONG_JA_TEXT "長い日本語のテキストを文字列表から読み込みます。途中で二バイト文字が切れてはいけません。長い日本語のテキストを文字列表から読み込みます。途中で二バイト文字が切れてはいけません。長い日本語のテキストを文字列表から読み込みます。途中で二バイト文字が切れてはいけません。長い日本語のテキストを文字列。"
