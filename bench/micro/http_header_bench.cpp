// The response-head reader: peek, find the end of head, consume exactly the
// head, split it into lines and look up the headers a transaction asks for.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "http-header.h"
#include "memory_transport.h"

namespace {

// A complete head with its closing blank line and no body after it, so one read of the head uses
// up the whole stream.
const std::string nginx_head =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Sun, 20 Dec 2026 22:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 4096\r\n"
    "Last-Modified: Sun, 20 Dec 2026 21:59:00 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"6585f1a4-1000\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

void bm_read_response_head(benchmark::State &state)
{
  memory_stream stream;
  stream.data = nginx_head;
  // The connection registers a pointer to stream, so stream is declared first and outlives it.
  memory_connection conn(&stream);
  for (auto _ : state) {
    // Reading the head brings left down to 0, which the transport serves as end of stream; without
    // this reset the second round would find no head to read.
    stream.pos = 0;
    stream.left = static_cast<long long>(nginx_head.size());
    auto head = read_http_response_head(conn.fd());
    auto resp = resp_new(std::move(*head));
    std::string message;
    benchmark::DoNotOptimize(resp_status(*resp, &message));
    std::string_view v;
    benchmark::DoNotOptimize(resp_header_get(*resp, "Content-Length", &v));
    benchmark::DoNotOptimize(resp_header_get(*resp, "Content-Type", &v));
    benchmark::DoNotOptimize(resp_header_get(*resp, "Connection", &v));
    // This name and Set-Cookie are not in nginx_head, so these two lookups time a miss, the three
    // before them a hit.
    benchmark::DoNotOptimize(resp_header_get(*resp, "Transfer-Encoding", &v));
    benchmark::DoNotOptimize(resp_header_get(*resp, "Set-Cookie", &v));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(nginx_head.size()));
}
BENCHMARK(bm_read_response_head);

// Times the search for the end of the head alone, without transport, line splitting or lookups.
void bm_response_head_terminator(benchmark::State &state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(response_head_terminator(
        nginx_head.data(), nginx_head.data(), static_cast<int>(nginx_head.size())));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(nginx_head.size()));
}
BENCHMARK(bm_response_head_terminator);

} // namespace
