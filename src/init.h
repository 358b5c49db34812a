// The settings record `opt` and the startup-file command table. Every
// setting is named by a command; startup-file lines ("tries = 5"), -e
// commands and long options all go through the same table and handlers.
//   setoptval("tries", "5", "tries");   // as from --tries=5
// Field names follow the command that sets them; where several commands
// share a field, the comment names them all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelm.h"
#include "utils.h" // regex_ptr

using regex_compile_fn = regex_ptr (*)(const char *pattern);
using regex_match_fn = bool (*)(const kelm_regex *regex, const char *text);

enum keyfile_type { keyfile_pem = 0, keyfile_asn1 = 1 };
enum prefer_family_type { prefer_ipv4 = 0, prefer_ipv6 = 1, prefer_none = 2 };
enum regex_type { regex_type_pcre = 0, regex_type_posix = 1 };
// What Accept-Encoding asks for, and whether encoded bodies are saved
// decoded ("compression").
enum compression_type { compression_none = 0, compression_gzip = 1, compression_auto = 2 };
enum secure_protocol_type {
  secure_protocol_auto = 0,
  secure_protocol_sslv2 = 1,
  secure_protocol_sslv3 = 2,
  secure_protocol_tlsv1 = 3,
  secure_protocol_tlsv1_1 = 4,
  secure_protocol_tlsv1_2 = 5,
  secure_protocol_pfs = 6,
  secure_protocol_tlsv1_3 = 7,
};
enum restrict_os_type { restrict_unix = 0, restrict_windows = 1 };
enum restrict_case_type {
  restrict_no_case_restriction = 0,
  restrict_lowercase = 1,
  restrict_uppercase = 2,
};

// Text settings are unset (nullopt) until a command sets them; an empty
// value is a set, empty text. Lists are empty until a command appends.
using opt_string = std::optional<std::string>;

// The FTP password setting's default: what anonymous logins send.
inline constexpr const char default_ftp_password[] = "-kelm@";
// Most connections one file is fetched over at once (the segments setting).
inline constexpr int segments_max = 16;

// The most retrievals the parallel setting lets run at once.
inline constexpr int max_parallel = 64;
using opt_list = std::vector<std::string>;

struct options {
  int verbose = -1; // -1 until decided (entry code), then 0 or 1
  bool quiet = false;

  // Booleans.
  bool addhostdir = false;
  bool adjustextension = false; // "adjustextension", "htmlextension"
  bool alwaysrest = false;      // "continue", "alwaysrest"
  bool askpassword = false;
  bool authnochallenge = false;
  bool background = false;
  bool backupconverted = false;
  bool cache = false;
  bool checkcertificate = false;
  bool contentdisposition = false;
  bool contentonerror = false;
  bool convertlinks = false;
  bool cookies = false;
  bool debug = false;
  bool deleteafter = false;
  bool dirstruct = false;
  bool dirstruct_off = false; // dirstruct switched off explicitly (-nd)
  bool dnscache = false;
  bool followftp = false;
  bool forcehtml = false;
  bool frontierstatus = false; // print the shared crawl's counters and end
  bool glob = false;
  bool htmlify = false;
  bool httpkeepalive = false;
  bool httpsonly = false;
  bool ignorecase = false;
  bool ignorelength = false;
  bool inet4only = false;
  bool inet6only = false;
  bool iri = false;
  bool keepsessioncookies = false;
  bool netrc = false;
  bool noclobber = false;
  bool noconfig = false;
  bool noparent = false;
  bool pagerequisites = false;
  bool passiveftp = false;
  bool preservepermissions = false;
  bool protocoldirectories = false;
  bool randomwait = false;
  bool recursive = false;
  bool relativeonly = false;
  bool removelisting = false;
  bool reportspeed = false;
  bool retrsymlinks = false;
  bool retryconnrefused = false;
  bool robots = false;
  bool saveheaders = false;
  bool serverresponse = false;
  bool showalldnsentries = false;
  bool showprogress = false;
  bool spanhosts = false;
  bool spider = false;
  bool strictcomments = false;
  bool timestamping = false;
  bool trustservernames = false;
  bool unlink = false;
  bool useproxy = false;
  bool useservertimestamps = false;
  bool warccdx = false;
  bool warccompression = false;
  bool warcdigests = false;
  bool warckeeplog = false;

  // Numbers (32-bit, never negative when set by a command).
  int backups = 0;
  int cutdirs = 0;
  int dotsinline = 0;
  int dotspacing = 0;
  int maxredirect = 0;
  int segments = 0; // "segments": connections one file is fetched over, 1 to segments_max
  // Retrievals in flight at once (1 to max_parallel), and at once against
  // one host:port (0: as many as parallel; bounded by parallel).
  int parallel = 0;
  int parallelperhost = 0;
  int reclevel = 0; // 0 from "inf"; the entry code turns 0 into -1 (unlimited)
  int tries = 0;    // "tries", "numtries"; 0 is unlimited

  // Enumerations.
  int certificatetype = keyfile_pem;
  int privatekeytype = keyfile_pem;
  int preferfamily = prefer_none;
  int regextype = regex_type_posix;
  int secureprotocol = secure_protocol_auto;
  int compression = compression_auto;
  int restrict_os = restrict_unix;
  int restrict_case = restrict_no_case_restriction;
  bool restrict_control = false;
  bool restrict_nonascii = false;

  // Byte sizes; 0 means no limit.
  wgint dotbytes = 0;
  wgint limitrate = 0;
  wgint maxdecodedsize = 0; // 0: the default bound of the decoders
  wgint quota = 0;
  wgint startpos = -1; // -1: none
  wgint warcmaxsize = 0;

  // Times in seconds.
  double connecttimeout = 0;
  double dnstimeout = 0;
  double readtimeout = 0;
  double wait = 0;
  double waitretry = 0;
  double maxretrywait = 0; // bound on a server's Retry-After
  double frontierlease = 0; // how long a worker holds a URL of the shared crawl
  double frontieridle = 0;  // how long a worker waits for new seeds when it is done

  // Texts, file and directory names.
  opt_string acceptregex;
  opt_string base;
  opt_string bindaddress;
  opt_string bodydata;
  opt_string bodyfile;
  opt_string cacertificate;
  opt_string cadirectory;
  opt_string certificate;
  opt_string chooseconfig;
  opt_string defaultpage;
  opt_string dirprefix;
  opt_string dotstyle;
  opt_string egdfile;
  opt_string ftppassword; // "ftppassword", "ftppasswd", "passwd"
  opt_string frontier; // redis://[user:password@]HOST:PORT/NAME: the shared crawl
  opt_string ftpproxy;
  opt_string ftpuser; // "ftpuser", "login"
  opt_string httppassword; // "httppassword", "httppasswd"
  opt_string httpproxy;
  opt_string httpsproxy;
  opt_string httpuser;
  opt_string input;
  opt_string loadcookies;
  opt_string localencoding;
  opt_string logfile;
  opt_string method; // kept upper-cased
  opt_string outputdocument;
  opt_string password;
  opt_string postdata;
  opt_string postfile;
  opt_string privatekey;
  opt_string progress;
  opt_string proxypassword; // "proxypassword", "proxypasswd"
  opt_string proxyuser;
  opt_string randomfile;
  opt_string referer;
  opt_string report; // JSON Lines report of every URL, "-" for standard output
  opt_string rejectregex;
  opt_string remoteencoding;
  opt_string savecookies;
  opt_string user;
  opt_string useragent; // unset: built-in agent; empty: no User-Agent header
  opt_string warccdxdedup;
  opt_string warcfile;
  opt_string warctempdir;

  // Lists.
  opt_list accept;
  opt_list domains;
  opt_list excludedirectories;
  opt_list excludedomains;
  opt_list followtags;
  opt_list header; // extra request header lines
  opt_list ignoretags;
  opt_list includedirectories;
  opt_list noproxy;
  opt_list reject;
  opt_list retryonstatus; // HTTP statuses retried: "503" or a class "5xx"
  opt_list warcheader; // extra warcinfo lines

  // Compiled forms of acceptregex/rejectregex and the dialect's functions,
  // set by the entry code after all settings are read.
  regex_ptr accept_regex;
  regex_ptr reject_regex;
  regex_compile_fn regex_compiler = nullptr;
  regex_match_fn regex_matcher = nullptr;
};

// The settings record as the run reads it: start-up (defaults, the startup
// files, the command line and what the entry code derives from them) fills
// it through startup_options(); once that has settled it, nothing writes it.
// What one retrieval wants different travels in that retrieval's request.
extern const options &opt;
// The writable record, for start-up code only.
[[nodiscard]] options &startup_options();

// How one retrieval treats what it fetches, where a caller wants other
// than the settings say (the robots file is fetched afresh and kept
// whatever -N and --spider say for documents).
struct retrieval_mode {
  bool timestamping = false;
  bool spider = false;
};
// The mode the timestamping and spider settings give.
[[nodiscard]] retrieval_mode settings_retrieval_mode();

// The progress display's implementations, which the progress setting names.
inline constexpr const char *progress_implementation_names[] = {"dot", "bar"};
// Whether the part of text before the first ":" is a prefix of an
// implementation name ("b", "bar", "" for dots).
[[nodiscard]] bool valid_progress_implementation_p(const char *text);

// Fills opt with the built-in defaults (after zeroing it); reads "no_proxy"
// from the environment for the noproxy list.
void defaults();

// Reads the system startup file ("SYSTEM_KELMRC", else the built-in one)
// and then the user's (KELMRC, else ~/.kelmrc). Exits with status 2 when a
// file has a bad line, 1 when KELMRC names a missing file.
void initialize();

// Reads one startup file; true when every line was accepted. An unreadable
// file is reported on standard error and counts as success.
[[nodiscard]] bool run_kelmrc(const char *file);

enum parse_line_result {
  parse_ok = 0,
  parse_blank = 1,
  parse_bad_syntax = 2,
  parse_unknown_name = 3,
};

// Splits one startup-file line "name = value". On parse_ok, name (as
// written), value and the table index are stored; on parse_unknown_name
// only name (for the message); otherwise the outputs are left alone.
[[nodiscard]] parse_line_result parse_line(std::string_view line, std::string *name,
                                           std::string *value, int *index);

// Table index of a command name already stripped of "-" and "_", compared
// without regard to case; -1 when unknown.
[[nodiscard]] int command_by_name(std::string_view name);

// Runs the handler of command index with the value; name is what the user
// wrote (shown in messages). False after the handler printed its message.
[[nodiscard]] bool setval_internal(int index, const char *name, const char *value);
// As setval_internal, then expands a leading "~/" of a file or directory
// value with the home directory. For startup files only.
[[nodiscard]] bool setval_internal_tilde(int index, const char *name, const char *value);

// Command-line entry: sets command to value, with "--option_name" shown in
// messages; exits with status 2 when the value is rejected.
void setoptval(const char *command, const char *value, const char *option_name);

// Runs one -e command ("name = value"); exits with status 2 when it is not
// a valid line of a known command or its value is rejected.
void run_command(const char *text);

// The home directory ("HOME", else the password database), cached after
// the first lookup; nullopt when neither gives one.
[[nodiscard]] std::optional<std::string> home_dir();

// The file named by "KELMRC" when set and not empty; exits with status 1
// when that file does not exist.
[[nodiscard]] std::optional<std::string> kelmrc_env_file_name();
// ~/.kelmrc when the home directory is known (the file may not exist).
[[nodiscard]] std::optional<std::string> kelmrc_user_file_name();
// The user startup file to read: the KELMRC file, else ~/.kelmrc if it
// exists; nullopt when there is none.
[[nodiscard]] std::optional<std::string> kelmrc_file_name();

// End of run: runs the clean-up hooks (WARC close), closes the log and the
// output document (recording RC_CLOSE_FAILED when that close fails).
void cleanup();

// Functions cleanup() calls first, in registration order; modules whose
// output must be finished before the log closes (the WARC writer) register
// here, so this module needs no link to them.
using cleanup_hook_fn = void (*)();
void cleanup_hooks_add(cleanup_hook_fn hook);

// The value parser behind a command.
enum class cmd_kind : unsigned char {
  boolean,
  number,
  number_inf,
  bytes,
  bytes_sum,
  time,
  string,
  string_nonempty,
  string_uppercase,
  file,
  directory,
  vector,
  directory_vector,
  cert_type,
  parallel_count, // a number from 1 to max_parallel
  spec_compression,
  spec_dirstruct,
  spec_header,
  spec_htmlify,
  spec_mirror,
  spec_prefer_family,
  spec_progress,
  spec_recursive,
  spec_regex_type,
  spec_report_speed,
  spec_restrict_file_names,
  spec_retry_on_status,
  spec_secure_protocol,
  spec_segments,
  spec_timeout,
  spec_useragent,
  spec_verbose,
  spec_warc_header,
};

// The field a command sets; monostate for the special handlers that know
// their fields themselves.
using command_field =
    std::variant<std::monostate, bool options::*, int options::*, wgint options::*,
                 double options::*, opt_string options::*, opt_list options::*>;

struct command {
  const char *name; // lower case, no "-" or "_"
  cmd_kind kind;
  command_field field;
};

// The command table, sorted by name (155 rows); static storage.
[[nodiscard]] std::span<const command> command_table();
