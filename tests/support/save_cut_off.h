// Saves ended at each of their steps in turn, as a kill or a power cut ends
// them, and the save that follows each.
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>

#include "support/save_files.h"

// What stands beside the file in each folder before its saves, none of it
// a save's own, and who saves there.
struct BesideTheFile {
    // Puts the things in the folder; empty when it cannot.
    std::function<std::string(const std::string& folder)> plant;
    std::set<std::string> names;  // the names that it puts there, which no save may touch
    Saver saver = ROOT;           // who saves, and owns the old file
    mode_t folder_mode = 0755;
};

// Saves "dump.sfc" in a folder of its own under `parent` (with a file there
// before when `existing`) in a child process that ends (SIGKILL) at the
// save's first step that changes a host file or folder; then, each time in a
// new folder, at its second step, its third, and so on until a save runs to
// its end, which must save. After each it checks that the name holds the old
// file or the new one whole (a new name: nothing, or the new file), and that
// a plain save of other bytes then replaces the file, which stands alone in
// its folder with one name, but for what `beside` put there, which each
// save left as it was. Answers how many saves were ended; each folder is
// removed once it has been checked.
unsigned save_cut_off_at_each_step(const std::string& parent, bool existing,
                                   const BesideTheFile& beside = BesideTheFile());
