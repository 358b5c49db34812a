// Result codes of retrieval operations and the exit status built from them.
// Every retrieval returns a result_code; inform_exit_status() folds each one
// into the process-wide status, keeping the smallest non-zero category.
// Owner: this module; thread-safe (every worker may record outcomes).
//   inform_exit_status(RC_BAD_STATUS); ... exit(get_exit_status());
#pragma once

enum result_code : int {
  RC_NONE = 0,
  RC_HOST_UNRESOLVED = 1,
  RC_CONNECT_FAILED = 3,
  RC_TLS_CONNECT_FAILED = 4,
  RC_CONNECT_FATAL = 5,
  RC_REDIRECTED = 6,
  RC_FTP_OK = 7,
  RC_FTP_LOGIN_INCORRECT = 8,
  RC_FTP_LOGIN_REFUSED = 9,
  RC_FTP_PORT_FAILED = 10,
  RC_FTP_LOCAL_SOCKET_FAILED = 11,
  RC_FTP_NO_SUCH_FILE = 12,
  RC_FTP_TYPE_FAILED = 13,
  RC_FTP_READ_FAILED = 14,
  RC_FTP_SERVER_ERROR = 15,
  RC_FTP_TRANSFER_INTERRUPTED = 16,
  RC_FTP_REST_FAILED = 17,
  RC_URL_INVALID = 18,
  RC_FILE_OPEN_FAILED = 19,
  RC_FILE_EXISTS_EXCL = 20,
  RC_FILE_WRITE_FAILED = 21,
  RC_HTTP_NO_DATA = 22,
  RC_HTTP_HEAD_FAILED = 23,
  RC_OK = 24,
  RC_DEPTH_EXCEEDED = 25,
  RC_BAD_STATUS = 26,
  RC_FTP_BAD_PASV_REPLY = 27,
  RC_FTP_PASV_UNSUPPORTED = 28,
  RC_ALREADY_COMPLETE = 30,
  RC_TRANSFER_FINISHED = 31,
  RC_TRIES_EXHAUSTED = 33,
  RC_BODY_FILE_MISSING = 34,
  RC_RANGE_MISMATCH = 35,
  RC_NO_PATTERN_MATCH = 36,
  RC_PROXY_INVALID = 37,
  RC_AUTH_FAILED = 38,
  RC_QUOTA_EXCEEDED = 39,
  RC_NET_WRITE_FAILED = 40,
  RC_TLS_INIT_FAILED = 41,
  RC_CERT_INVALID = 42,
  RC_UNLINK_FAILED = 43,
  RC_REDIRECTED_KEEP_METHOD = 44,
  RC_CLOSE_FAILED = 45,
  RC_AUTH_ATTR_MISSING = 46,
  RC_AUTH_ATTR_UNSUPPORTED = 47,
  RC_WARC_WRITE_FAILED = 48,
  RC_WARC_TEMP_OPEN_FAILED = 49,
  RC_WARC_TEMP_WRITE_FAILED = 50,
  // An answer whose framing cannot be trusted (lengths, transfer codings,
  // what follows an interim answer, heads or framing lines beyond their
  // bounds): deterministic, so not retried.
  RC_HTTP_FRAMING_INVALID = 51,
  // SIGINT or SIGTERM asked the run to end: each loop unwinds, no retry.
  RC_INTERRUPTED = 52,
  // A body whose content coding cannot be undone (malformed, cut short
  // inside a complete answer, decoding past the decoded-size bound, a range
  // of an encoded representation): deterministic, so not retried.
  RC_CONTENT_DECODING_FAILED = 53,
};

// The exit status of a run ended by a signal (SIGINT, SIGTERM): 128 plus
// the signal's number, as a shell reports a command the signal killed.
[[nodiscard]] constexpr int interrupted_exit_status(int sig) { return 128 + sig; }

// Exit-status categories; the value is the process exit status, except that
// ES_UNKNOWN is reported as 1.
enum exit_status : int {
  ES_SUCCESS = 0,
  ES_GENERIC = 1,
  ES_PARSE = 2,
  ES_IO = 3,
  ES_NETWORK = 4,
  ES_TLS_VERIFY = 5,
  ES_AUTH = 6,
  ES_PROTOCOL = 7,
  ES_SERVER = 8,
  ES_UNKNOWN = 9,
};

// The category of a result code; total: unlisted values give ES_UNKNOWN.
[[nodiscard]] int get_status_for_err(int code);

// Records one outcome: the smallest non-zero category ever seen wins.
void inform_exit_status(int code);

// The aggregated status, with ES_UNKNOWN reported as 1.
[[nodiscard]] int get_exit_status();

// Forgets every recorded outcome (for tests that run several sequences).
void exit_status_reset();
