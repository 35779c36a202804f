// The box: the store operations are the vendor library's own.
#include "platform/secstore.h"

void secstore_set_paths(const char *, const char *) {}
