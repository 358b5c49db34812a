#include "worker-connections.h"

#include "connect.h"

worker_connections::~worker_connections()
{
  if (pconn_active && pconn.socket >= 0)
    fd_close(pconn.socket);
  if (ftp_kept.socket >= 0)
    fd_close(ftp_kept.socket);
}

worker_connections &current_connections()
{
  thread_local worker_connections connections;
  return connections;
}
