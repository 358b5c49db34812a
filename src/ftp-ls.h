// Directory listings of FTP servers: the Unix long listing, the MS-DOS
// style listing of Windows servers and VMS directory output, parsed into
// entries; and the HTML index page written for a directory URL.
//   fileinfo_list l = ftp_parse_ls(".listing", sys_unix);
//   for (const fileinfo &f : l) ...
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits.h"
#include "ftp-basic.h"
#include "kelm.h"

struct url;

enum ftype { file_plain = 0, file_directory = 1, file_symlink = 2, file_other = 3 };
enum parsetype { precision_minutes = 0, precision_day = 1 };

// One listing entry. Names never hold "/" or NUL and are never "", "." or
// "..": the parsers drop such entries.
struct fileinfo {
  ftype type = file_plain;
  std::string name;
  wgint size = 0;          // 0 when unknown or too large
  time_t timestamp = -1;   // -1 when unknown
  parsetype time_precision = precision_day;
  int perms = 0;
  std::optional<std::string> link_target;
};
using fileinfo_list = std::vector<fileinfo>;

// Bounds on a listing: bytes parsed (the rest is ignored, with a message),
// the longest line taken (longer ones are dropped), entries kept.
inline constexpr wgint ftp_listing_max_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t ftp_listing_max_line = 8192;
inline constexpr std::size_t ftp_listing_max_entries = 200000;

// Parses the listing file written for a server of the given type. Empty
// when the file cannot be opened (with a message) or holds no entries.
// *cut (may be null) is set when a bound cut the listing short; the
// message saying so is printed here.
[[nodiscard]] fileinfo_list ftp_parse_ls(const char *file, stype system_type,
                                         bool *cut = nullptr);

// The parsers over a listing text, for the dispatch above and for tests;
// *cut (may be null) is set when entries beyond ftp_listing_max_entries
// were dropped.
[[nodiscard]] fileinfo_list ftp_parse_unix_ls(std::string_view text, bool fixed_perms,
                                              bool *cut = nullptr);
[[nodiscard]] fileinfo_list ftp_parse_winnt_ls(std::string_view text, bool *cut = nullptr);
[[nodiscard]] fileinfo_list ftp_parse_vms_ls(std::string_view text, bool *cut = nullptr);

// Whether a listing name may be used as a local name: false for "", ".",
// "..", and names holding "/" or NUL.
[[nodiscard]] bool ftp_safe_entry_name_p(std::string_view name);

// Writes the HTML index of list for the directory URL u into file (or the
// output document), never through a symbolic link at file itself; its
// directories must have been made (mkalldirs). RC_FTP_OK, or
// RC_FILE_OPEN_FAILED / RC_FILE_WRITE_FAILED with the message printed.
[[nodiscard]] result_code ftp_index(const char *file, const url &u, const fileinfo_list &list);
// The index page as text (what ftp_index writes).
[[nodiscard]] std::string ftp_index_text(const url &u, const fileinfo_list &list);
