#include "internet/mmstype.h"

#include "base/mem.h"

/* The record holds nothing of its own yet. */
void mms_destroy(mms_t* mms) { zek_free(mms); }

