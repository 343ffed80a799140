/*
 * Returns the standard __TIME__ and __DATE__ macros as this file was compiled.
 */
#include "log/upgrade_log.h"

const char* BuildTime() { return __TIME__; }
const char* BuildDate() { return __DATE__; }
