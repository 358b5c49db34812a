// WARC archiving: every request, response and download of a run is also
// written as WARC/1.0 records (each record its own gzip member with its size
// in the gzip extra field), into files that roll over at a size limit, with
// a CDX index beside them and revisit records for payloads an earlier
// index already holds. Compressed records are deflated by the writer's
// deflater (warc-deflate.h), which owns the worker threads that deflate a
// large record's blocks side by side. The protocol clients collect a
// record's block in a scratch file and hand it over (a large response goes
// into the archive as it arrives, below):
//   file_ptr body = warc_scratch();           // ... fill it ...
//   warc_record rec{.url = text, .ip = &peer, .payload_offset = -1};
//   if (!warc_write_resource_record(rec, std::move(body)))
//     return RC_WARC_WRITE_FAILED;
// Owner: the WARC writer (its state in warc.cpp, with the archive, the CDX
// index and the deflater); shared by every worker, thread-safe: each record
// writer takes the writer's lock for the records it writes, so that each
// record is whole and its CDX line right after it. Scratch files belong to
// the retrieval that made them. With retrievals side by side
// (warc_set_concurrent), a thread's request record waits for its response
// record and the two are written together, in one file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelm.h"
#include "utils.h" // file_ptr

struct ip_address;

// What the caller tells about one record. Empty views are absent values:
// the header is left out (date: now; record_id: a new id for every kind
// of record; content_type: "application/octet-stream").
struct warc_record {
  std::string_view url{};         // WARC-Target-URI (passwords already hidden)
  std::string_view date{};        // "%Y-%m-%dT%H:%M:%SZ"
  std::string_view record_id{};   // "<urn:uuid:...>"
  std::string_view concurrent_to{}; // WARC-Concurrent-To
  const ip_address *ip = nullptr; // WARC-IP-Address
  std::string_view content_type{}; // resource and metadata records only
  // Where the payload starts in the block (the HTTP head's length); -1: the
  // block has no separate payload and no WARC-Payload-Digest is written.
  wgint payload_offset = -1;
};

// What the CDX line of a response records besides the record itself.
struct warc_response_info {
  std::string_view mime_type{};       // Content-Type as received, may be empty
  int status_code = 0;
  std::string_view redirect_location{}; // Location as received, may be empty
  // Why the body is incomplete, as WARC-Truncated says it ("disconnect",
  // "time", "length"); empty for a whole body.
  std::string_view truncated{};
};

// Starts WARC output when the warcfile setting is set (loads the
// deduplication index, opens the first file and the CDX index) and
// registers warc_close with the clean-up hooks. Any failure is logged and
// ends the program with status 1. Call once, after the log is open.
void warc_init();
// Writes the metadata records (manifest, arguments, the captured log),
// closes the WARC and CDX files and stops copying the log. Nothing when
// WARC output is off or already closed.
void warc_close();

// Retrievals run side by side from now on (warc_init turns it on when the
// parallel setting is above 1; call before the workers start, false again
// when they are done): each thread's request record is held until its
// response record (or its next record) and written with it, and no record
// is written into the archive as its body arrives (bodies go through
// scratch files). Off otherwise: records are written as they come.
void warc_set_concurrent(bool on);

// Whether records are still written: false when output is off, and for
// the rest of the run after the first failed write.
[[nodiscard]] bool warc_active_p();

// A new anonymous scratch file for a record's block (in the warctempdir
// setting's directory, else the system's), open for reading and writing,
// gone when closed. Null on failure.
[[nodiscard]] file_ptr warc_tempfile();
// A new scratch stream for a record's block, for the record writers below:
// the block is held in memory while it is small and moves into a file of
// warc_tempfile past 1 MiB (or when a digest job is started on it). It is
// written at its end only (ftello tells its size) and has no descriptor of
// its own (fileno is -1). Null on failure.
[[nodiscard]] file_ptr warc_scratch();
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
[[nodiscard]] std::string warc_timestamp();
// A new record id "<urn:uuid:...>".
[[nodiscard]] std::string warc_uuid_str();

// The record writers. Each takes the block's scratch file and closes it.
// They return false, writing nothing, once any write of the run failed.
// A request record: rec.date and rec.record_id should be the ones given to
// the matching response record.
[[nodiscard]] bool warc_write_request_record(const warc_record &rec, file_ptr body);
// Digests of a scratch file computed on second threads while the caller is
// still filling it, so that a large body's digests are ready when the body
// is. The caller writes through to the descriptor as it goes (the body
// reader flushes after every piece) and hands the job to the record writer
// with the file; dropping it unused stops the threads. Null when digests
// are off or archiving stopped.
class warc_digest_job;
// Bodies from this size on (or of unknown size) are worth a digest job.
inline constexpr wgint warc_digest_job_min = 4 * 1024 * 1024;
struct warc_digest_job_stop {
  void operator()(warc_digest_job *job) const;
};
using warc_digest_job_ptr = std::unique_ptr<warc_digest_job, warc_digest_job_stop>;
[[nodiscard]] warc_digest_job_ptr warc_digest_start(FILE *scratch, wgint payload_offset);

// A response record, or a revisit record when the deduplication index holds
// the payload for this URL, followed by its CDX line when the index is
// written. rec.concurrent_to names the request record. job, when given,
// was started on this body with rec.payload_offset.
[[nodiscard]] bool warc_write_response_record(const warc_record &rec,
                                              const warc_response_info &info, file_ptr body,
                                              warc_digest_job_ptr job = nullptr);
// A response record written into the archive as its block arrives, in
// place of a scratch file: room for the header is reserved when the record
// starts, the block goes on (written on a second thread, or deflated on
// the deflater's workers, its digests taken as it passes) while the caller
// goes on, and the header is completed at the end. The record is the one
// warc_write_response_record would write, except that in an uncompressed
// archive Content-Length may be padded with blanks before its digits (a
// compressed one fills the room with empty deflate blocks instead).
//   warc_direct_ptr rec = warc_direct_start(rec_info, head.size() + length);
//   FILE *block = warc_direct_stream(*rec);  // ... the HTTP head, the body ...
//   if (!warc_direct_finish(std::move(rec), info)) return RC_WARC_WRITE_FAILED;
// Dropping the record unfinished takes it back: the archive ends where it
// began (a failed write of the block also ends archiving).
class warc_direct_record;
struct warc_direct_stop {
  void operator()(warc_direct_record *rec) const;
};
using warc_direct_ptr = std::unique_ptr<warc_direct_record, warc_direct_stop>;
// Bodies from this size on (or of unknown size) are worth writing directly.
inline constexpr wgint warc_direct_min = warc_digest_job_min;
// Starts the record (rec as for warc_write_response_record, a payload
// offset of 0 or more); block_size is the block's expected size, -1 when
// unknown. Null when archiving stopped, no thread could be started or the
// header would be too long for the room: the caller then uses a scratch
// file.
[[nodiscard]] warc_direct_ptr warc_direct_start(const warc_record &rec, wgint block_size);
// The stream the block is written through, borrowed from the record. A
// failed write shows as the stream's error.
[[nodiscard]] FILE *warc_direct_stream(const warc_direct_record &rec);
// Ends the record (a revisit record when the deduplication index holds the
// payload) and writes its CDX line; false when writing failed.
[[nodiscard]] bool warc_direct_finish(warc_direct_ptr rec, const warc_response_info &info);
// A resource record (an FTP download: rec.url, rec.ip, payload_offset -1,
// the rest empty).
[[nodiscard]] bool warc_write_resource_record(const warc_record &rec, file_ptr body);
[[nodiscard]] bool warc_write_metadata_record(const warc_record &rec, file_ptr body);
struct cdx_record;
// A revisit record for a response whose payload an earlier record holds,
// and its CDX line when the index is written: body is the HTTP head alone,
// payload_digest the "sha1:" text of the payload, earlier the index's
// entry for the record that holds it.
[[nodiscard]] bool warc_write_revisit_record(const warc_record &rec,
                                             const warc_response_info &info,
                                             std::string_view payload_digest,
                                             const cdx_record &earlier, file_ptr body);

// The 12 bytes of a gzip member's extra field (after XLEN): the "sl"
// subfield with the member's size and the record's uncompressed size, each
// little-endian in 32 bits; when either is 4 GiB or more, a subfield "Kp"
// of the same length holding zeros instead, so that no wrapped size is
// ever written.
using warc_extra_subfield = std::array<unsigned char, 12>;
[[nodiscard]] warc_extra_subfield warc_member_extra_subfield(std::uint64_t member_size,
                                                             std::uint64_t record_size);

// "sha1:" and the Base32 text of the SHA-1 digest of the 20 bytes given.
[[nodiscard]] std::string warc_base32_sha1_digest(std::string_view digest);

// ---------------------------------------------------------------------------
// CDX index and deduplication

// The CDX index's header line, written once at the top of a new index.
inline constexpr const char warc_cdx_header[] = " CDX a b a m s k r M V g u\n";
// Longest CDX line read for deduplication; longer lines are malformed.
inline constexpr std::size_t warc_cdx_max_line = 64 * 1024;

// One entry of the deduplication index.
struct cdx_record {
  std::string url;
  std::string record_id;
  std::string digest; // the 20 bytes of the payload's SHA-1
  std::string date;   // the record's WARC date; empty when the index has none
  bool revisit = false; // the line is a revisit's: the payload lies further back
};

// The media type column of a revisit record's CDX line.
inline constexpr const char warc_cdx_revisit_mime[] = "warc/revisit";

// Loads the deduplication index named by the warccdxdedup setting. False
// only when the file cannot be opened; an index without the needed columns
// is reported and leaves deduplication off; malformed lines are skipped
// and counted in one message.
[[nodiscard]] bool warc_load_cdx_dedup_file();
// The loaded entry with this payload digest (20 bytes) and exactly this
// URL, or null. Borrowed until warc_close. The index is loaded at start-up,
// before any retrieval, and only read afterwards: lookups need no lock.
[[nodiscard]] const cdx_record *warc_find_duplicate_cdx_record(std::string_view url,
                                                               std::string_view digest);
// A CDX field as written: empty becomes "-"; spaces and control characters
// are percent-escaped, so a value from a server cannot add or split fields
// or lines.
[[nodiscard]] std::string warc_cdx_field(std::string_view value);
// The 14 digits YYYYMMDDhhmmss of a WARC date; empty when date is not in
// the "%Y-%m-%dT%H:%M:%SZ" form.
[[nodiscard]] std::string warc_cdx_date(std::string_view date);
