#include "jobs/dump_thread.h"

void DumpThread::read_sram() { emit err("Read SRAM is not built yet."); emit error(0); }
void DumpThread::write_sram() { emit err("Write SRAM is not built yet."); emit error(0); }
