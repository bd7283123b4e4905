// Failures of the stand-ins' file calls on demand, for tests: each fails as
// Windows documents that failure, so that a test can reach every answer a
// caller must be ready for, also those that a host file system never gives.
// And an end of the process at a chosen step of the file calls, so that a
// test can cut a save off at each of its moments, as a kill or a power cut
// does.
#pragma once

#include "platform/win_api.h"

// The calls that can be made to fail.
enum class FileCall {
    CreateNew,  // CreateFileA with CREATE_NEW
    Replace,    // ReplaceFileA
    Move,       // MoveFileExA
    Delete,     // DeleteFileA
    Write,      // WriteFile of a host file
    SetEnd,     // SetEndOfFile
    Flush,      // FlushFileBuffers
    FinalPath,  // GetFinalPathNameByHandleA
    HandOn,     // ReplaceFileA's hand-on of the access ACL, extended attributes and flags (Linux)
    VolumeName, // GetVolumeInformationByHandleW
    FreeSpace,  // GetDiskFreeSpaceExA
};

// The `count` calls of `call` that follow the next `skip` ones fail with
// `error`. ReplaceFileA acts out what Windows documents for its error:
// after ERROR_UNABLE_TO_MOVE_REPLACEMENT the replaced file is gone when no
// backup name was given, and both files keep their names when one was; after
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 the replacement keeps its name, having
// taken what the replaced file had, and the replaced file stands under the
// backup name (or, without one, under its own name and a "~"). A failing
// WriteFile has written the first half of its bytes, as a write that a full
// disk or an I/O error stops partway. HandOn stands for a file system or a
// security module that refuses the replacement what the replaced file has:
// ReplaceFileA then fails with `error` and changes nothing. Any other call
// changes nothing. A fault set again for the same call takes the place of
// the first.
void fail_file_calls(FileCall call, DWORD error, unsigned count = 1, unsigned skip = 0);

// The steps by which ReplaceFileA gives a file's name to another on Linux:
// an exchange of the two names, where the file system has it; else a second
// link to the replaced file as its backup; else a plain move of the
// replacement over the replaced file, which makes no backup. A file system
// without links (Moves) also moves a file to a free name without them.
enum class NameSteps { Exchange, Link, Moves };
// Makes the host file systems act as ones that have no step above `first`
// (Exchange: all of them).
void limit_name_steps(NameSteps first);

// Makes the host file systems act as ones without the rename that refuses a
// taken name (renameat2's RENAME_NOREPLACE), as FUSE exFAT and NTFS volumes
// and some network file systems are: MoveFileExA then moves a file to a free
// name by the other means it has.
void refuse_no_replace_rename();

// Where a call stops the process for a test: as it is entered, or as it
// returns.
enum class CallEdge { Entry, Return };

// The process stops (SIGSTOP, as a busy machine or a debugger holds a
// program) at the `edge` of the `nth` call of `call` from now, and goes on
// when it is sent SIGCONT, so that a test can hold a save at a chosen moment
// while another save runs. MoveFileExA (Move) and ReplaceFileA (Replace)
// stop so.
void stop_process_at_call(FileCall call, CallEdge edge, unsigned nth = 1);

// No call fails on demand any more, no call stops the process, and every
// step and rename is there again.
void clear_file_faults();

// The process ends (SIGKILL, as a kill or a power cut ends it: nothing is
// flushed or cleaned up) at the `step`th step from now that changes a host
// file or folder: each call that opens, writes, cuts, syncs, closes, moves,
// replaces or deletes a file, the middle of each write, and each change that
// ReplaceFileA and MoveFileExA make on the way. 0 ends it at no step. Steps
// are counted for the whole process.
void end_process_at_file_step(unsigned step);
