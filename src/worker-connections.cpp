/*
 * Gives each thread its own connection record, closed at thread end or earlier by close_all.
 */
#include "worker-connections.h"

#include "connect.h"

worker_connections::~worker_connections() { close_all(); }

void worker_connections::close_all()
{
  if (pconn_active && pconn.socket >= 0)
    fd_close(pconn.socket);
  pconn_active = false;
  // Resetting the socket to -1 keeps a later close_all from closing it twice.
  pconn = persistent_connection{};
  if (ftp_kept.socket >= 0)
    fd_close(ftp_kept.socket);
  ftp_kept = ftp_kept_connection{};
  task_host.clear();
}

worker_connections &current_connections()
{
  thread_local worker_connections connections;
  return connections;
}
