// The FTP control connection: one command sent, its reply read and
// interpreted. Each operation takes the control descriptor and returns
// RC_FTP_OK or one of the FTP failure codes; replies are read with bounds
// and echoed under -S (the PASS argument never is).
//   result_code rc = ftp_login(csock, "anonymous", "-kelm@");
//   if (rc == RC_FTP_OK) rc = ftp_cwd(csock, "/pub");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "exits.h"
#include "host.h"
#include "kelm.h"

struct url;

// The account an FTP URL logs in with.
struct ftp_account {
  std::string user;
  std::string password;
  bool named = false; // a user was given; otherwise the anonymous login
};

// The URL's user and password, else the credentials file's, else the
// settings' (ftpuser or user, ftppassword or password), else anonymous.
[[nodiscard]] ftp_account ftp_credentials(const url &u);

// Server system type, from SYST.
enum stype { sys_unix = 0, sys_vms = 1, sys_winnt = 2, sys_macos = 3, sys_os400 = 4, sys_other = 5 };
// Unix flavour, from SYST.
enum ustype { unix_type_l8 = 0, unix_multinet = 1, unix_other = 2 };

// A multi-line reply longer than this many lines is not a reply.
inline constexpr int ftp_max_reply_lines = 1000;

// The command line sent for command and argument (may be null): CR and LF
// inside the argument become spaces, CR LF ends it.
[[nodiscard]] std::string ftp_request(std::string_view command, const char *argument);

// Reads one reply and stores its last line (without CR LF) in *line.
// RC_FTP_OK, or RC_FTP_READ_FAILED on end of stream, read error or time-out,
// a line longer than the line bound or more than ftp_max_reply_lines lines;
// errno is then ETIMEDOUT for a time-out, 0 for the end of the stream.
[[nodiscard]] result_code ftp_response(int fd, std::string *line);

// Reads the greeting, sends USER and PASS (or the S/Key answer to a
// challenge in the USER reply). *greeting (may be null) receives the
// server's greeting line.
[[nodiscard]] result_code ftp_login(int csock, const char *user, const char *password,
                                    std::string *greeting = nullptr);

// Active mode: opens a listening socket on the control connection's local
// address and announces it. On RC_FTP_OK *local_sock belongs to the caller;
// on failure it is closed and -1.
[[nodiscard]] result_code ftp_port(int csock, int *local_sock);
[[nodiscard]] result_code ftp_lprt(int csock, int *local_sock);
[[nodiscard]] result_code ftp_eprt(int csock, int *local_sock);

// Passive mode: the address and port the reply names. Numbers above 255 in
// the reply are RC_FTP_BAD_PASV_REPLY.
[[nodiscard]] result_code ftp_pasv(int csock, ip_address *addr, int *port);
[[nodiscard]] result_code ftp_lpsv(int csock, ip_address *addr, int *port);
// Extended passive mode: only the port; addr (the peer) decides "1" or "2".
[[nodiscard]] result_code ftp_epsv(int csock, const ip_address &addr, int *port);

[[nodiscard]] result_code ftp_type(int csock, char type);
[[nodiscard]] result_code ftp_cwd(int csock, const char *dir);
[[nodiscard]] result_code ftp_rest(int csock, wgint offset);
[[nodiscard]] result_code ftp_retr(int csock, const char *file);
// "NLST" (with file when not null); replies as RETR.
[[nodiscard]] result_code ftp_nlst(int csock, const char *file);
// "LIST -a" then "LIST" (each with file when not null) unless avoided;
// *list_a_used tells whether "LIST -a" was the command accepted.
[[nodiscard]] result_code ftp_list(int csock, const char *file, bool avoid_list_a,
                                   bool avoid_list, bool *list_a_used);
[[nodiscard]] result_code ftp_syst(int csock, stype *server_type, ustype *unix_type);
// *pwd is replaced by the directory of the reply.
[[nodiscard]] result_code ftp_pwd(int csock, std::string *pwd);
// *size is 0 when the server does not know (5xx) or the number overflows.
[[nodiscard]] result_code ftp_size(int csock, const char *file, wgint *size);

// The interpretation of one SYST reply line (the part of ftp_syst after
// reading it).
void ftp_parse_syst(std::string_view reply, stype *server_type, ustype *unix_type);

// The TYPE a URL's params ask for: "type=X" gives X upper-cased, except
// that the name list of "type=d" is read as text ("A"); anything else "I".
[[nodiscard]] char ftp_process_type(const std::optional<std::string> &params);
// Whether the params hold typecode d (RFC 1738): the URL asks for the name
// list (NLST) of a directory rather than a file.
[[nodiscard]] bool ftp_name_list_p(const std::optional<std::string> &params);
// The size announced as "(N bytes)" in a reply text, or 0.
[[nodiscard]] wgint ftp_expected_bytes(std::string_view reply);
