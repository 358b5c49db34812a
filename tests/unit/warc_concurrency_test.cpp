// The WARC writer driven by retrievals on eight threads at once: every
// record whole, each request right before its response in one file, the
// CDX lines pointing at their records, revisits from the index found.
#include "warc.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/net_test_support.h"
#include "init.h"
#include "utils.h"

namespace {

using net_test::read_file;
using net_test::temp_dir;
using net_test::write_file;

// The thread number t and the retrieval number j decide everything about a retrieval: its URL, its
// payload and its kind. No random state is involved, so the checks at the end can work out afresh
// what each thread must have written.
constexpr int threads = 8;
// Indices 0 to 23 take in every remainder of the modulus rules below, and some overlaps: 7 is both
// deduplicated and a resource, 17 both a lone request and a resource. In both overlaps the
// resource rule wins.
constexpr int retrievals_per_thread = 24;

// ------------------------------------------------------------ a reader

struct read_record {
  std::string file; // base name
  long long offset = 0;
  std::map<std::string, std::string> headers;
  std::string block;

  // Gives an empty string for a header that is missing, so a caller can compare the result
  // directly but cannot tell a missing header from an empty one.
  [[nodiscard]] std::string get(const std::string &name) const
  {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One record at pos of text; false with why when it is not whole.
bool parse_record(const std::string &text, std::size_t &pos, read_record &rec, std::string &why)
{
  const std::string magic = "WARC/1.0\r\n";
  if (text.compare(pos, magic.size(), magic) != 0) {
    why = "no WARC/1.0 line";
    return false;
  }
  pos += magic.size();
  for (;;) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      why = "header cut off";
      return false;
    }
    // A line end right at pos is the empty line that closes the headers; the block starts after
    // its two bytes.
    if (end == pos) {
      pos += 2;
      break;
    }
    std::string line = text.substr(pos, end - pos);
    // Splitting at the first colon and space keeps later colons, as in a URL, inside the value.
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      why = "bad header line " + line;
      return false;
    }
    rec.headers[line.substr(0, colon)] = line.substr(colon + 2);
    pos = end + 2;
  }
  const std::string length = rec.get("Content-Length");
  if (length.empty()) {
    why = "no Content-Length";
    return false;
  }
  const std::size_t size = std::stoull(length);
  // The length test must come first: it rejects a Content-Length that runs past the text. The four
  // bytes after the block are the two line ends that close a record, so a length off by even one
  // byte is noticed here.
  if (pos + size + 4 > text.size() || text.compare(pos + size, 4, "\r\n\r\n") != 0) {
    why = "block or record end cut off";
    return false;
  }
  rec.block = text.substr(pos, size);
  pos += size + 4;
  return true;
}

std::uint32_t le32(const std::string &s, std::size_t at)
{
  std::uint32_t v = 0;
  // Starts at the highest byte and shifts down to the lowest: bytes 10 27 00 00 in hex give
  // 0x2710, which is 10000. The cast to unsigned char keeps bytes of 0x80 and above from being
  // sign-extended into the higher bits.
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A gzip member at at, its size from the extra field; the record it holds.
bool inflate_member(const std::string &data, std::size_t at, std::size_t *member_size,
                    std::string &record, std::string &why)
{
  // The fixed gzip header is 10 bytes, and flag bit 4 announces an extra field. Its length is at
  // 10, the subfield name at 12, the subfield length at 14, then the member size at 16 and the
  // inflated size at 20, which is why 24 bytes must be there.
  if (data.size() < at + 24 || static_cast<unsigned char>(data[at]) != 0x1f ||
      static_cast<unsigned char>(data[at + 1]) != 0x8b || (data[at + 3] & 4) == 0 ||
      data.compare(at + 12, 2, "sl") != 0) {
    why = "no gzip member with its size field";
    return false;
  }
  *member_size = le32(data, at + 16);
  if (at + *member_size > data.size()) {
    why = "member cut off";
    return false;
  }
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper, so it also checks the trailing
  // CRC and length.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return false;
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
  zs.avail_in = static_cast<uInt>(*member_size);
  char out[65536];
  int rc = Z_OK;
  // Input that ends too early makes inflate report a buffer error rather than Z_OK, so the loop
  // also ends on a truncated member.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef *>(out);
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    record.append(out, sizeof out - zs.avail_out);
  }
  // Both conditions are needed: the stream must end, and it must use up the size named in the
  // extra field. Bytes left over would mean that the field points past the real end of the member.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole)
    why = "member does not inflate to its end exactly";
  if (whole && le32(data, at + 20) != record.size()) {
    why = "record size field wrong";
    return false;
  }
  return whole;
}

// Every record of one WARC file; a failure names the offset.
std::vector<read_record> read_warc(const std::filesystem::path &path, std::string &why)
{
  std::vector<read_record> out;
  const std::string data = read_file(path.string());
  const bool gz = path.extension() == ".gz";
  std::size_t pos = 0;
  while (pos < data.size()) {
    read_record rec;
    rec.file = path.filename().string();
    rec.offset = static_cast<long long>(pos);
    std::string failed;
    // A compressed file is walked from member to member by the size fields, and each member must
    // hold exactly one record. A plain file is walked by the records' own lengths.
    if (gz) {
      std::size_t member = 0;
      std::string text;
      std::size_t in = 0;
      if (!inflate_member(data, pos, &member, text, failed) ||
          !parse_record(text, in, rec, failed) || in != text.size()) {
        why = path.filename().string() + " at " + std::to_string(pos) + ": " +
              (failed.empty() ? "more than one record in a member" : failed);
        return out;
      }
      pos += member;
    } else if (!parse_record(data, pos, rec, failed)) {
      why = path.filename().string() + " at " + std::to_string(pos) + ": " + failed;
      return out;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// The digest goes in as a string of explicit length because its raw bytes may include zeros. The
// result carries a five-character prefix, as the record headers do; the index lines leave it out.
std::string sha1_text(const std::string &data)
{
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
  return warc_base32_sha1_digest(std::string(reinterpret_cast<char *>(md), sizeof md));
}

// ------------------------------------------------------------ retrievals

std::string url_of(int t, int j) { return "http://h" + std::to_string(t) + "/r" + std::to_string(j); }

// Sizes from a hundred bytes to past the deflater's block (several blocks
// for every ninth), so that its workers take part.
std::string payload_of(int t, int j)
{
  // Indices 4, 13 and 22 get the large size, from 600000 bytes for thread 0 to 607000 for thread
  // 7. The others range from 100 to 11824 bytes.
  const std::size_t size = j % 9 == 4 ? 600000 + 1000 * t : 100 + 977 * ((t * 31 + j) % 13);
  std::string p;
  p.reserve(size);
  for (std::size_t i = 0; p.size() < size; ++i)
    p += std::to_string((i * 2654435761u + t * 7 + j) % 1000003) + ' ';
  p.resize(size);
  return p;
}

std::string head_of(const std::string &payload)
{
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(payload.size()) + "\r\n\r\n";
}

bool deduplicated(int j) { return j % 6 == 1; }
bool lone_request(int j) { return j % 7 == 3; }  // no response: tried again
bool resource_only(int j) { return j % 5 == 2; } // an FTP download

// Gives a null pointer when the file cannot be made or takes fewer bytes than the text has.
file_ptr scratch(const std::string &text)
{
  file_ptr f = warc_tempfile();
  if (f && std::fwrite(text.data(), 1, text.size(), f.get()) != text.size())
    f.reset();
  return f;
}

// What a worker's retrieval hands the writer: a request record, then
// (other workers writing meanwhile) its response record, unless payload
// is null (no answer came).
bool exchange(const std::string &url, const char *tag, const std::string *payload)
{
  const std::string request_id = warc_uuid_str();
  const std::string request = "GET " + url + " HTTP/1.1\r\nX-Try: " + tag + "\r\n\r\n";
  warc_record req{.url = url, .record_id = request_id};
  if (!warc_write_request_record(req, scratch(request)))
    return false;
  std::this_thread::yield();
  if (!payload)
    return true;
  const std::string head = head_of(*payload);
  // The offset marks where the body starts behind the HTTP head. The earlier index holds digests
  // of bare payloads, so a match depends on the head being left out.
  warc_record res{.url = url, .concurrent_to = request_id,
                  .payload_offset = static_cast<wgint>(head.size())};
  warc_response_info info{.mime_type = "text/plain", .status_code = 200};
  return warc_write_response_record(res, info, scratch(head + *payload));
}

void retrieve(int t, int j, std::vector<std::string> *failures)
{
  const std::string url = url_of(t, j);
  const std::string payload = payload_of(t, j);
  bool ok;
  // Tested before lone_request, so index 17 yields a single resource record and no request.
  if (resource_only(j)) {
    warc_record rec{.url = url};
    ok = warc_write_resource_record(rec, scratch(payload));
  } else {
    // A lone request is followed by a second exchange for the same URL, so that URL is expected
    // once among the unanswered and once among the answered. A failure in the first skips the
    // second.
    ok = (!lone_request(j) || exchange(url, "lone", nullptr)) &&
         exchange(url, "answered", &payload);
  }
  if (!ok)
    failures->push_back(url);
}

// ------------------------------------------------------------ the checks

struct archive_case {
  const char *name;
  bool compressed;
  wgint max_size;
};

// GoogleTest finds this by argument lookup and shows the case name instead of the raw bytes of the
// struct.
void PrintTo(const archive_case &c, std::ostream *os) { *os << c.name; }

class warc_side_by_side : public ::testing::TestWithParam<archive_case> {
protected:
  // The options and the earlier index must be in place before the test body calls warc_init.
  void SetUp() override
  {
    defaults();
    options &o = startup_options();
    o.warcfile = dir_.file("out");
    o.warccompression = GetParam().compressed;
    o.warcmaxsize = GetParam().max_size;
    o.warcdigests = true;
    o.warccdx = true;
    o.warckeeplog = false;
    o.warccdxdedup = dir_.file("earlier.cdx");
    write_file(*o.warccdxdedup, earlier_index());
  }
  // The archive is closed while its options still hold, then they are reset so the next case
  // starts from the defaults.
  void TearDown() override
  {
    warc_close();
    defaults();
  }

  // The payloads of the deduplicated URLs, as an earlier run indexed them.
  static std::string earlier_index()
  {
    // Each line has the same eleven fields that the test later reads back: the digest is sixth,
    // the offset ninth, the file name tenth and the record ID last. The header text already ends
    // in a newline.
    std::string text = warc_cdx_header;
    for (int t = 0; t < threads; ++t)
      for (int j = 0; j < retrievals_per_thread; ++j)
        if (deduplicated(j) && !resource_only(j))
          text += url_of(t, j) + " 20240101000000 " + url_of(t, j) + " text/plain 200 " +
                  sha1_text(payload_of(t, j)).substr(5) + " - - 0 old.warc <urn:uuid:old-" +
                  std::to_string(t) + "-" + std::to_string(j) + ">\n";
    return text;
  }

  temp_dir dir_;
};

TEST_P(warc_side_by_side, records_whole_pairs_together_index_right)
{
  warc_init();
  warc_set_concurrent(true);
  // No body may keep the archive's end for the length of its download.
  EXPECT_FALSE(warc_direct_start({.url = "http://h/large", .payload_offset = 0}, -1));
  // Each thread appends to its own inner vector, and the outer one never changes size while they
  // run, so no lock is needed.
  std::vector<std::vector<std::string>> failures(threads);
  {
    // The jthread destructors join at the closing brace of this block, so no worker is still
    // writing when concurrent mode is switched off and the archive closed.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([t, &failures] {
        for (int j = 0; j < retrievals_per_thread; ++j)
          retrieve(t, j, &failures[t]);
        // The last one goes unanswered: the end of the run writes it.
        (void)exchange(url_of(t, retrievals_per_thread), "lone", nullptr);
      });
  }
  warc_set_concurrent(false);
  warc_close();
  for (const auto &f : failures)
    EXPECT_TRUE(f.empty()) << f.size() << " retrievals not archived, first " << f.front();

  // Every record of every file, each whole and with its digest right.
  std::vector<read_record> recs;
  std::vector<std::filesystem::path> files;
  // The name filter passes over both index files, out.cdx and earlier.cdx, which lie in the same
  // directory.
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
    if (entry.path().filename().string().rfind("out", 0) == 0 &&
        entry.path().string().find(".warc") != std::string::npos)
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (GetParam().max_size > 0) {
    EXPECT_GT(files.size(), 3u); // numbered files and the metadata's
  }
  for (const auto &path : files) {
    std::string why;
    std::vector<read_record> got = read_warc(path, why);
    ASSERT_EQ(why, "");
    recs.insert(recs.end(), got.begin(), got.end());
  }
  // The pointers lead into recs, which must not grow from here on.
  std::map<std::string, const read_record *> by_id;
  for (const read_record &r : recs) {
    EXPECT_EQ(r.get("WARC-Block-Digest"), sha1_text(r.block)) << r.file << " " << r.offset;
    by_id[r.get("WARC-Record-ID")] = &r;
  }

  // A response or revisit comes right after its request, in its file; a
  // request is followed by its answer unless it went unanswered.
  std::multiset<std::string> answered, lone, resources;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const read_record &r = recs[i];
    const std::string type = r.get("WARC-Type");
    const std::string url = r.get("WARC-Target-URI");
    if (type == "response" || type == "revisit") {
      ASSERT_GT(i, 0u);
      const read_record &req = recs[i - 1];
      EXPECT_EQ(req.get("WARC-Type"), "request") << url;
      EXPECT_EQ(req.get("WARC-Record-ID"), r.get("WARC-Concurrent-To")) << url;
      EXPECT_EQ(req.file, r.file) << url;
      EXPECT_EQ(req.get("WARC-Target-URI"), url);
      EXPECT_EQ(type == "revisit", deduplicated(std::stoi(url.substr(url.rfind('r') + 1))))
          << url;
      answered.insert(url);
    } else if (type == "request") {
      const bool followed = i + 1 < recs.size() &&
                            recs[i + 1].get("WARC-Concurrent-To") == r.get("WARC-Record-ID");
      if (!followed) {
        EXPECT_NE(r.block.find("X-Try: lone\r\n"), std::string::npos) << url;
        lone.insert(url);
      }
    } else if (type == "resource" && url.rfind("http://h", 0) == 0) {
      resources.insert(url);
    }
  }
  // Multisets make a record written twice fail as surely as a missing one. Each thread should
  // leave 19 answered URLs, 5 resources and 3 lone requests (indices 3, 10 and 24).
  std::multiset<std::string> want_answered, want_lone, want_resources;
  for (int t = 0; t < threads; ++t) {
    want_lone.insert(url_of(t, retrievals_per_thread));
    for (int j = 0; j < retrievals_per_thread; ++j) {
      if (resource_only(j)) {
        want_resources.insert(url_of(t, j));
        continue;
      }
      want_answered.insert(url_of(t, j));
      if (lone_request(j))
        want_lone.insert(url_of(t, j));
    }
  }
  EXPECT_EQ(answered, want_answered);
  EXPECT_EQ(lone, want_lone);
  EXPECT_EQ(resources, want_resources);

  // Each CDX line names the file and offset of its record.
  std::istringstream cdx(read_file(dir_.file("out.cdx")));
  std::string line;
  ASSERT_TRUE(std::getline(cdx, line));
  // getline strips the newline, so it is put back for the comparison.
  EXPECT_EQ(line + "\n", warc_cdx_header);
  std::size_t lines = 0;
  while (std::getline(cdx, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string field; in >> field;)
      f.push_back(field);
    ASSERT_EQ(f.size(), 11u) << line;
    auto it = by_id.find(f[10]);
    ASSERT_NE(it, by_id.end()) << line;
    EXPECT_EQ(it->second->file, f[9]) << line;
    EXPECT_EQ(std::to_string(it->second->offset), f[8]) << line;
    EXPECT_EQ(it->second->get("WARC-Target-URI"), f[0]) << line;
    ++lines;
  }
  // Requests get no index line, while revisits do: 8 * 19 answered plus 8 * 5 resources makes 192
  // lines. Counting catches records left out of the index, which the loop above cannot see.
  EXPECT_EQ(lines, want_answered.size() + want_resources.size());
}

// The plain limit of 524288 bytes is below the size of a single large payload, so one record alone
// can exceed it. A limit of zero skips the check on the number of files.
const archive_case archive_cases[] = {
    {"plain", false, 0},
    {"compressed", true, 0},
    {"compressed_rolled_over", true, 256 * 1024},
    {"plain_rolled_over", false, 512 * 1024},
};

// GoogleTest accepts letters, digits and underscores in these names, so the case names must keep
// to them and be unique.
INSTANTIATE_TEST_SUITE_P(archives, warc_side_by_side, ::testing::ValuesIn(archive_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
