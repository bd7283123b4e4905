// Saves ended at each of their steps in turn, as a kill or a power cut ends
// them, and the save that follows each.
#pragma once

#include <string>

// Saves "dump.sfc" in a folder of its own under `parent` (with a file there
// before when `existing`) in a child process that ends (SIGKILL) at the
// save's first step that changes a host file or folder; then, each time in a
// new folder, at its second step, its third, and so on until a save runs to
// its end, which must save. After each it checks that the name holds the old
// file or the new one whole (a new name: nothing, or the new file), and that
// a plain save of other bytes then replaces the file, which stands alone in
// its folder with one name. Answers how many saves were ended; each folder is
// removed once it has been checked.
unsigned save_cut_off_at_each_step(const std::string& parent, bool existing);
