// The calls by which a save gives a file its name, as the check builds the
// save: each may stop, where the check asks, until the check lets it go on,
// so that another save can run whole meanwhile. Forced into the check's own
// build of the save, after the Windows headers.
#pragma once

#include "platform/win_api.h"

BOOL held_ReplaceFileA(LPCSTR replaced_file_name, LPCSTR replacement_file_name, LPCSTR backup_file_name,
                       DWORD replace_flags, LPVOID exclude, LPVOID reserved);
BOOL held_MoveFileExA(LPCSTR existing_file_name, LPCSTR new_file_name, DWORD flags);

#ifndef HELD_CALLS_DEFINED
#define ReplaceFileA held_ReplaceFileA
#define MoveFileExA held_MoveFileExA
#endif

// Which call stops, and where.
enum class HeldCall { Replace, Move };
enum class HeldEdge { Entry, Return };

// The next call of `call`, on any thread, stops at its `edge`: it sets
// `reached` and goes on once `release` is set.
void hold_next_call(HeldCall call, HeldEdge edge, HANDLE reached, HANDLE release);

// No call stops any more.
void hold_no_call();
