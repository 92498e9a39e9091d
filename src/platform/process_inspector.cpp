/*
 * Derives a client's account flags from its connection credentials alone.
 */
#include "platform/process_inspector.h"

#include <unistd.h>

namespace tessaryn::platform {

CallerAccount caller_account(const ClientIdentity& client) {
  // If we run as user 0, client user 0 sets both.
  return {client.user_id == ::geteuid(), client.user_id == 0 || client.group_id == 0};
}

}  // namespace tessaryn::platform
