#include "jobs/dump_thread.h"

bool DumpThread::update_firmware() { emit msg("Update is not built yet."); emit error(0); return false; }
