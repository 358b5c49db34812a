/*
 * Exercises base32 text, CDX index fields, the dedup index, record writing and the gzip extra
 * field through the functions of warc.h. The options and the open archive are process-wide state,
 * so the order of calls matters: options are set first, then warc_init or warc_load_cdx_dedup_file
 * reads them, records are written or looked up, and warc_close ends the run before defaults()
 * resets the options. Results are judged from outside, by file sizes, by the text read back from a
 * temporary directory and by captured log messages. Failures are real ones, forced by a limit on
 * file size.
 */
#include "warc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "../tools/net_test_support.h"
#include "init.h"
#include "utils.h"

namespace {

using net_test::log_capture;
using net_test::read_file;
using net_test::temp_dir;
using net_test::write_file;

// One pair of plain bytes and their padded base32 text. For "f", 0x66 is 01100110: the first five
// bits are 12, M, and the other three with two zero bits added are 24, Y; six pad signs fill the
// group of eight.
struct base32_case {
  const char *data;
  const char *text;
};

// RFC 4648, section 10.
const base32_case base32_vectors[] = {
    {"", ""},
    {"f", "MY======"},
    {"fo", "MZXQ===="},
    {"foo", "MZXW6==="},
    {"foob", "MZXW6YQ="},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI======"},
};

TEST(base32, encodes_and_decodes_the_published_vectors)
{
  for (const base32_case &c : base32_vectors) {
    EXPECT_EQ(base32_encode(c.data), c.text) << c.data;
    EXPECT_EQ(base32_decode(c.text), std::optional<std::string>(c.data)) << c.text;
  }
  // Reading is more lenient than writing: lower case is accepted here, and missing padding on the
  // next line.
  EXPECT_EQ(base32_decode("mzxw6ytboi======"), std::optional<std::string>("foobar"));
  EXPECT_EQ(base32_decode("MZXW6YTBOI"), std::optional<std::string>("foobar"));
}

TEST(base32, refuses_what_no_encoder_writes)
{
  // The first two fail on spare bits that are not zero: in MZ====== the Z is 11001, of which three
  // bits complete the byte and the last two, 01, belong to none. The others have padding in the
  // middle, a letter after padding, seven characters where eight are due, or a character outside
  // the alphabet (1, a space, a colon).
  for (const char *text : {"MZXW6YT", "MZ======", "M=ZXW6==", "MY==A===", "MY=====", "1AAAAAAA",
                           "MZXW 6YQ", "sha1:MZXW6YTB"})
    EXPECT_EQ(base32_decode(text), std::nullopt) << text;
}

TEST(warc, digest_text_is_sha1_prefix_and_32_characters)
{
  // Twenty bytes are 160 bits, exactly 32 groups of five, so a SHA-1 digest needs no padding. With
  // every bit set each group is 31, written as 7.
  std::string raw(20, '\xff');
  std::string text = warc_base32_sha1_digest(raw);
  EXPECT_EQ(text, "sha1:77777777777777777777777777777777");
}

TEST(warc, cdx_fields_cannot_add_fields_or_lines)
{
  // An empty value becomes "-" so that later columns keep their places in a line split at spaces.
  // Spaces, control characters and DEL are percent-encoded; an existing %41 and bytes above 0x7F
  // pass unchanged, so a URL that is already escaped is not escaped twice.
  const std::pair<std::string, std::string> cases[] = {
      {"", "-"},
      {"text/html", "text/html"},
      {"text/html; charset=utf-8", "text/html;%20charset=utf-8"},
      {"/a b\tc\r\nX 1 2", "/a%20b%09c%0D%0AX%201%202"},
      {std::string("x\x7fy\x01", 4), "x%7Fy%01"},
      {"http://h/%41\xc3\xa9", "http://h/%41\xc3\xa9"},
  };
  for (const auto &[value, written] : cases)
    EXPECT_EQ(warc_cdx_field(value), written) << value;
}

// Record ids are random (version 4, RFC 4122 variant) UUIDs, a new one
// each call.
TEST(warc, record_ids_are_random_uuids)
{
  const std::string a = warc_uuid_str(), b = warc_uuid_str();
  // 47 is the 10 characters of "<urn:uuid:", 36 of the UUID and the closing bracket. The dashes
  // follow 8, 4, 4 and 4 digits, which puts them at 18, 23, 28 and 33.
  ASSERT_EQ(a.size(), 47u) << a;
  EXPECT_EQ(a.substr(0, 10), "<urn:uuid:");
  EXPECT_EQ(a.back(), '>');
  for (std::size_t dash : {18u, 23u, 28u, 33u})
    EXPECT_EQ(a[dash], '-') << a;
  // Index 24 opens the third group, whose first digit is the version. Index 29 opens the fourth,
  // where the variant fixes the top two bits at 10 and so leaves 8, 9, a or b.
  EXPECT_EQ(a[24], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[29]), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(warc, cdx_date_keeps_the_fourteen_digits)
{
  EXPECT_EQ(warc_cdx_date("2001-02-03T04:05:06Z"), "20010203040506");
  // A date of another shape gives an empty string rather than part of the digits: here an empty
  // input, one without the final Z, and one with a letter among the digits.
  for (const char *bad : {"", "2001-02-03T04:05:06", "2001-0x-03T04:05:06Z"})
    EXPECT_EQ(warc_cdx_date(bad), "") << bad;
}

// ------------------------------------------------------------ dedup index

const std::string digest_a(20, 'a');
// Digests are held raw, 20 bytes long; the index lines below carry them in base32.
const std::string digest_b(20, 'b');

// One index file and what a lookup in it must give. An empty messages list leaves the log
// unchecked, for rows that repeat the index of a row before them.
struct dedup_case {
  const char *name;
  std::string index;
  std::vector<const char *> messages; // each must be logged
  const char *url;                    // looked up with digest_a
  const char *found;                  // record id, or null
};

// Builds an index line of eleven columns in the order of warc_cdx_header. The digest is given raw
// and encoded here, so a digest of the wrong length still makes a well-formed line, as the
// malformed case needs.
std::string line(const std::string &url, const std::string &digest, const char *id)
{
  return concat_strings(url, " 20010203040506 ", url, " text/html 200 ", base32_encode(digest),
                        " - - 0 x.warc.gz ", id, "\n");
}

// Differs from line() in the MIME type column alone, which is what marks the entry as a revisit.
std::string revisit_line(const std::string &url, const std::string &digest, const char *id)
{
  return concat_strings(url, " 20010203040506 ", url, " warc/revisit 200 ", base32_encode(digest),
                        " - - 0 x.warc.gz ", id, "\n");
}

class dedup : public ::testing::Test {
protected:
  void SetUp() override { defaults(); }
  void TearDown() override
  {
    // Also drops the index when a failed ASSERT leaves a test before its own warc_close, so that
    // no records reach the next test.
    warc_close();
    defaults();
  }
  temp_dir dir_;
};

TEST_F(dedup, loads_what_the_index_says_and_skips_the_rest)
{
  const std::string header = warc_cdx_header;
  // Entries are keyed by URL and digest together, and the count logged is of entries, not lines:
  // later_line_wins has three lines but two records, since the second replaces the first. In
  // malformed_lines_counted the four are a line with too few columns, a digest of 5 bytes instead
  // of 20, a digest with a sha1: prefix and a line over warc_cdx_max_line; the blank line after
  // them is not counted.
  const dedup_case cases[] = {
      {"own_index", header + line("http://h/a", digest_a, "<urn:uuid:1>"),
       {"Loaded 1 record from CDX."}, "http://h/a", "<urn:uuid:1>"},
      {"other_url_same_digest", header + line("http://h/a", digest_a, "<urn:uuid:1>"),
       {}, "http://h/b", nullptr},
      // Two URLs with one payload are two entries: neither hides the other.
      {"one_digest_two_urls_earlier",
       header + line("http://h/a", digest_a, "<urn:uuid:1>") +
           line("http://h/b", digest_a, "<urn:uuid:2>"),
       {"Loaded 2 records from CDX."}, "http://h/a", "<urn:uuid:1>"},
      {"one_digest_two_urls_later",
       header + line("http://h/a", digest_a, "<urn:uuid:1>") +
           line("http://h/b", digest_a, "<urn:uuid:2>"),
       {}, "http://h/b", "<urn:uuid:2>"},
      // A revisit's line leads to the payload when no response's line does,
      // and never displaces one.
      {"revisit_line_alone", header + revisit_line("http://h/a", digest_a, "<urn:uuid:7>"),
       {"Loaded 1 record"}, "http://h/a", "<urn:uuid:7>"},
      {"response_line_beats_later_revisit",
       header + line("http://h/a", digest_a, "<urn:uuid:1>") +
           revisit_line("http://h/a", digest_a, "<urn:uuid:7>"),
       {"Loaded 1 record"}, "http://h/a", "<urn:uuid:1>"},
      {"later_line_wins",
       header + line("http://h/a", digest_a, "<urn:uuid:1>") +
           line("http://h/a", digest_a, "<urn:uuid:2>") + line("http://h/a", digest_b, "<urn:uuid:3>"),
       {"Loaded 2 records from CDX."}, "http://h/a", "<urn:uuid:2>"},
      {"columns_in_another_order",
       " CDX u k a\n<urn:uuid:9> " + base32_encode(digest_a) + " http://h/a\n",
       {"Loaded 1 record"}, "http://h/a", "<urn:uuid:9>"},
      {"malformed_lines_counted",
       header + "http://h/a 2001 http://h/a\n" +
           line("http://h/a", "short", "<urn:uuid:4>") +
           "http://h/a 1 http://h/a - 200 sha1:" + base32_encode(digest_a) + " - - 0 x <urn:uuid:5>\n" +
           std::string(warc_cdx_max_line + 10, 'x') + "\n\n" + line("http://h/a", digest_a, "<urn:uuid:6>"),
       {"Skipped 4 malformed lines in CDX file", "Loaded 1 record from CDX."}, "http://h/a",
       "<urn:uuid:6>"},
      {"no_checksum_column", " CDX a b u\nhttp://h/a 1 <urn:uuid:1>\n",
       {"CDX file does not list checksums. (Missing column 'k'.)"}, "http://h/a", nullptr},
      {"empty_file", "",
       {"CDX file does not list original urls. (Missing column 'a'.)",
        "CDX file does not list checksums. (Missing column 'k'.)",
        "CDX file does not list record ids. (Missing column 'u'.)"},
       "http://h/a", nullptr},
      {"first_token_not_cdx", "XDC a k u\n" + line("http://h/a", digest_a, "<urn:uuid:1>"),
       {"Missing column 'a'", "Missing column 'k'", "Missing column 'u'"}, "http://h/a", nullptr},
  };
  for (const dedup_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row, so that a message from an earlier index cannot satisfy this
    // one.
    log_capture log;
    std::string path = dir_.file("index.cdx");
    write_file(path, c.index);
    startup_options().warccdxdedup = path;
    // Loading succeeds even when columns are missing or the file is empty: that is logged and
    // leaves nothing to find. False is kept for a file that cannot be read, as the next test
    // shows.
    ASSERT_TRUE(warc_load_cdx_dedup_file());
    std::string text = log.text();
    for (const char *m : c.messages)
      EXPECT_NE(text.find(m), std::string::npos) << m << " not in\n" << text;
    const cdx_record *rec = warc_find_duplicate_cdx_record(c.url, digest_a);
    if (c.found) {
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->record_id, c.found);
      // The row with columns in another order has no date column, so the date is checked just for
      // indexes under the usual header. There the fourteen digits come back in the form WARC
      // headers use.
      if (c.index.starts_with(header)) {
        EXPECT_EQ(rec->date, "2001-02-03T04:05:06Z");
      }
    } else {
      EXPECT_EQ(rec, nullptr);
    }
    warc_close(); // drops the index
  }
}

TEST_F(dedup, missing_index_file_is_reported_to_the_caller)
{
  // The path is named but no file is written there.
  startup_options().warccdxdedup = dir_.file("none.cdx");
  EXPECT_FALSE(warc_load_cdx_dedup_file());
}

// ------------------------------------------------------------ writer

file_ptr scratch_with(const std::string &text)
{
  // Returns the stream as the writing left it, positioned at its end and perhaps still buffered.
  // The record writers take ownership of it and must find the block from its first byte.
  file_ptr f = warc_tempfile();
  EXPECT_TRUE(f);
  if (f) {
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f.get()), text.size());
  }
  return f;
}

wgint size_of(const std::string &path)
{
  struct stat st {};
  // The -1 keeps a missing file apart from an empty one when sizes are compared.
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs fn with files limited to limit bytes (writes beyond fail with EFBIG).
template <class Fn>
void with_file_size_limit(wgint limit, Fn fn)
{
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error that the
  // writer can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowers the soft limit and keeps the hard one, since a process without privileges could not
  // raise a hard limit again. The limit holds for the whole process, the writer's own threads
  // included.
  small.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  fn();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
}

// Sets up an archive named out.warc in a fresh directory. Tests call warc_init themselves, so that
// they can change options or put files in place before it.
class writer : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    startup_options().warcfile = dir_.file("out");
    // Uncompressed, so that tests can search the archive for headers and compare records as plain
    // text.
    startup_options().warccompression = false;
    startup_options().warckeeplog = false;
  }
  void TearDown() override
  {
    warc_close();
    defaults();
  }
  temp_dir dir_;
};

// A failed write ends archiving for the run: the file keeps the complete
// records before it, and nothing is added when writing would work again.
TEST_F(writer, failure_is_sticky_and_leaves_whole_records)
{
  log_capture log;
  warc_init();
  const std::string path = dir_.file("out.warc");
  warc_record rec;
  rec.url = "http://h/";
  ASSERT_TRUE(warc_write_resource_record(rec, scratch_with("first")));
  // Taken after one good record, so the size covers whole records that the failure must not touch.
  const wgint good = size_of(path);

  file_ptr big = scratch_with(std::string(256 * 1024, 'x'));
  bool written = true;
  // The limit falls inside the record of 256 KiB: there is room for its headers and part of its
  // block, so the writer has a partial record to cut off.
  with_file_size_limit(good + 64 * 1024,
                       [&] { written = warc_write_resource_record(rec, std::move(big)); });

  EXPECT_FALSE(written);
  EXPECT_FALSE(warc_active_p());
  EXPECT_EQ(size_of(path), good);
  // The limit is lifted by now and this record would fit, so the refusal comes from the earlier
  // failure.
  EXPECT_FALSE(warc_write_resource_record(rec, scratch_with("later")));
  EXPECT_EQ(size_of(path), good);
  EXPECT_NE(log.text().find("Error writing to WARC file"), std::string::npos) << log.text();
  warc_close();
  EXPECT_EQ(size_of(path), good); // no metadata after a failure either
}

// An index line that cannot be written takes its record with it: the
// archive and the index still agree, and neither holds a part.
TEST_F(writer, failed_index_line_takes_back_its_record)
{
  log_capture log;
  startup_options().warccdx = true;
  const std::string cdx = dir_.file("out.cdx");
  // The long filler line makes the index far bigger than the archive. A limit 10 bytes above the
  // index then leaves ample room for the small record, under 200,000 bytes, while the index line,
  // longer than 10 bytes, cannot be written whole.
  const std::string earlier = std::string(warc_cdx_header) + std::string(200000, '#') + "\n";
  write_file(cdx, earlier);
  warc_init();
  const std::string path = dir_.file("out.warc");
  // Both sizes are taken after warc_init, which has by then written the opening warcinfo record.
  const wgint archive_before = size_of(path);
  const wgint index_before = size_of(cdx);
  warc_record rec;
  rec.url = "http://h/";
  rec.concurrent_to = "<urn:uuid:0>";
  // The length of "HTTP/1.1 200 OK" and two line ends, 15 + 4 bytes: the payload starts after the
  // HTTP head.
  rec.payload_offset = 19;
  bool written = true;
  with_file_size_limit(index_before + 10, [&] {
    written = warc_write_response_record(
        rec, {}, scratch_with("HTTP/1.1 200 OK\r\n\r\nbody of the answer"));
  });
  EXPECT_FALSE(written);
  EXPECT_FALSE(warc_active_p());
  EXPECT_EQ(size_of(path), archive_before);
  EXPECT_EQ(read_file(cdx), earlier); // under the index's one header
  warc_close();
  EXPECT_EQ(read_file(cdx), earlier);
}

TEST_F(writer, absent_values_leave_their_headers_out)
{
  startup_options().warcdigests = false;
  warc_init();
  warc_record rec;
  rec.url = "http://h/x";
  ASSERT_TRUE(warc_write_resource_record(rec, scratch_with("data")));
  warc_close();
  std::string text = read_file(dir_.file("out.warc"));
  std::size_t at = text.find("WARC-Type: resource\r\n");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the headers of this one record, up to its blank line, so that those of the warcinfo
  // record do not count.
  std::string record = text.substr(at, text.find("\r\n\r\n", at) - at);
  // The last entry would match a header written with an empty value, which is as wrong here as one
  // with a made-up value.
  for (const char *absent : {"WARC-Concurrent-To", "WARC-IP-Address", "Digest", ": \r\n"})
    EXPECT_EQ(record.find(absent), std::string::npos) << absent << " in\n" << record;
  EXPECT_NE(record.find("Content-Type: application/octet-stream\r\nContent-Length: 4"),
            std::string::npos)
      << record;
}

// ------------------------------------------------------------ direct records

// The records of an archive text, each from its "WARC/1.0" line on (the
// blocks written here hold no such line).
std::vector<std::string> records_of(const std::string &text)
{
  std::vector<std::string> out;
  const std::string magic = "WARC/1.0\r\n";
  for (std::size_t at = text.find(magic); at != std::string::npos;) {
    // Searches from behind the current magic, or it would find the same record again. After the
    // last record next is npos, which makes substr take the rest and then ends the loop.
    std::size_t next = text.find(magic, at + magic.size());
    out.push_back(text.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  return out;
}

// Writes block through a direct record in pieces of odd sizes.
bool write_direct(const warc_record &rec, wgint announced, const std::string &block)
{
  // An early return destroys the unfinished record, which takes it back from the archive. The
  // stream belongs to the record and is not closed here.
  warc_direct_ptr direct = warc_direct_start(rec, announced);
  if (!direct)
    return false;
  FILE *out = warc_direct_stream(*direct);
  for (std::size_t at = 0; at < block.size(); at += 7001) {
    std::string_view piece = std::string_view(block).substr(at, 7001);
    // Flushing after each piece hands it on at its odd size instead of letting stdio gather even
    // buffers, and brings a write error to light early.
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size() || std::fflush(out) != 0)
      return false;
  }
  // Success is known only here: a write that fails on the writer's thread may not have shown in
  // any fwrite or fflush before.
  return warc_direct_finish(std::move(direct), {});
}

// The size header is written before the block is known, so its digits may have to be filled into a
// field wider than they need; width is that field.
struct direct_case {
  const char *name;
  wgint announced; // -1: unknown; else what the caller expects
  std::size_t width; // the Content-Length columns written (0: the digits alone)
};

// A block of 1.5 MB (several of the writer's slots) announced in each way:
// the record is the usual one except for blanks before the size.
TEST_F(writer, direct_record_is_the_usual_record)
{
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  std::string block = head;
  // The numbers make a text without repeats, so a piece lost or out of place shows. i ends near
  // 149,000 for this size; a block approaching 3 MB would take i * 7919 past a 32-bit int.
  for (int i = 0; block.size() < 1500000; ++i)
    block += std::to_string(i * 7919) + "\n";
  const wgint size = static_cast<wgint>(block.size());
  // The block has 7 digits of size. Ten times as much has 8, so one blank precedes the size; an
  // unknown size gets 19 columns, so 12 blanks. An announcement of 99 is too small to hold the
  // size, and the record ends up without blanks.
  const direct_case cases[] = {
      {"as announced", size, 0},
      {"announced with more digits", size * 10, std::to_string(size * 10).size()},
      {"more than announced: written again the usual way", 99, 0},
      {"unknown size", -1, 19},
  };
  warc_init();
  for (const direct_case &c : cases) {
    warc_record rec;
    rec.url = "http://h/x";
    // Date and ids are fixed because generated ones would differ between the two records compared.
    rec.date = "2024-01-02T03:04:05Z";
    rec.record_id = "<urn:uuid:00000000-0000-0000-0000-000000000001>";
    rec.concurrent_to = "<urn:uuid:00000000-0000-0000-0000-000000000002>";
    rec.payload_offset = static_cast<wgint>(head.size());
    ASSERT_TRUE(warc_write_response_record(rec, {}, scratch_with(block))) << c.name;
    ASSERT_TRUE(write_direct(rec, c.announced, block)) << c.name;
    std::vector<std::string> recs = records_of(read_file(dir_.file("out.warc")));
    ASSERT_GE(recs.size(), 2u) << c.name;
    // The archive grows through the loop, so the pair of this case is always the last two records:
    // the usual one, then the direct one.
    std::string usual = recs[recs.size() - 2];
    const std::string digits = std::to_string(size);
    const std::string line = "Content-Length: " + digits + "\r\n";
    const std::size_t at = usual.find(line);
    ASSERT_NE(at, std::string::npos) << c.name;
    usual.replace(at, line.size(),
                  "Content-Length: " +
                      std::string(c.width > digits.size() ? c.width - digits.size() : 0, ' ') +
                      digits + "\r\n");
    EXPECT_EQ(recs.back(), usual) << c.name;
    EXPECT_TRUE(warc_active_p()) << c.name;
  }
}

// A block in a scratch stream, held in memory or moved into a file past
// the memory bound, makes the record a scratch file makes; the stream
// tells its size and has no descriptor of its own.
TEST_F(writer, scratch_stream_record_is_the_file_record)
{
  warc_init();
  // The sizes lie on either side of the memory bound, so both forms of the stream are covered.
  for (std::size_t size : {std::size_t{100}, std::size_t{1536 * 1024}}) {
    SCOPED_TRACE(size);
    std::string block = "HTTP/1.1 200 OK\r\n\r\n";
    for (int i = 0; block.size() < size; ++i)
      block += std::to_string(i * 7919) + "\n";
    warc_record rec;
    rec.url = "http://h/x";
    rec.date = "2024-01-02T03:04:05Z";
    rec.record_id = "<urn:uuid:00000000-0000-0000-0000-000000000001>";
    rec.payload_offset = 19;
    file_ptr stream = warc_scratch();
    ASSERT_TRUE(stream);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), stream.get()), block.size());
    // The caller learns the block's size from the position, without a descriptor to call fstat on.
    EXPECT_EQ(ftello(stream.get()), static_cast<off_t>(block.size()));
    EXPECT_EQ(fileno(stream.get()), -1);
    ASSERT_TRUE(warc_write_response_record(rec, {}, scratch_with(block)));
    ASSERT_TRUE(warc_write_response_record(rec, {}, std::move(stream)));
    const std::vector<std::string> recs = records_of(read_file(dir_.file("out.warc")));
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[recs.size() - 1], recs[recs.size() - 2]);
  }
}

// A direct record dropped unfinished (its body failed) leaves the archive
// as it was, and archiving goes on.
TEST_F(writer, dropped_direct_record_leaves_nothing)
{
  warc_init();
  const std::string path = dir_.file("out.warc");
  const wgint before = size_of(path);
  warc_record rec;
  rec.url = "http://h/x";
  rec.payload_offset = 19;
  {
    // The inner scope matters: its end destroys direct without warc_direct_finish, and the size is
    // checked after that.
    warc_direct_ptr direct = warc_direct_start(rec, -1);
    ASSERT_TRUE(direct);
    // Spans several of the writer's slots, so the record is dropped well into its block and not
    // before any of it was handed over.
    const std::string piece(3 * 1024 * 1024, 'x');
    ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), warc_direct_stream(*direct)),
              piece.size());
  }
  EXPECT_EQ(size_of(path), before);
  EXPECT_TRUE(warc_active_p());
  // The announced 20 is exact, 19 bytes of head and one of body, so no blanks come before the size
  // in the header sought below.
  EXPECT_TRUE(write_direct(rec, 20, "HTTP/1.1 200 OK\r\n\r\nx"));
  std::vector<std::string> recs = records_of(read_file(path));
  ASSERT_EQ(recs.size(), 2u); // warcinfo and the record
  EXPECT_NE(recs[1].find("Content-Length: 20\r\n\r\nHTTP/1.1 200 OK\r\n\r\nx\r\n\r\n"),
            std::string::npos)
      << recs[1];
}

// A write of the block that fails on the writer's thread ends archiving as
// any failed write does: the record is cut off, nothing follows it.
TEST_F(writer, failed_direct_block_is_sticky_and_cut_off)
{
  log_capture log;
  warc_init();
  const std::string path = dir_.file("out.warc");
  const wgint good = size_of(path);
  warc_record rec;
  rec.url = "http://h/x";
  rec.payload_offset = 0;
  bool written = true;
  with_file_size_limit(good + 64 * 1024, [&] {
    // With the size unknown and 3 MiB to write, the limit is hit in mid-block. False may come from
    // a write, a flush or the finish, depending on when the thread's failure is noticed; the
    // outcome must be the same.
    written = write_direct(rec, -1, std::string(3 * 1024 * 1024, 'y'));
  });
  EXPECT_FALSE(written);
  EXPECT_FALSE(warc_active_p());
  EXPECT_EQ(size_of(path), good);
  EXPECT_FALSE(warc_direct_start(rec, -1));
  EXPECT_NE(log.text().find("Error writing to WARC file"), std::string::npos) << log.text();
  warc_close();
  EXPECT_EQ(size_of(path), good);
}

TEST(warc_tempfile, falls_back_to_the_system_directory_and_leaves_no_name)
{
  defaults();
  startup_options().warctempdir = "/nonexistent/kelm";
  file_ptr f = warc_tempfile();
  ASSERT_TRUE(f);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(f.get()), &st), 0);
  // No links on an open file means its name is already gone, so the system frees it on close even
  // if the process dies.
  EXPECT_EQ(st.st_nlink, 0u);
  defaults();
}

} // namespace

// ------------------------------------------------------------ gzip extra field

TEST(warc, member_sizes_of_four_gibibytes_are_left_out_not_wrapped)
{
  using bytes = std::vector<unsigned char>;
  const std::uint64_t gib4 = std::uint64_t{1} << 32;
  // Each subfield is 12 bytes: a two-letter id, the data length 8 in little-endian order, then the
  // member and record sizes, 32 bits each, low byte first. If either size needs more bits, both
  // are left out and a zeroed subfield of the same length takes its place, as with a member of
  // 1000 bytes and a record of 4 GiB. Wrapped, 4600000000 would read as 305032704, a believable
  // but false size.
  struct {
    const char *name;
    std::uint64_t member, record;
    bytes want;
  } cases[] = {
      {"small", 0x01020304, 0x0A0B0C0D,
       {'s', 'l', 8, 0, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}},
      {"largest_that_fits", gib4 - 1, gib4 - 1,
       {'s', 'l', 8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"record_of_4_gib", 1000, gib4, {'K', 'p', 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"member_of_4_6_gb", 4600000000u, 4700000000u, {'K', 'p', 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const warc_extra_subfield f = warc_member_extra_subfield(c.member, c.record);
    EXPECT_EQ(bytes(f.begin(), f.end()), c.want);
  }
}
