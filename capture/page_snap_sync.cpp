#include "capture/page_snap_sync.h"

// No capture process is started yet, so there is nothing to end here.
CPageSnapSync::~CPageSnapSync() = default;
