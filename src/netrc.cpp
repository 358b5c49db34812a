// The credentials file: a token grammar of machine/default entries with
// login, password, account and macdef.
#include "netrc.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#include "init.h"
#include "kelm.h"
#include "log.h"
#include "utils.h"

namespace {

// Lines longer than this are cut: a credentials line is short, and the cut
// keeps a hostile file from growing one string without limit.
constexpr std::size_t netrc_line_max = 65536;

// Owner of the entries read: the file is read once, under the lock (a
// worker asking meanwhile waits for it); the entries are then only read,
// until netrc_cleanup.
std::mutex netrc_lock;
std::vector<netrc_entry> netrc_list;
bool netrc_read = false;

const std::vector<netrc_entry> &read_netrc_once()
{
  std::lock_guard held(netrc_lock);
  if (!netrc_read) {
    netrc_read = true;
    if (std::optional<std::string> home = home_dir()) {
      std::string path = *home + "/.netrc";
      if (file_exists_p(path.c_str()))
        netrc_list = parse_netrc(path.c_str());
    }
  }
  return netrc_list;
}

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

// The reading of one credentials file: the entries so far, the one being
// filled, and what the next token is (a keyword, or the value of one).
class netrc_reader {
public:
  explicit netrc_reader(const char *path) : path_(path) {}

  void line(const std::string &text)
  {
    ++line_number_;
    if (macro_) {
      // A macro definition runs to the next blank line.
      bool blank = true;
      for (char c : text)
        if (!blank_p(c))
          blank = false;
      if (blank)
        macro_ = false;
      return;
    }
    for (std::string &tok : tokenize(text))
      if (expect_ != want::keyword)
        value(std::move(tok));
      else if (!keyword(tok))
        break;
  }

  std::vector<netrc_entry> finish()
  {
    end_entry();
    return std::move(list_);
  }

private:
  void end_entry()
  {
    // An entry without a login supplies nothing.
    if (have_current_ && login_seen_ && list_.size() < netrc_entries_max)
      list_.push_back(std::move(current_));
    current_ = netrc_entry{};
    have_current_ = false;
    login_seen_ = false;
  }

  void value(std::string tok)
  {
    want what = expect_;
    expect_ = want::keyword;
    if (what == want::machine) {
      end_entry();
      have_current_ = true;
      current_.host = std::move(tok);
      return;
    }
    if (!have_current_) {
      std::fprintf(stderr, _("%s: %s:%d: warning: %s token appears before any machine name\n"),
                   exec_name, path_, line_number_, quote(expect_name_));
      return;
    }
    if (what == want::login) {
      current_.login = std::move(tok);
      login_seen_ = true;
    } else if (what == want::password) {
      current_.password = std::move(tok);
    }
  }

  // False when the rest of the line is not read (a macro begins).
  bool keyword(const std::string &tok)
  {
    static constexpr std::pair<const char *, want> valued[] = {
        {"account", want::account},
        {"login", want::login},
        {"machine", want::machine},
        {"password", want::password},
    };
    if (tok == "default") {
      end_entry();
      have_current_ = true;
      return true;
    }
    if (tok == "macdef") {
      macro_ = true;
      return false;
    }
    for (const auto &[name, what] : valued)
      if (tok == name) {
        expect_ = what;
        expect_name_ = name;
        return true;
      }
    // The token is not printed: a misplaced one is often a password.
    std::fprintf(stderr, _("%s: %s:%d: unknown token\n"), exec_name, path_, line_number_);
    return true;
  }

  const char *path_;
  std::vector<netrc_entry> list_;
  netrc_entry current_;
  bool have_current_ = false;
  bool login_seen_ = false;
  want expect_ = want::keyword;
  const char *expect_name_ = nullptr;
  bool macro_ = false;
  int line_number_ = 0;
};

} // namespace

std::vector<netrc_entry> parse_netrc(const char *path)
{
  std::ifstream in(path);
  if (!in) {
    int e = errno;
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, path, std::strerror(e));
    return {};
  }
  netrc_reader reader(path);
  std::string line;
  while (read_bounded_line(in, line, netrc_line_max))
    reader.line(line);
  return reader.finish();
}

void search_netrc(std::string_view host, std::optional<std::string> *user,
                  std::optional<std::string> *password, bool use_default)
{
  if (!opt.netrc)
    return;
  const std::vector<netrc_entry> &entries = read_netrc_once();
  if (entries.empty() || (*user && *password))
    return;

  const netrc_entry *found = nullptr;
  for (const netrc_entry &e : entries) {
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
  for (const netrc_entry &e : entries) {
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
  std::lock_guard held(netrc_lock);
  netrc_list.clear();
  netrc_read = false;
}
