// The command pipeline; filled in with the pipeline's own work.
#include "imaging/operation.h"
