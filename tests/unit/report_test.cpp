/*
 * Checks the parts that make up a line of the JSON report: quoting of strings, names of result
 * codes and the finished record. The functions are called directly on values built here, so no
 * report file is opened. The expected texts are compared whole, which makes field names, their
 * order and the escapes part of what is fixed.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct quote_case {
  std::string text;
  std::string json;
};

TEST(JsonQuote, Table)
{
  const quote_case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\x01\n\t\x7f", 4), "\"\\u0001\\u000a\\u0009\\u007f\""},
      {std::string("\0x", 2), "\"\\u0000x\""},
      {"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 come back as the surrogate escapes of
      // their value: a lone byte, a cut sequence, an overlong form, an
      // encoded surrogate, a code point past U+10FFFF.
      {"\xff", "\"\\udcff\""},
      {"a\xc3", "\"a\\udcc3\""},
      {"\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
      {"\xe2\x82", "\"\\udce2\\udc82\""},
  };
  for (const quote_case &c : cases)
    EXPECT_EQ(json_quote(c.text), c.json) << c.text;
}

TEST(ResultCodeName, EveryCodeHasAName)
{
  for (int code = RC_NONE; code <= RC_HTTP_FRAMING_INVALID; ++code) {
    const std::string name = result_code_name(static_cast<result_code>(code));
    // These values have no code behind them; a newly used one must be taken out of this list.
    bool gap = code == 2 || code == 29 || code == 32; // unused values
    if (!gap) {
      EXPECT_NE(name, "unknown") << code;
    }
  }
  EXPECT_STREQ(result_code_name(RC_OK), "ok");
  EXPECT_STREQ(result_code_name(RC_BAD_STATUS), "bad_status");
}

TEST(ReportJson, FieldsInTheirOrderWithNulls)
{
  url_report r;
  r.url = "http://h/a";
  r.scheme = "http";
  r.result = RC_BAD_STATUS;
  r.status = 404;
  // One day after the epoch, hence 1970-01-02T00:00:00Z.
  r.started = 86400;
  // final_url was not set and falls back to url; other unset fields come out as null, zero or an
  // empty list.
  EXPECT_EQ(report_json(r),
            "{\"url\":\"http://h/a\",\"final_url\":\"http://h/a\",\"redirects\":[],"
            "\"scheme\":\"http\",\"status\":404,\"result\":\"bad_status\",\"exit_category\":8,"
            "\"local_file\":null,\"bytes\":0,\"size\":null,\"resumed_from\":null,"
            "\"content_type\":null,\"last_modified\":null,\"tries\":0,\"retried_statuses\":[],"
            "\"started\":\"1970-01-02T00:00:00Z\",\"elapsed_s\":0.000,\"skipped\":null,"
            "\"error\":null,\"depth\":null,\"referer\":null,\"warc_record_id\":null,"
            "\"warc_truncated\":null}");
}

} // namespace
