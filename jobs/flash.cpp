#include "jobs/dump_thread.h"

void DumpThread::flash_cassette() { emit err("Flash is not built yet."); emit error(0); }
bool DumpThread::flash_rom() { return false; }
