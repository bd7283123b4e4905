#include "jobs/dump_thread.h"

void DumpThread::dump_map() { emit err("Dump Map is not built yet."); emit error(0); }
bool DumpThread::write_map() { return false; }
bool DumpThread::unlock_step() { return false; }
bool DumpThread::flash_id_check() { return false; }
