// Version queries.
#include "common.h"

// Hands callers the version, as a number or as text.
extern "C" VURO_API uint32_t vuro_version_number(void) {
    return VURO_VERSION;
}

extern "C" VURO_API const char *vuro_version_string(void) {
    return VURO_VERSION_STRING;
}
