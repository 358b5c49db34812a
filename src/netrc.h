// The user's credentials file (~/.netrc): machine entries with login and
// password, read once per run on first use when the netrc setting is on.
// Thread-safe: the entries' owner reads the file once under its lock.
//   std::optional<std::string> user, pass;
//   search_netrc("example.com", &user, &pass, false);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest token taken from the file; longer ones are cut.
inline constexpr std::size_t netrc_token_max = 4096;
// Entries read from one file; further ones are ignored.
inline constexpr std::size_t netrc_entries_max = 10000;

struct netrc_entry {
  std::optional<std::string> host; // none for a default entry
  std::string login;
  std::optional<std::string> password;
};

// Fills in what *user and *password lack for host from the credentials file
// (see the .cpp for the rules); use_default lets a "default" entry apply
// (FTP does, HTTP does not). Nothing when the netrc setting is off.
void search_netrc(std::string_view host, std::optional<std::string> *user,
                  std::optional<std::string> *password, bool use_default);

// Reads a credentials file. Problems are warnings on standard error; an
// unreadable file gives no entries ("Cannot read" is printed).
[[nodiscard]] std::vector<netrc_entry> parse_netrc(const char *path);

// Forgets the entries read, so the next search reads the file again.
void netrc_cleanup();
