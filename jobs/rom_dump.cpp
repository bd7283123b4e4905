#include "jobs/dump_thread.h"

void DumpThread::dump_all() { emit err("Dump All is not built yet."); emit error(0); }
void DumpThread::dump_4mb() { emit err("Dump 4MB is not built yet."); emit error(0); }
void DumpThread::dump_rom(const char*, unsigned, int) {}
