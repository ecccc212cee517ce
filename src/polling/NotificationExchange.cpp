#include "polling/DataThread.h"

// The acknowledgement and notification requests are not wired in yet: a poll runs its session step
// and ends.
void NotificationExchange(TDataThread&) {}
