/*
 * Sorts retrieval results into exit categories and keeps one status for the whole process. Each
 * recorded code passes through the switch, and its category may replace the shared atomic value,
 * which is translated only when read.
 */
#include "exits.h"

#include <atomic>

namespace {

// Every worker folds its outcomes in; the worst category wins whatever the
// order, so a compare-and-swap loop is all the locking it needs.
std::atomic<int> final_exit_status = ES_SUCCESS;

} // namespace

int get_status_for_err(int code)
{
  switch (code) {
  case RC_OK:
    return ES_SUCCESS;
  case RC_FILE_OPEN_FAILED:
  case RC_FILE_EXISTS_EXCL:
  case RC_FILE_WRITE_FAILED:
  case RC_BODY_FILE_MISSING:
  case RC_UNLINK_FAILED:
  case RC_CLOSE_FAILED:
    return ES_IO;
  case RC_NONE:
  case RC_HOST_UNRESOLVED:
  case RC_CONNECT_FAILED:
  case RC_TLS_CONNECT_FAILED:
  case RC_CONNECT_FATAL:
  case RC_NET_WRITE_FAILED: // the request could not be sent: the network, not the disk
  case RC_FTP_READ_FAILED:
  case RC_FTP_BAD_PASV_REPLY:
  case RC_TRIES_EXHAUSTED:
    return ES_NETWORK;
  case RC_CERT_INVALID:
    return ES_TLS_VERIFY;
  case RC_FTP_LOGIN_INCORRECT:
  case RC_FTP_LOGIN_REFUSED:
  case RC_AUTH_FAILED:
    return ES_AUTH;
  case RC_HTTP_NO_DATA:
  case RC_HTTP_HEAD_FAILED:
  case RC_HTTP_FRAMING_INVALID:
  case RC_CONTENT_DECODING_FAILED:
  case RC_AUTH_ATTR_MISSING:
    return ES_PROTOCOL;
  case RC_FTP_PORT_FAILED:
  case RC_FTP_LOCAL_SOCKET_FAILED:
  case RC_FTP_NO_SUCH_FILE:
  case RC_FTP_TYPE_FAILED:
  case RC_FTP_SERVER_ERROR:
  case RC_FTP_TRANSFER_INTERRUPTED:
  case RC_FTP_REST_FAILED:
  case RC_BAD_STATUS:
  case RC_FTP_PASV_UNSUPPORTED:
  case RC_RANGE_MISMATCH:
  case RC_NO_PATTERN_MATCH:
  case RC_PROXY_INVALID:
    return ES_SERVER;
  // Codes without a case land here, even RC_FTP_OK and RC_REDIRECTED; only RC_OK counts as
  // success.
  default:
    return ES_UNKNOWN;
  }
}

void inform_exit_status(int code)
{
  int category = get_status_for_err(code);
  if (category == ES_SUCCESS)
    return;
  int seen = final_exit_status.load();
  // Zero needs its own test, being below every failure. A failed exchange reloads seen, so the
  // comparison runs again: after 8, a 3 is stored, and a later 4 changes nothing.
  while ((seen == ES_SUCCESS || category < seen) &&
         !final_exit_status.compare_exchange_weak(seen, category)) {
  }
}

int get_exit_status()
{
  int status = final_exit_status.load();
  // Stored as 9, an unknown failure yields to any specific one; stored as 1 it would beat them
  // all.
  return status == ES_UNKNOWN ? ES_GENERIC : status;
}

void exit_status_reset()
{
  final_exit_status.store(ES_SUCCESS);
}
