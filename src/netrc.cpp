// The credentials file: a token grammar of machine/default entries with
// login, password, account and macdef.
#include "netrc.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "init.h"
#include "kelm.h"
#include "log.h"
#include "utils.h"

namespace {

// Lines longer than this are cut: a credentials line is short, and the cut
// keeps a hostile file from growing one string without limit.
constexpr std::size_t netrc_line_max = 65536;

std::vector<netrc_entry> netrc_list;
bool netrc_read = false;

bool blank_p(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Splits one line into tokens: "#" at a token's start ends the line, a
// double quote runs to the next one, a backslash takes the next character
// literally; the character after a closing quote is its separator.
std::vector<std::string> tokenize(const std::string &line)
{
  std::vector<std::string> tokens;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && blank_p(line[i]))
      ++i;
    if (i >= n || line[i] == '#')
      break;
    std::string tok;
    auto put = [&tok](char c) {
      if (tok.size() < netrc_token_max)
        tok += c;
    };
    if (line[i] == '"') {
      ++i;
      while (i < n && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < n)
          ++i;
        put(line[i++]);
      }
      if (i < n)
        ++i; // the closing quote
      if (i < n)
        ++i; // and the separator after it
    } else {
      while (i < n && !blank_p(line[i])) {
        if (line[i] == '\\' && i + 1 < n)
          ++i;
        put(line[i++]);
      }
    }
    tokens.push_back(std::move(tok));
  }
  return tokens;
}

enum class want { keyword, machine, login, password, account };

} // namespace

std::vector<netrc_entry> parse_netrc(const char *path)
{
  std::vector<netrc_entry> list;
  std::ifstream in(path);
  if (!in) {
    int e = errno;
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, path, std::strerror(e));
    return list;
  }

  netrc_entry current;
  bool have_current = false;
  bool login_seen = false;
  auto finish = [&]() {
    // An entry without a login supplies nothing.
    if (have_current && login_seen && list.size() < netrc_entries_max)
      list.push_back(std::move(current));
    current = netrc_entry{};
    have_current = false;
    login_seen = false;
  };

  want expect = want::keyword;
  const char *expect_name = nullptr;
  bool macro = false;
  int line_number = 0;
  std::string line;
  while (read_bounded_line(in, line, netrc_line_max)) {
    ++line_number;
    if (macro) {
      bool blank = true;
      for (char c : line)
        if (!blank_p(c))
          blank = false;
      if (blank)
        macro = false;
      continue;
    }
    for (std::string &tok : tokenize(line)) {
      if (expect != want::keyword) {
        want what = expect;
        expect = want::keyword;
        if (what == want::machine) {
          finish();
          have_current = true;
          current.host = std::move(tok);
          continue;
        }
        if (!have_current) {
          std::fprintf(stderr, _("%s: %s:%d: warning: %s token appears before any machine name\n"),
                       exec_name, path, line_number, quote(expect_name));
          continue;
        }
        if (what == want::login) {
          current.login = std::move(tok);
          login_seen = true;
        } else if (what == want::password) {
          current.password = std::move(tok);
        }
        continue;
      }
      if (tok == "default") {
        finish();
        have_current = true;
      } else if (tok == "macdef") {
        macro = true;
        break;
      } else if (tok == "account") {
        expect = want::account;
        expect_name = "account";
      } else if (tok == "login") {
        expect = want::login;
        expect_name = "login";
      } else if (tok == "machine") {
        expect = want::machine;
        expect_name = "machine";
      } else if (tok == "password") {
        expect = want::password;
        expect_name = "password";
      } else {
        // The token is not printed: a misplaced one is often a password.
        std::fprintf(stderr, _("%s: %s:%d: unknown token\n"), exec_name, path, line_number);
      }
    }
  }
  finish();
  return list;
}

void search_netrc(std::string_view host, std::optional<std::string> *user,
                  std::optional<std::string> *password, bool use_default)
{
  if (!opt.netrc)
    return;
  if (!netrc_read) {
    netrc_read = true;
    if (std::optional<std::string> home = home_dir()) {
      std::string path = *home + "/.netrc";
      if (file_exists_p(path.c_str()))
        netrc_list = parse_netrc(path.c_str());
    }
  }
  if (netrc_list.empty() || (*user && *password))
    return;

  const netrc_entry *found = nullptr;
  for (const netrc_entry &e : netrc_list) {
    if (e.host && ascii::equal_nocase(*e.host, host)) {
      found = &e;
      break;
    }
  }
  if (found) {
    if (*user) {
      // The password belongs to the file's login only.
      if (found->login == **user)
        *password = found->password;
      else
        password->reset();
    } else {
      *user = found->login;
      if (found->password)
        *password = found->password;
    }
    return;
  }
  if (!use_default || *user)
    return;
  for (const netrc_entry &e : netrc_list) {
    if (!e.host) {
      *user = e.login;
      if (!*password)
        *password = e.password;
      return;
    }
  }
}

void netrc_cleanup()
{
  netrc_list.clear();
  netrc_read = false;
}
