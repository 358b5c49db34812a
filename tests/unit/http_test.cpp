#include "http.h"
#include "decode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "http-auth.h"
#include "http-header.h"
#include "init.h"
#include "log.h"
#include "url.h"

#include "../tools/net_test_support.h"

namespace {

using net_test::script_server;

// ------------------------------------------------------ pure decisions

struct action_case {
  result_code rc;
  http_loop_action action;
};

TEST(HttpLoopAction, EveryResultOfTheTransactionHasItsAction)
{
  const action_case cases[] = {
      {RC_CONNECT_FAILED, http_loop_action::retry},
      {RC_FILE_EXISTS_EXCL, http_loop_action::retry},
      {RC_HTTP_NO_DATA, http_loop_action::retry},
      {RC_HTTP_HEAD_FAILED, http_loop_action::retry},
      {RC_RANGE_MISMATCH, http_loop_action::retry},
      {RC_NET_WRITE_FAILED, http_loop_action::retry},
      {RC_FILE_OPEN_FAILED, http_loop_action::report_return},
      {RC_FILE_WRITE_FAILED, http_loop_action::report_return},
      {RC_AUTH_ATTR_MISSING, http_loop_action::report_return},
      {RC_AUTH_FAILED, http_loop_action::report_return},
      {RC_WARC_WRITE_FAILED, http_loop_action::report_return},
      {RC_WARC_TEMP_OPEN_FAILED, http_loop_action::report_return},
      {RC_WARC_TEMP_WRITE_FAILED, http_loop_action::report_return},
      {RC_TLS_CONNECT_FAILED, http_loop_action::report_return},
      {RC_UNLINK_FAILED, http_loop_action::report_return},
      {RC_HOST_UNRESOLVED, http_loop_action::return_code},
      {RC_CONNECT_FATAL, http_loop_action::return_code},
      {RC_BODY_FILE_MISSING, http_loop_action::return_code},
      {RC_PROXY_INVALID, http_loop_action::return_code},
      {RC_TLS_INIT_FAILED, http_loop_action::return_code},
      {RC_CERT_INVALID, http_loop_action::return_code},
      {RC_AUTH_ATTR_UNSUPPORTED, http_loop_action::return_code},
      {RC_HTTP_FRAMING_INVALID, http_loop_action::return_code},
      {RC_REDIRECTED, http_loop_action::redirect},
      {RC_REDIRECTED_KEEP_METHOD, http_loop_action::redirect},
      {RC_ALREADY_COMPLETE, http_loop_action::already_done},
      {RC_TRANSFER_FINISHED, http_loop_action::finished},
  };
  for (const action_case &c : cases) {
    EXPECT_EQ(http_loop_action_for(c.rc), c.action) << "code " << c.rc;
    // Exactly the reporting codes have a message.
    EXPECT_EQ(http_loop_failure_message(c.rc) != nullptr,
              c.action == http_loop_action::report_return)
        << "code " << c.rc;
  }
  EXPECT_STREQ(http_loop_failure_message(RC_AUTH_FAILED),
               "Username/Password Authentication Failed.\n");
  EXPECT_STREQ(http_loop_failure_message(RC_FILE_WRITE_FAILED), "Cannot write to %s (%s).\n");
}

struct head_first_case {
  bool spider, contentdisposition, alwaysrest, timestamping, exists, head;
};

TEST(HttpLoop, PreliminaryHeadOnlyWhenSomethingNeedsIt)
{
  const head_first_case cases[] = {
      {false, false, false, false, false, false}, // plain download
      {true, false, false, false, false, true},   // spider
      {false, true, false, false, false, false},  // content-disposition alone
      {false, true, true, false, false, true},    // ... with continue
      {false, false, true, false, true, false},   // continue alone
      {false, false, false, true, false, false},  // -N, no local file
      {false, false, false, true, true, true},    // -N, local file
      {false, true, false, true, false, true},    // -N with content-disposition
  };
  for (const head_first_case &c : cases)
    EXPECT_EQ(http_send_head_first(c.spider, c.contentdisposition, c.alwaysrest,
                                   c.timestamping, c.exists),
              c.head)
        << c.spider << c.contentdisposition << c.alwaysrest << c.timestamping << c.exists;
}

TEST(HttpBasic, EncodesUserColonPassword)
{
  EXPECT_EQ(basic_authentication_encode("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_authentication_encode("u", ""), "Basic dTo=");
}

TEST(HttpBasic, KnownSchemesAreWholeWords)
{
  const std::pair<const char *, bool> cases[] = {
      {"Basic realm=\"x\"", true}, {"basic", true},         {"BASIC\trealm=x", true},
      {"Basically", false},        {"Negotiate", false},    {"", false},
      {"Digest realm=\"r\"", true}, {"NTLM", true},        {"NTLMv2", false},
  };
  for (auto [text, known] : cases)
    EXPECT_EQ(known_authentication_scheme_p(text), known) << text;
}

TEST(HttpBasic, OriginKeyCarriesSchemeHostAndPort)
{
  auto a = url_parse("http://Example.COM/x", nullptr, true).url;
  auto b = url_parse("https://example.com/x", nullptr, true).url;
  auto c = url_parse("http://[::1]:8080/", nullptr, true).url;
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(http_origin_key(*a), "http://example.com:80");
  EXPECT_EQ(http_origin_key(*b), "https://example.com:443");
  EXPECT_EQ(http_origin_key(*c), "http://[::1]:8080");
}

// ------------------------------------------------------ local names

class TempDirTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    startup_options().verbose = 1;
    char tmpl[] = "/tmp/kelm-http-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    log_init((dir_ + "/log").c_str(), false);
  }
  void TearDown() override
  {
    http_cleanup();
    log_init(nullptr, false);
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    defaults();
  }
  static void write_file(const std::string &name, const std::string &content)
  {
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string read_file(const std::string &name)
  {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string log_text() const
  {
    logflush();
    return read_file(dir_ + "/log");
  }

  std::string dir_;
  char old_cwd_[4096] = {};
};

using HttpExtension = TempDirTest;

TEST_F(HttpExtension, AppendsOnlyWhenTheSuffixDiffers)
{
  struct ext_case {
    const char *name, *ext, *existing, *result;
    bool added;
  };
  const ext_case cases[] = {
      {"page.HTM", ".html", nullptr, "page.HTM", false},
      {"page.html", ".html", nullptr, "page.html", false},
      {"page.php", ".html", nullptr, "page.php.html", true},
      {"page.php", ".html", "page.php.html", "page.php.1.html", true},
      {"style", ".css", nullptr, "style.css", true},
      {"style.CSS", ".css", nullptr, "style.CSS", false},
  };
  for (const ext_case &c : cases) {
    if (c.existing)
      write_file(c.existing, "x");
    http_fetch_state hs;
    hs.local_name = c.name;
    document_flags doc;
    ensure_extension(hs, c.ext, doc);
    EXPECT_EQ(*hs.local_name, c.result) << c.name;
    EXPECT_EQ(doc.added_ext, c.added) << c.name;
    if (c.existing)
      unlink(c.existing);
  }
}

TEST_F(HttpExtension, ExistingFileReportKeepsHtmlParseable)
{
  document_flags html;
  get_file_flags("index.html", html);
  EXPECT_TRUE(html.retrieved);
  EXPECT_TRUE(html.html);
  document_flags other;
  get_file_flags("data.bin", other);
  EXPECT_TRUE(other.retrieved);
  EXPECT_FALSE(other.html);
  EXPECT_FALSE(other.css || other.added_ext || other.head_only || other.send_nocache);
  EXPECT_NE(log_text().find("already there; not retrieving."), std::string::npos);
}

// ------------------------------------------------------ one exchange

// The header names of a request head, in order.
std::vector<std::string> header_names(const std::string &head)
{
  std::vector<std::string> names;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    std::size_t colon = head.find(':', pos);
    std::size_t eol = head.find("\r\n", pos);
    if (colon == std::string::npos || eol == std::string::npos || colon > eol)
      break;
    names.push_back(head.substr(pos, colon - pos));
    pos = eol;
  }
  return names;
}

std::string header_value(const std::string &head, const std::string &name)
{
  std::size_t p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos)
    return "<absent>";
  p += name.size() + 4;
  return head.substr(p, head.find("\r\n", p) - p);
}

using HttpExchange = TempDirTest;

// http://127.0.0.1:<port of srv><path>
std::unique_ptr<url> server_url(const script_server &srv, const std::string &path,
                                const char *scheme = "http")
{
  return url_parse(std::string(scheme) + "://127.0.0.1:" + std::to_string(srv.port()) + path,
                   nullptr, true)
      .url;
}

// One exchange saving into name (already checked, as the loop leaves it).
result_code fetch_once(const url &u, http_fetch_state &hs, const std::string &name,
                       const url *proxy = nullptr)
{
  hs.local_name = name;
  hs.name_checked = true;
  hs.body = request_body_from_settings();
  document_flags doc;
  return gethttp(u, hs, doc, proxy, nullptr, 1);
}

struct head_case {
  const char *name;
  std::function<void()> settings;
  const char *referer;
  wgint restart;
  std::vector<std::string> names; // expected header names, in order
  std::vector<std::pair<std::string, std::string>> values;
};

TEST_F(HttpExchange, RequestHeadersInTheirOrder)
{
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const head_case cases[] = {
      {"plain", [] {}, nullptr, 0, {"User-Agent", "Accept", "Accept-Encoding", "Host", "Connection"},
       {{"Accept", "*/*"}, {"Accept-Encoding", accept_encoding_all()},
        {"Connection", "Keep-Alive"}}},
      {"compression_gzip", [] { startup_options().compression = compression_gzip; }, nullptr, 0,
       {"User-Agent", "Accept", "Accept-Encoding", "Host", "Connection"},
       {{"Accept-Encoding", "gzip"}}},
      {"compression_none", [] { startup_options().compression = compression_none; }, nullptr, 0,
       {"User-Agent", "Accept", "Host", "Connection"}, {}},
      {"user_accept_encoding", [] { startup_options().header = {"Accept-Encoding: br"}; }, nullptr, 0,
       {"User-Agent", "Accept", "Accept-Encoding", "Host", "Connection"},
       {{"Accept-Encoding", "br"}}},
      {"referer_first", [] {}, "http://r/", 0,
       {"Referer", "User-Agent", "Accept", "Accept-Encoding", "Host", "Connection"}, {{"Referer", "http://r/"}}},
      {"range", [] {}, nullptr, 1000, {"Range", "User-Agent", "Accept", "Accept-Encoding", "Host", "Connection"},
       {{"Range", "bytes=1000-"}, {"Accept-Encoding", "identity"}}},
      {"no_user_agent", [] { startup_options().useragent = ""; }, nullptr, 0,
       {"Accept", "Accept-Encoding", "Host", "Connection"}, {}},
      {"user_host_header_keeps_position", [] { startup_options().header = {"host: elsewhere", "X-A: 1"}; },
       nullptr, 0, {"User-Agent", "Accept", "Accept-Encoding", "host", "Connection", "X-A"},
       {{"host", "elsewhere"}}},
      {"no_keepalive", [] { startup_options().httpkeepalive = false; }, nullptr, 0,
       {"User-Agent", "Accept", "Accept-Encoding", "Host", "Connection"}, {{"Connection", "Close"}}},
      {"body_headers", [] { startup_options().method = "POST"; startup_options().bodydata = "a=1"; }, nullptr, 0,
       {"User-Agent", "Accept", "Accept-Encoding", "Host", "Connection", "Content-Type", "Content-Length"},
       {{"Content-Length", "3"}, {"Content-Type", "application/x-www-form-urlencoded"}}},
  };
  for (const head_case &c : cases) {
    defaults();
    startup_options().verbose = 1;
    c.settings();
    script_server srv({ok});
    auto u = server_url(srv, "/f");
    ASSERT_TRUE(u);
    http_fetch_state hs;
    hs.referring_url = c.referer;
    hs.restart_offset = c.restart;
    result_code rc = fetch_once(*u, hs, std::string("out-") + c.name);
    http_cleanup();
    EXPECT_NE(rc, RC_HTTP_NO_DATA) << c.name;
    auto reqs = srv.heads();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(header_names(reqs[0]), c.names) << c.name << "\n" << reqs[0];
    EXPECT_EQ(header_value(reqs[0], "Host") == "<absent>" ||
                  header_value(reqs[0], "Host") == "127.0.0.1:" + std::to_string(srv.port()),
              true)
        << c.name;
    for (const auto &[name, value] : c.values)
      EXPECT_EQ(header_value(reqs[0], name), value) << c.name;
  }
}

TEST_F(HttpExchange, ProxyGetsAbsoluteTargetWithoutUserInformation)
{
  script_server proxy({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"});
  auto u = url_parse("http://joe:secret@origin.invalid:8080/d/f?q=1", nullptr, true).url;
  auto p = url_parse("http://127.0.0.1:" + std::to_string(proxy.port()), nullptr, true).url;
  ASSERT_TRUE(u && p);
  http_fetch_state hs;
  EXPECT_EQ(fetch_once(*u, hs, "f", p.get()), RC_TRANSFER_FINISHED);
  auto reqs = proxy.heads();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")),
            "GET http://origin.invalid:8080/d/f?q=1 HTTP/1.1");
  EXPECT_EQ(header_value(reqs[0], "Host"), "origin.invalid:8080");
  EXPECT_EQ(header_value(reqs[0], "Proxy-Connection"), "Keep-Alive");
  // Credentials of the URL are answered to a challenge only.
  EXPECT_EQ(header_value(reqs[0], "Authorization"), "<absent>");
  EXPECT_EQ(read_file("f"), "x");
}

struct reply_case {
  const char *name;
  std::vector<std::string> replies;
  result_code rc;
  std::size_t requests;
  const char *saved; // content of the local file, or null for none
  wgint expected_length;
};

TEST_F(HttpExchange, ResponseHandling)
{
  const reply_case cases[] = {
      {"continue_then_ok",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
       RC_TRANSFER_FINISHED, 1, "abc", 3},
      {"chunked_wins_over_length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n"},
       RC_TRANSFER_FINISHED, 1, "hello", -1},
      {"negative_length_is_refused",
       {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc\x01" "CLOSE"},
       RC_HTTP_FRAMING_INVALID, 1, nullptr, -1},
      {"continue_then_no_status_line_is_refused",
       {"HTTP/1.1 100 Continue\r\n\r\nData Data\x01" "CLOSE"}, RC_HTTP_FRAMING_INVALID, 1,
       nullptr, -1},
      {"no_content_saves_nothing", {"HTTP/1.1 204 No Content\r\n\r\n"}, RC_TRANSFER_FINISHED, 1,
       nullptr, -1},
      {"partial_without_range_is_mismatch",
       {"HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc"}, RC_RANGE_MISMATCH, 1, nullptr,
       -1},
      {"unrequested_416_is_an_error",
       {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"},
       RC_TRANSFER_FINISHED, 1, nullptr, -1},
      {"redirect_308_keeps_method",
       {"HTTP/1.1 308 Permanent\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"},
       RC_REDIRECTED_KEEP_METHOD, 1, nullptr, -1},
      {"redirect_302", {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"},
       RC_REDIRECTED, 1, nullptr, -1},
      {"choices_with_location_redirects",
       {"HTTP/1.1 300 Choices\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}, RC_REDIRECTED, 1,
       nullptr, -1},
      {"choices_without_location_is_a_document",
       {"HTTP/1.1 300 Choices\r\nContent-Length: 4\r\n\r\nlist"}, RC_TRANSFER_FINISHED, 1,
       "list", 4},
      {"challenge_without_credentials", {"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic\r\n"
                                         "Content-Length: 0\r\n\r\n"},
       RC_AUTH_FAILED, 1, nullptr, -1},
      {"range_spanning_every_offset_is_ignored",
       {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9223372036854775807/*\r\n\r\nab"
        "\x01" "CLOSE"},
       RC_TRANSFER_FINISHED, 1, "ab", -1},
      {"malformed_status", {"HTTP/1.1 2x OK\r\n\r\n"}, RC_HTTP_HEAD_FAILED, 1, nullptr, -1},
      {"closed_before_answer", {"\x01" "CLOSE"}, RC_HTTP_NO_DATA, 1, nullptr, -1},
  };
  for (const reply_case &c : cases) {
    script_server srv(c.replies);
    auto u = server_url(srv, "/f");
    ASSERT_TRUE(u);
    http_fetch_state hs;
    std::string name = std::string("out-") + c.name;
    EXPECT_EQ(fetch_once(*u, hs, name), c.rc) << c.name;
    http_cleanup();
    EXPECT_EQ(srv.requests().size(), c.requests) << c.name;
    struct stat st {};
    if (c.saved) {
      EXPECT_EQ(read_file(name), c.saved) << c.name;
      EXPECT_EQ(hs.expected_length, c.expected_length) << c.name;
    } else {
      EXPECT_NE(stat(name.c_str(), &st), 0) << c.name << ": no file expected";
    }
  }
}

TEST_F(HttpExchange, BasicChallengeAnsweredAfterUnknownScheme)
{
  script_server srv({"HTTP/1.1 401 No\r\nWWW-Authenticate: Negotiate\r\n"
                     "WWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n",
                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  startup_options().user = "joe";
  startup_options().password = "pw";
  auto u = server_url(srv, "/f");
  ASSERT_TRUE(u);
  http_fetch_state hs;
  EXPECT_EQ(fetch_once(*u, hs, "f"), RC_TRANSFER_FINISHED);
  auto reqs = srv.heads();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(header_value(reqs[0], "Authorization"), "<absent>");
  EXPECT_EQ(header_value(reqs[1], "Authorization"), basic_authentication_encode("joe", "pw"));
  // Kept-alive: the answer went over the same connection.
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(read_file("f"), "ok");
  EXPECT_TRUE(basic_auth_host_known_p(http_origin_key(*u)));
}

TEST_F(HttpExchange, RefusedPreemptiveBasicIsNotRetried)
{
  script_server srv({"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n"});
  startup_options().user = "joe";
  startup_options().password = "pw";
  startup_options().authnochallenge = true;
  auto u = server_url(srv, "/f");
  ASSERT_TRUE(u);
  http_fetch_state hs;
  EXPECT_EQ(fetch_once(*u, hs, "f"), RC_AUTH_FAILED);
  auto reqs = srv.heads();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(header_value(reqs[0], "Authorization"), basic_authentication_encode("joe", "pw"));
}

TEST_F(HttpExchange, SettingsCredentialsStayWithTheirOrigin)
{
  script_server srv({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  startup_options().user = "joe";
  startup_options().password = "pw";
  startup_options().authnochallenge = true;
  auto given = server_url(srv, "/", "https");
  auto u = server_url(srv, "/f");
  ASSERT_TRUE(u && given);
  http_fetch_state hs;
  hs.origin_url = given.get(); // redirected from https to http
  EXPECT_EQ(fetch_once(*u, hs, "f"), RC_TRANSFER_FINISHED);
  auto reqs = srv.heads();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(header_value(reqs[0], "Authorization"), "<absent>");
}

TEST_F(HttpExchange, SymlinkAtTheLocalNameIsNotWrittenThrough)
{
  write_file("victim", "keep");
  ASSERT_EQ(symlink((dir_ + "/victim").c_str(), "f"), 0);
  script_server srv({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew"});
  auto u = server_url(srv, "/f");
  ASSERT_TRUE(u);
  http_fetch_state hs;
  EXPECT_EQ(fetch_once(*u, hs, "f"), RC_TRANSFER_FINISHED);
  EXPECT_EQ(read_file("victim"), "keep");
  struct stat st {};
  ASSERT_EQ(lstat("f", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file("f"), "new");
}

} // namespace
