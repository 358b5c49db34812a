// The body reader on an in-memory transport (no kernel below it), and the
// per-read bookkeeping: rate text and progress bar updates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "body.h"
#include "init.h"
#include "memory_transport.h"
#include "progress.h"

namespace {

// Deleter for the unique_ptr that holds /dev/null; unique_ptr skips it for a null pointer, so a
// failed fopen never reaches fclose.
struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};

// 64 MiB (67108864 bytes) of body for each iteration.
constexpr long long body_size = 64LL << 20;

void bm_fd_read_body_exact(benchmark::State &state)
{
  memory_stream stream;
  stream.data.assign(64 << 10, 'x'); // stays in cache: the copy into our buffer is measured
  memory_connection conn(&stream);
  std::unique_ptr<FILE, file_closer> out(std::fopen("/dev/null", "wb"));
  startup_options().limitrate = 0;
  startup_options().showprogress = false;
  for (auto _ : state) {
    // The last iteration left the stream at its end, so it is refilled here; the 64 KiB pattern
    // then wraps round 1024 times to give 64 MiB.
    stream.pos = 0;
    stream.left = body_size;
    body_read_request req;
    req.file_name = "bench";
    req.fd = conn.fd();
    req.out = out.get();
    req.length = body_size;
    req.flags = body_exact;
    body_read_result res = fd_read_body(req);
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(state.iterations() * body_size);
}
BENCHMARK(bm_fd_read_body_exact)->Unit(benchmark::kMillisecond);

void bm_fd_read_body_chunked(benchmark::State &state)
{
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  memory_stream stream;
  char line[32];
  // The size line is hexadecimal: a chunk of 4096 gives "1000", one of 65536 gives "10000".
  std::snprintf(line, sizeof line, "%zx\r\n", chunk);
  std::string one = line + std::string(chunk, 'y') + "\r\n";
  // 16384 chunks of 4096 bytes, or 1024 of 65536, so both sizes carry the same 64 MiB.
  const long long chunks = body_size / static_cast<long long>(chunk);
  for (long long i = 0; i < chunks; ++i)
    stream.data += one;
  // The chunk of size zero and the empty line after it end the body.
  stream.data += "0\r\n\r\n";
  memory_connection conn(&stream);
  std::unique_ptr<FILE, file_closer> out(std::fopen("/dev/null", "wb"));
  startup_options().limitrate = 0;
  startup_options().showprogress = false;
  for (auto _ : state) {
    stream.pos = 0;
    // The encoded text is served exactly once for each iteration, framing included.
    stream.left = static_cast<long long>(stream.data.size());
    body_read_request req;
    req.file_name = "bench";
    req.fd = conn.fd();
    req.out = out.get();
    // No length is known beforehand: the end comes from the chunk framing.
    req.length = -1;
    req.flags = body_chunked;
    body_read_result res = fd_read_body(req);
    benchmark::DoNotOptimize(res);
  }
  // Counts the payload only; a 4096-byte chunk takes 4104 bytes in the stream.
  state.SetBytesProcessed(state.iterations() * chunks * static_cast<long long>(chunk));
}
BENCHMARK(bm_fd_read_body_chunked)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

void bm_retr_rate(benchmark::State &state)
{
  long long bytes = 1;
  for (auto _ : state) {
    // Varies the size from call to call (1, 7, 49, ...) below a prime modulus, so it never becomes
    // 0 and the product cannot overflow.
    bytes = bytes * 7 % 1000000007;
    benchmark::DoNotOptimize(retr_rate(bytes, 1.25));
  }
}
BENCHMARK(bm_retr_rate);

// What the bar costs for each read: counting the bytes, and a redraw.
void bm_bar_feed(benchmark::State &state)
{
  auto bar = bar_create_for_width("big.bin", 0, 1LL << 30, 80);
  double t = 0;
  for (auto _ : state) {
    // The clock is simulated and handed in, so no time is spent reading a real one.
    t += 0.0001;
    bar_feed(bar.get(), 262144, t);
  }
}
BENCHMARK(bm_bar_feed);

void bm_bar_image(benchmark::State &state)
{
  auto bar = bar_create_for_width("big.bin", 0, 1LL << 30, 80);
  double t = 0;
  for (auto _ : state) {
    // Steps 0.2 s, against 0.0001 s above; the figure includes the feed as well as the drawing.
    t += 0.2;
    bar_feed(bar.get(), 262144, t);
    benchmark::DoNotOptimize(bar_image(bar.get(), t, false));
  }
}
BENCHMARK(bm_bar_image);

} // namespace
