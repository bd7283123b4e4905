// Failures of the stand-ins' file calls on demand, for tests: each fails as
// Windows documents that failure, so that a test can reach every answer a
// caller must be ready for, also those that a host file system never gives.
#pragma once

#include "platform/win_api.h"

// The calls that can be made to fail.
enum class FileCall {
    CreateNew,  // CreateFileA with CREATE_NEW
    Replace,    // ReplaceFileA
    Move,       // MoveFileExA
    Delete,     // DeleteFileA
};

// The `count` calls of `call` that follow the next `skip` ones fail with
// `error`. ReplaceFileA acts out what Windows documents for its error:
// after ERROR_UNABLE_TO_MOVE_REPLACEMENT the replaced file is gone when no
// backup name was given, and both files keep their names when one was; after
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 the replacement keeps its name, having
// taken the replaced file's owner, group and permission bits, and the
// replaced file stands under the backup name (or, without one, under its own
// name and a "~"). Any other error, and every other call, changes nothing.
// A fault set again for the same call takes the place of the first.
void fail_file_calls(FileCall call, DWORD error, unsigned count = 1, unsigned skip = 0);

// No call fails on demand any more.
void clear_file_faults();
