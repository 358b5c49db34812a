/*
 * Feeds result codes into the process-wide exit status and checks which category survives, then
 * checks the mapping of single codes.
 */
#include "exits.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

struct run_case {
  const char *name;
  std::initializer_list<int> codes;
  int status;
};

// Among specific statuses the lower number wins in either order: 4 beats 8, and 3 beats 4. The
// generic 1 shows when nothing more specific was reported, and a later success does not clear an
// error.
const run_case runs[] = {
  {"all_success", {RC_OK, RC_OK}, 0},
  {"lookup_and_server_error", {RC_HOST_UNRESOLVED, RC_BAD_STATUS}, 4},
  {"server_error_then_lookup", {RC_BAD_STATUS, RC_HOST_UNRESOLVED}, 4},
  {"quota_only_is_generic", {RC_QUOTA_EXCEEDED}, 1},
  {"warc_failure_is_generic", {RC_WARC_WRITE_FAILED}, 1},
  {"redirection_limit", {RC_BAD_STATUS}, 8},
  {"write_failure_then_success", {RC_FILE_WRITE_FAILED, RC_OK, RC_OK}, 3},
  {"invalid_url", {RC_URL_INVALID}, 1},
  {"unknown_loses_to_network", {RC_URL_INVALID, RC_CONNECT_FAILED}, 4},
  {"io_beats_network", {RC_CONNECT_FAILED, RC_FILE_OPEN_FAILED, RC_HTTP_NO_DATA}, 3},
  {"value_above_table", {99}, 1},
  {"cert_and_auth", {RC_AUTH_FAILED, RC_CERT_INVALID}, 5},
  {"protocol", {RC_HTTP_HEAD_FAILED, RC_BAD_STATUS}, 7},
};

TEST(exits, aggregation)
{
  for (const auto &run : runs) {
    exit_status_reset();
    for (int code : run.codes)
      inform_exit_status(code);
    EXPECT_EQ(get_exit_status(), run.status) << run.name;
  }
  // Leaves no status behind for tests that run later in the same process.
  exit_status_reset();
}

TEST(exits, every_code_has_a_category)
{
  for (int code = 0; code <= 60; ++code) {
    int status = get_status_for_err(code);
    EXPECT_GE(status, 0);
    EXPECT_LE(status, 9);
  }
  // A number without a category of its own falls back to ES_UNKNOWN.
  EXPECT_EQ(get_status_for_err(2), ES_UNKNOWN);
  EXPECT_EQ(get_status_for_err(RC_NONE), ES_NETWORK);
  EXPECT_EQ(get_status_for_err(RC_NET_WRITE_FAILED), ES_NETWORK);
  EXPECT_EQ(get_status_for_err(RC_AUTH_ATTR_UNSUPPORTED), ES_UNKNOWN);
}

} // namespace
