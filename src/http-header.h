// The HTTP wire layer: request heads built as ordered header lists and
// written to a connection (with masked copies for the debug log and WARC),
// response heads read off a connection without touching the body, split into
// lines and searched for headers; the parsers of single header values
// (Content-Range, Content-Disposition, dates); skipping short unwanted
// bodies; and the one kept-alive connection shared between transactions.
//   auto req = request_new("GET", "/index.html");
//   request_set_header(*req, "Host", "example.com");
//   if (request_send(*req, fd, nullptr) < 0) ...
//   auto head = read_http_response_head(fd);
//   auto resp = resp_new(std::move(*head));
//   int code = resp_status(*resp, &message);
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm.h"

// ---------------------------------------------------------------- requests

// One request header. The request owns copies of both texts, so the caller
// never has to keep a name or value alive after setting it.
struct header_field {
  std::string name;
  std::string value;
};

struct request {
  const char *method = nullptr; // borrowed: a constant or the method setting
  std::string target;           // path+query, absolute URL, or host:port
  std::vector<header_field> headers; // in insertion order, names unique
};
using request_ptr = std::unique_ptr<request>;

// A request with no headers. method is borrowed and must outlive the request.
[[nodiscard]] request_ptr request_new(const char *method, std::string target);
[[nodiscard]] const char *request_method(const request &req);
// Changes method (borrowed) and target of a request being built.
void request_set_method(request &req, const char *method, std::string target);

// Adds a header, or replaces the value of the one whose name compares equal
// (ASCII case-insensitively) in place, keeping its position; the new name's
// spelling is taken. A null value (or an empty optional) changes nothing.
void request_set_header(request &req, std::string_view name, const char *value);
void request_set_header(request &req, std::string_view name, std::string value);
void request_set_header(request &req, std::string_view name,
                        const std::optional<std::string> &value);
// One line of the header setting, "Name: value". Text without a colon is
// ignored; the value starts after the colon and any following whitespace and
// may be empty.
void request_set_user_header(request &req, std::string_view text);
// Removes the first header named name; returns whether one was removed.
bool request_remove_header(request &req, std::string_view name);

// Which copy of a request head to build: the one that goes on the wire; the
// archive copy (WARC), with Authorization and Proxy-Authorization values
// replaced by secret_mask; the debug-log copy, with Cookie values masked too.
enum class head_copy { wire, archive, log };

// The request head in the form asked for.
[[nodiscard]] std::string request_serialize(const request &req, head_copy form);

// Writes the head to fd (time-out: the readtimeout setting). With the debug
// setting the masked head goes to the debug log. On success the masked head
// is appended to copy_file when given. Returns the write result (negative on
// failure, after "Failed writing HTTP request: %s.\n"), or
// body_copy_write_error when the copy fell short.
[[nodiscard]] int request_send(const request &req, int fd, FILE *copy_file);

// Sends exactly size bytes of the file at path as the request body, copying
// them to copy_file when given. 0 on success, or the body codes of body.h:
// body_read_error on a write failure to the connection,
// body_copy_write_error when the copy fell short, body_write_error when the
// file cannot be opened or read (EINVAL when it is shorter than size).
[[nodiscard]] int body_file_send(int fd, const char *path, wgint size, FILE *copy_file);
// The same from an open file, read from its start.
[[nodiscard]] int body_stream_send(int fd, FILE *source, wgint size, FILE *copy_file);

// --------------------------------------------------------------- responses

// The largest response head accepted, and the first buffer size.
inline constexpr int http_response_head_max = 65536;
inline constexpr int http_response_head_hint = 512;

// Reads one response head, consuming exactly its bytes (the body stays in
// the connection). Empty when the peer does not speak HTTP/1.x (everything
// is body). None with errno 0 when the peer closed before sending anything,
// EPROTO when it closed in the middle of the head, ENOMEM when no end of
// head came within http_response_head_max bytes, or the read error
// otherwise.
[[nodiscard]] std::optional<std::string> read_http_response_head(int fd);

// The end-of-head detector for fd_read_hunk: start is the whole buffer,
// peeked the new data of length peeklen. Returns the position just past the
// head within the buffer, or null when the head is not complete yet.
// CR LF CR LF, LF CR LF and LF LF end a head; a first read that does not
// begin with "HTTP" returns start (an HTTP/0.9 reply has no head).
const char *response_head_terminator(const char *start, const char *peeked, int peeklen);

// A parsed response head. Owns its head text; the line table holds offsets
// into it: the status line, each header line (continuation lines included),
// the line that ended the head (or the text's end), then npos. An empty head
// has no table.
struct response {
  std::string head;
  std::vector<std::size_t> lines;
};
using response_ptr = std::unique_ptr<response>;

[[nodiscard]] response_ptr resp_new(std::string head);

// Finds the first header line at index >= max(start, 1) named name
// (case-insensitive; "Name:" exactly, no space before the colon). Returns
// its index and sets *value (a view into resp.head, leading and trailing
// whitespace removed, continuation lines included), or -1. Walk repeated
// headers by calling again with the index plus one.
[[nodiscard]] int resp_header_locate(const response &resp, std::string_view name, int start,
                                     std::string_view *value);
// The first match; whether one was found. value may be null.
[[nodiscard]] bool resp_header_get(const response &resp, std::string_view name,
                                   std::string_view *value);
// Copies the first match's value into buf, cut to size - 1 bytes and
// NUL-terminated; size 0 only reports presence. Returns whether it exists.
bool resp_header_copy(const response &resp, std::string_view name, char *buf, std::size_t size);
// A copy of the first match's value, or none.
[[nodiscard]] std::optional<std::string> resp_header_strdup(const response &resp,
                                                            std::string_view name);
// The status code, or -1 for a malformed status line; an empty head gives
// 200 and "No headers, assuming HTTP/0.9". message (optional) receives the
// reason phrase, trimmed.
[[nodiscard]] int resp_status(const response &resp, std::string *message);
// Logs the status and header lines (not the terminating empty line), each
// after prefix, with non-printable characters escaped.
void print_server_response(const response &resp, const char *prefix);

// ----------------------------------------------------------- header values

// Parses "bytes first-last/length" (the unit and its colon are optional;
// "*" as length gives -1). Returns false when the value does not parse or a
// number is out of range.
[[nodiscard]] bool parse_content_range(std::string_view value, wgint *first, wgint *last,
                                       wgint *entity_length);

// The shape of a parameter name, as RFC 2231 continuations use it.
enum rfc2231_kind {
  rfc2231_none = 0,    // no asterisk
  rfc2231_plain = 1,   // one asterisk, not at the end: filename*0
  rfc2231_encoded = 2, // filename*, filename*1*: charset'lang'%XX value
};

// Extracts the next name[=value] parameter from *cursor, which advances past
// it and its separator. name and *value are views into the text; an empty
// optional value means a parameter without "=". Quoted values end at the
// next double quote (with quoted_pairs, a backslash takes the next
// character into the value: the view keeps the backslashes); text between
// it and the separator is ignored. RFC 2231 names are cut at their first
// "*"; encoded values lose their charset'language' prefix and set
// *is_url_encoded; *kind (when given) tells the name's RFC 2231 form.
// Returns false at the end of the text or on a syntax error.
[[nodiscard]] bool extract_param(std::string_view *cursor, std::string_view *name,
                                 std::optional<std::string_view> *value, char separator,
                                 bool *is_url_encoded, rfc2231_kind *kind = nullptr,
                                 bool quoted_pairs = false);
rfc2231_kind modify_param_name(std::string_view *name);
void modify_param_value(std::string_view *value, rfc2231_kind kind);
// Appends value to *file_name, URL-unescaping the appended part when encoded.
void append_value_to_filename(std::string *file_name, std::string_view value,
                              bool is_url_encoded);

// The longest Content-Disposition value examined (the transaction copies
// at most this much).
inline constexpr std::size_t content_disposition_max = 511;

// The file name of a Content-Disposition value: every "filename" parameter
// (RFC 2231 continuations and encodings included) joined, unescaped, then
// cut after the last "/" or "\". Returns false, leaving *file_name alone,
// when there is none or when the result is unsafe as a local name (empty,
// beginning with ".", or holding control bytes); the caller then names the
// file after the URL.
[[nodiscard]] bool parse_content_disposition(std::string_view value, std::string *file_name);

// Seconds since the epoch of an HTTP date in RFC 1123, RFC 850, asctime or
// "Sun, 06-Nov-1994 08:49:37" form, taken as UTC; -1 when it does not parse.
// Independent of the locale.
[[nodiscard]] std::time_t http_atotm(const char *time_string);
// Whether what follows a parsed date is acceptable: optional whitespace,
// then the end, "GMT", or a numeric zone ("+" or "-" and a digit).
[[nodiscard]] bool check_end(const char *p);

// Bodies larger than this are not skipped (the connection is closed
// instead); they are read in pieces of http_skip_piece bytes.
inline constexpr wgint http_skip_threshold = 4096;
inline constexpr int http_skip_piece = 512;

// Reads and discards a body of length bytes or a chunked body (length
// ignored, may be -1) so that the connection can be reused. Returns whether
// it is still usable: false when the body is longer than
// http_skip_threshold (a chunked one included), when its end is only marked
// by the end of the stream (length -1, not chunked), on a read error or an
// early end.
[[nodiscard]] bool skip_short_body(int fd, wgint length, bool chunked);

// ----------------------------------------------------- persistent connection

// The connection is the calling worker's (current_connections().pconn and
// pconn_active, worker-connections.h); these functions are the only ones
// that open or end its registration.

// Keeps fd for reuse under host:port. Registering the already registered
// descriptor changes nothing; another registered connection is invalidated
// first.
void register_persistent(const char *host, int port, int fd, bool ssl);
// Closes the registered connection (fd_close) and clears the record; does
// nothing when none is registered.
void invalidate_persistent();
// Whether fd is the registered connection.
[[nodiscard]] bool persistent_is_registered(int fd);
// Whether the registered connection can serve host:port (ssl as given).
// Another host name shares a plain connection when it resolves to the
// connection's peer address, but never one that carries connection-bound
// authentication (NTLM). Sets *host_lookup_failed when host does not
// resolve. A connection found closed or with pending data is invalidated.
[[nodiscard]] bool persistent_available_p(const char *host, int port, bool ssl,
                                          bool *host_lookup_failed);
